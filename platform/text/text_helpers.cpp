#include "platform/text/text_helpers.h"

#include <atomic>
#include <cstring>

#include "platform/locale/code_page.h"

namespace {
std::atomic<TTextSearchMode> gSearchMode{tsmSingleByte};

int MultiByteSearch(std::string_view needle, std::string_view text) {
  // The text ends at its first NUL byte in this mode.
  size_t end = text.find('\0');
  if (end == std::string_view::npos) end = text.size();
  for (size_t i = 0; i + needle.size() <= end;) {
    if (std::memcmp(text.data() + i, needle.data(), needle.size()) == 0) return static_cast<int>(i) + 1;
    // Step over a whole character so that no match starts on a trail byte.
    i += (IsLeadByte(static_cast<uint8_t>(text[i])) && i + 1 < end) ? 2 : 1;
  }
  return 0;
}
}  // namespace

TTextSearchMode TextSearchMode() {
  return gSearchMode.load(std::memory_order_relaxed);
}
void SetTextSearchMode(TTextSearchMode mode) {
  gSearchMode.store(mode, std::memory_order_relaxed);
}
void ChooseTextSearchMode() {
  SetTextSearchMode(CodePageHasLeadBytes() ? tsmMultiByte : tsmSingleByte);
}

int TextPosition(std::string_view needle, std::string_view text) {
  if (needle.empty()) return 0;
  if (TextSearchMode() == tsmMultiByte) return MultiByteSearch(needle, text);
  size_t p = text.find(needle);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

std::string CutToken(std::string& text, std::string_view delimiter, bool deleteToken) {
  size_t p;  // 0-based position of the delimiter, npos when absent
  if (delimiter.size() == 1 && delimiter[0] == '\0') {
    p = text.find('\0');
  } else {
    int pos = TextPosition(delimiter, text);
    p = pos == 0 ? std::string::npos : static_cast<size_t>(pos - 1);
  }
  std::string token;
  if (p != std::string::npos) {
    token = text.substr(0, p);
    if (deleteToken) text.erase(0, p + delimiter.size());
  } else {
    token = text;
    if (deleteToken) text.clear();
  }
  return token;
}
