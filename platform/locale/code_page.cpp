#include "platform/locale/code_page.h"

#include <atomic>

namespace {
std::atomic<int> gCodePage{1252};
}

int AnsiCodePage() { return gCodePage.load(std::memory_order_relaxed); }
void SetAnsiCodePage(int codePage) { gCodePage.store(codePage, std::memory_order_relaxed); }

bool IsLeadByte(uint8_t byte) {
  switch (AnsiCodePage()) {
    case 932:  // Shift_JIS
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:  // GBK
    case 949:  // Unified Hangul
    case 950:  // Big5
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

bool CodePageHasLeadBytes() {
  int cp = AnsiCodePage();
  return cp == 932 || cp == 936 || cp == 949 || cp == 950;
}
