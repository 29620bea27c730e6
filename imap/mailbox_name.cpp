/*
 * Converts UTF-8 mailbox names to IMAP's modified UTF-7 and builds IMAP quoted strings.
 * ModifiedUtf7 first decodes the whole text with CodePoints and refuses it if any sequence is
 * malformed. It copies printable ASCII as is and gathers every other code point into a run of
 * UTF-16 units, which Base64Utf16 encodes between "&" and "-". ImapQuoted fills a caller's string
 * that is reserved up front, and wipes it when the text turns out unquotable.
 */
#include "imap/mailbox_name.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

namespace {

// The code points of valid UTF-8 text.
std::optional<std::vector<uint32_t>> CodePoints(std::string_view utf8) {
  std::vector<uint32_t> points;
  for (size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    size_t length = 1;
    uint32_t point = lead;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0x80) {
      // Continuation bytes used as leads, and the overlong leads 0xC0 and 0xC1, land here and
      // refuse the whole text.
      return std::nullopt;
    }
    if (at + length > utf8.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(utf8[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length, this is the smallest code point that needs that many bytes, so 0xE0 0x80
    // 0x80, which spells 0 in three bytes, is refused.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return std::nullopt;
    points.push_back(point);
    at += length;
  }
  return points;
}

// Modified base64 (",", not "/"; no padding) of UTF-16 big-endian units.
std::string Base64Utf16(const std::vector<uint16_t>& units) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (uint16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 0x3F];
    }
    // Dropping the bits already written leaves at most 5, so adding 16 more never overflows 32
    // bits.
    bits &= (1u << count) - 1;
  }
  // Leftover bits are padded with zeros into one last character: U+00E9 splits into 6, 6 and 4
  // bits and gives "AOk", so "é" becomes "&AOk-".
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 0x3F];
  return text;
}

}  // namespace

std::optional<std::string> ModifiedUtf7(std::string_view utf8) {
  const auto points = CodePoints(utf8);
  if (!points) return std::nullopt;
  std::string name;
  std::vector<uint16_t> run;
  const auto endRun = [&name, &run] {
    if (run.empty()) return;
    name += "&" + Base64Utf16(run) + "-";
    run.clear();
  };
  for (uint32_t point : *points) {
    if (point >= 0x20 && point <= 0x7E) {
      endRun();
      name += point == '&' ? "&-" : std::string(1, static_cast<char>(point));
    } else if (point >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, which gives the pair 0xD83D, 0xDE00.
      run.push_back(static_cast<uint16_t>(0xD800 + ((point - 0x10000) >> 10)));
      run.push_back(static_cast<uint16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      run.push_back(static_cast<uint16_t>(point));
    }
  }
  endRun();
  return name;
}

bool ImapQuoted(std::string_view text, std::string& quoted) {
  // Servers bound their command lines; longer strings go as literals.
  constexpr size_t kLongestQuoted = 1000;
  quoted.clear();
  // Leaves quoted empty, so the caller sends a literal.
  if (text.size() > kLongestQuoted) return false;
  // Room for the longest result at once, so that no byte is left behind in
  // a buffer given up as the text grows.
  quoted.reserve(2 * text.size() + 2);
  quoted += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte == '\r' || byte == '\n' || byte >= 0x80) {
      // clear() keeps the bytes in the buffer, so the part already copied is overwritten first.
      OPENSSL_cleanse(quoted.data(), quoted.size());
      quoted.clear();
      return false;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return true;
}

std::optional<std::string> ImapQuoted(std::string_view text) {
  std::string quoted;
  if (!ImapQuoted(text, quoted)) return std::nullopt;
  return quoted;
}
