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

// How a multi-byte decoder of the standard reads a sequence that is no
// character: which bytes it takes into the one U+FFFD. A byte after the lead
// that is ASCII is put back and read afresh; any other belongs to the error.
enum class LeadBytes {
  kNoLeadBytes,  // a single-byte encoding, or one with rules of its own
  kGb18030,      // lead 0x81..0xFE; a second byte 0x30..0x39 begins a four-byte form
  kBig5,         // lead 0x81..0xFE
  kEucJp,        // lead 0x8E, 0x8F or 0xA1..0xFE; 0x8F with 0xA1..0xFE takes a third byte
  kShiftJis,     // lead 0x81..0x9F or 0xE0..0xFC
  kEucKr,        // lead 0x81..0xFE
};

// One encoding of the WHATWG Encoding Standard and the labels that name it.
struct Encoding {
  std::string_view name;  // as the standard spells it
  EncodingDecoder decoder;
  std::string_view iconvName;  // for kIconv: glibc's converter of the same mapping
  RefusedByte refusedByte;
  std::string_view labels;  // lower case, separated by one blank
  LeadBytes leadBytes = LeadBytes::kNoLeadBytes;
};

// Every encoding the table knows, in the standard's order.
std::span<const Encoding> Encodings();

// The encoding a charset label names: the label as it stands (ignoring ASCII
// case), else with each "_" read as "-" (as in "euc_kr"); nullptr when the
// table has neither.
const Encoding* EncodingOfLabel(std::string_view label);
