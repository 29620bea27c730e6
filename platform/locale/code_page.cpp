/*
 * Holds the process-wide ANSI code page for the lead-byte checks, while the conversions always use
 * Windows-1252. Whole-string conversions go byte by byte through Unicode code points, using the
 * single-character mappings and the one-sequence UTF-8 decoder and encoder.
 */
#include "platform/locale/code_page.h"

#include <atomic>
#include <string>

namespace {
std::atomic<int> gCodePage{1252};
}

int AnsiCodePage() {
  return gCodePage.load(std::memory_order_relaxed);
}
void SetAnsiCodePage(int codePage) {
  gCodePage.store(codePage, std::memory_order_relaxed);
}

bool IsLeadByte(uint8_t byte) {
  // Only these four pages have lead bytes; the default 1252 gives false for every byte.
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

namespace {
// Unicode of the Windows-1252 bytes 0x80 to 0x9F; 0 marks the undefined ones.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};
}  // namespace

char32_t Cp1252ToUnicode(uint8_t byte) {
  // Every other byte, and each slot holding 0, keeps its own value as the code point.
  if (byte >= 0x80 && byte <= 0x9F && kCp1252High[byte - 0x80] != 0) return kCp1252High[byte - 0x80];
  return byte;
}

bool UnicodeToCp1252(char32_t ch, uint8_t& byte) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) {
    byte = static_cast<uint8_t>(ch);
    return true;
  }
  // Searches the 32 slots from code point back to byte; an empty slot counts as the C1 control of
  // its own byte, so those five bytes round-trip.
  for (int i = 0; i < 32; ++i) {
    char32_t mapped = kCp1252High[i] != 0 ? kCp1252High[i] : static_cast<char32_t>(0x80 + i);
    if (mapped == ch) {
      byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Requires pos < text.size(). Example: 0xC3 0xA9 starts with ch 0x03, and the continuation byte
// gives (0x03 << 6) | 0x29 = 0xE9.
bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& ch) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = at(pos);
  if (b0 < 0x80) {
    ch = b0;
    ++pos;
    return true;
  }
  int length;
  char32_t minimum;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upward only values past 0x10FFFF;
  // these bytes and stray continuation bytes fail here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, minimum = 0x80, ch = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, minimum = 0x800, ch = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, minimum = 0x10000, ch = b0 & 0x07;
  } else {
    ++pos;
    return false;
  }
  // Every failure consumes only the lead byte, so the next call resynchronises on the byte after
  // it.
  if (text.size() - pos < static_cast<size_t>(length)) {
    ++pos;
    return false;
  }
  for (int i = 1; i < length; ++i) {
    uint8_t b = at(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    ch = (ch << 6) | (b & 0x3F);
  }
  // Catches overlong forms such as 0xE0 0x80 0x80 (value 0, below 0x800).
  if (ch < minimum || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
    ++pos;
    return false;
  }
  pos += length;
  return true;
}

// Example: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

std::string AnsiToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendUtf8(out, Cp1252ToUnicode(static_cast<uint8_t>(c)));
  return out;
}

std::string Utf8ToAnsi(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t ch;
    uint8_t byte;
    // A trailing 0xE2 0x82 first fails as truncated, then 0x82 fails as a stray continuation byte:
    // two replacements.
    if (DecodeUtf8(text, pos, ch) && UnicodeToCp1252(ch, byte)) {
      out += static_cast<char>(byte);
    } else {
      out += replacement;
    }
  }
  return out;
}
