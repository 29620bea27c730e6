#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/encoded_header.h"
#include "message/unicode_text.h"

// Any header value decodes without raising, into the ANSI code page and into
// valid UTF-8; a value with no "=?" comes back unchanged (in UTF-8 when it is
// valid UTF-8), and the ISO-2022-JP conversion never grows its input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string text = DecodeHeaderText(value);
  const bool plain = value.find("=?") == std::string_view::npos;
  if (plain && text != value) __builtin_trap();
  std::string unicode = DecodeHeaderTextUtf8(value);
  if (!IsValidUtf8(unicode)) __builtin_trap();
  if (plain && IsValidUtf8(value) && unicode != value) __builtin_trap();
  if (ConvertIso2022JpToShiftJis(value).size() > value.size()) __builtin_trap();
  if (size > 0) {
    static constexpr std::string_view kCharsets[] = {"UTF-8",     "ISO-8859-15", "ISO-2022-JP", "ISO-8859-1",
                                                     "Shift_JIS", "GB18030",     "Big5",        "EUC-KR",
                                                     "KOI8-R",    "UTF-16",      "x-unknown",   "EUC-JP"};
    constexpr size_t kCount = sizeof kCharsets / sizeof kCharsets[0];
    std::string_view charset = kCharsets[data[0] % kCount];
    CharsetToAnsi(charset, value.substr(1));
    if (!IsValidUtf8(CharsetToUtf8(charset, value.substr(1)))) __builtin_trap();
    if (Utf8Prefix(unicode, data[0]).size() > unicode.size()) __builtin_trap();
  }
  return 0;
}
