#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/encoded_header.h"

// Any header value decodes without raising; a value with no "=?" comes back
// unchanged, and the ISO-2022-JP conversion never grows its input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string text = DecodeHeaderText(value);
  if (value.find("=?") == std::string_view::npos && text != value) __builtin_trap();
  if (ConvertIso2022JpToShiftJis(value).size() > value.size()) __builtin_trap();
  if (size > 0) {
    static constexpr std::string_view kCharsets[] = {"UTF-8", "ISO-8859-15", "ISO-2022-JP", "ISO-8859-1"};
    std::string_view charset = kCharsets[data[0] % 4];
    CharsetToAnsi(charset, value.substr(1));
  }
  return 0;
}
