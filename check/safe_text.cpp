/*
 * Each filter copies the line into a fresh string and replaces unsafe input one unit at a time,
 * with ReplaceC0 as the shared first rule. OneLineText and TerminalSafeText work on bytes and keep
 * the length. TerminalSafeUtf8 decodes characters, so a multi-byte character it rejects shrinks to
 * a single "?".
 */
#include "check/safe_text.h"

#include "platform/locale/code_page.h"

namespace {

// A tab becomes a blank; every other C0 control and DEL a "?".
bool ReplaceC0(unsigned char b, std::string& safe) {
  // Returns false without touching `safe` for a printable byte, which leaves the caller to copy or
  // judge it.
  if (b >= 0x20 && b != 0x7F) return false;
  safe += b == '\t' ? ' ' : '?';
  return true;
}

}  // namespace

std::string OneLineText(const std::string& line) {
  std::string safe;
  safe.reserve(line.size());
  for (const char c : line) {
    if (!ReplaceC0(static_cast<unsigned char>(c), safe)) safe += c;
  }
  return safe;
}

std::string TerminalSafeText(const std::string& line) {
  std::string safe;
  safe.reserve(line.size());
  for (const char c : line) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (ReplaceC0(b, safe)) continue;
    // The five bytes Windows-1252 leaves undefined map to C1 controls.
    const bool c1 = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
    safe += c1 ? '?' : c;
  }
  return safe;
}

std::string TerminalSafeUtf8(const std::string& line) {
  std::string safe;
  safe.reserve(line.size());
  for (size_t pos = 0; pos < line.size();) {
    const size_t start = pos;
    char32_t ch = 0;
    // The loop relies on DecodeUtf8 moving pos forward even on malformed input; start to pos then
    // spans the bytes just read.
    const bool valid = DecodeUtf8(line, pos, ch);
    if (valid && ch < 0x80 && ReplaceC0(static_cast<unsigned char>(ch), safe)) continue;
    const bool c1 = ch >= 0x80 && ch <= 0x9F;
    const bool bidi = (ch >= 0x202A && ch <= 0x202E) || (ch >= 0x2066 && ch <= 0x2069);
    if (!valid || c1 || bidi) {
      safe += '?';
    } else {
      safe.append(line, start, pos - start);
    }
  }
  return safe;
}
