#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// How the bytes of an encoding become Unicode.
enum class EncodingDecoder {
  kUtf8,
  kUtf16Le,
  kUtf16Be,
  kWindows1252,
  kUserDefined,  // x-user-defined: ASCII, then 0x80..0xFF at U+F780..U+F7FF
  kIconv,        // the C library's iconv, under `iconvName`
};

// What to make of a single byte that iconv refuses where the encoding, as the
// standard defines it, has a character for it.
enum class RefusedByte {
  kNone,
  kC1Control,   // a byte 0x80..0x9F left undefined is the C1 control of that value
  kByte80Euro,  // 0x80 is U+20AC
  kByte80C1,    // 0x80 is U+0080
};

// One encoding of the WHATWG Encoding Standard and the labels that name it.
struct Encoding {
  std::string_view name;  // as the standard spells it
  EncodingDecoder decoder;
  std::string_view iconvName;  // for kIconv: glibc's converter of the same mapping
  RefusedByte refusedByte;
  std::string_view labels;  // lower case, separated by one blank
};

// Every encoding the table knows, in the standard's order.
std::span<const Encoding> Encodings();

// The encoding a charset label names: the label as it stands (ignoring ASCII
// case), else with each "_" read as "-" (as in "euc_kr"); nullptr when the
// table has neither.
const Encoding* EncodingOfLabel(std::string_view label);
