#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "message/encoded_header.h"
#include "message/unicode_text.h"

namespace {

// Inputs that once left a converter in a state that changed how later text
// decoded: byte-order marks of either order, and an ISO-2022-JP word left in
// its two-byte set.
constexpr std::string_view kDisturbers[] = {
    "=?utf-16?B?/v8AQgBV?=",
    "=?utf-16?B?//5CAFUA?=",
    "=?ISO-2022-JP?B?GyRCJVAl?=",
};
// The same through a charset only iconv knows; opening its converter is slow
// under the sanitizers, so it disturbs only the runs compared with a fresh
// thread.
constexpr std::string_view kSlowDisturber = "=?utf-32?B?AAD+/wAAAEI=?=";

void Disturb(std::string_view previous) {
  for (std::string_view value : kDisturbers) DecodeHeaderTextUtf8(value);
  DecodeHeaderTextUtf8(previous);
}

struct Decoded {
  std::string unicode;    // the whole value
  std::string converted;  // all but the first byte, in the charset the first byte picks
};

Decoded Decode(std::string_view value, std::string_view charset) {
  Decoded decoded{DecodeHeaderTextUtf8(value), ""};
  if (!value.empty()) decoded.converted = CharsetToUtf8(charset, value.substr(1));
  return decoded;
}

bool operator!=(const Decoded& a, const Decoded& b) {
  return a.unicode != b.unicode || a.converted != b.converted;
}

}  // namespace

// Any header value decodes without raising, into the ANSI code page and into
// valid UTF-8; a value with no "=?" comes back unchanged (in UTF-8 when it is
// valid UTF-8), and the ISO-2022-JP conversion never grows its input. The same
// input decodes the same twice with other inputs between, and (for one input
// in eight, as threads are slow under the sanitizers) as it does in a thread
// whose converters have seen nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kCharsets[] = {
      "UTF-8",  "ISO-8859-15",    "ISO-2022-JP", "ISO-8859-1",     "Shift_JIS",   "GB18030",  "Big5",
      "EUC-KR", "KOI8-R",         "UTF-16",      "x-unknown",      "EUC-JP",      "utf-16be", "utf-32",
      "gbk",    "ks_c_5601-1987", "UTF-7",       "x-user-defined", "windows-1250"};
  constexpr size_t kCount = sizeof kCharsets / sizeof kCharsets[0];
  static std::string previous;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string_view charset = size > 0 ? kCharsets[data[0] % kCount] : "";

  std::string text = DecodeHeaderText(value);
  const bool plain = value.find("=?") == std::string_view::npos;
  if (plain && text != value) __builtin_trap();
  const Decoded decoded = Decode(value, charset);
  if (!IsValidUtf8(decoded.unicode) || !IsValidUtf8(decoded.converted)) __builtin_trap();
  if (plain && IsValidUtf8(value) && decoded.unicode != value) __builtin_trap();
  if (ConvertIso2022JpToShiftJis(value).size() > value.size()) __builtin_trap();
  if (size > 0) {
    CharsetToAnsi(charset, value.substr(1));
    if (Utf8Prefix(decoded.unicode, data[0]).size() > decoded.unicode.size()) __builtin_trap();
  }

  Disturb(previous);
  if (Decode(value, charset) != decoded) __builtin_trap();
  if (size > 1 && data[1] % 8 == 0) {
    DecodeHeaderTextUtf8(kSlowDisturber);
    Decoded fresh;
    std::thread([&] { fresh = Decode(value, charset); }).join();
    if (fresh != decoded) __builtin_trap();
  }
  previous.assign(value);
  return 0;
}
