#include "message/encoded_header.h"

#include <cstdint>

#include "message/unicode_text.h"
#include "platform/locale/code_page.h"
#include "platform/locale/compare.h"
#include "platform/rtl/text.h"

namespace {
struct EncodedWord {
  std::string_view charset;  // without a language suffix
  char encoding;             // 'Q' or 'B'
  std::string_view text;
  size_t end;  // just past the closing "?="
};

bool IsLinearWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// How strictly encoded words are read. The stored (ANSI) decoding keeps its
// lenient reading; the Unicode one follows RFC 2047 where the lenient reading
// loses text.
struct WordRules {
  // An encoded word holds no white space: a "=?" without its "?=" before the
  // next blank, tab or line break is plain text.
  bool whiteSpaceEndsWord;
  // Base64 data ends at its "=" padding.
  bool paddingEndsBase64;
  // A word of a Unicode charset that begins with a byte-order mark is not
  // joined to the words before it (see StartsWithByteOrderMark).
  bool markStartsText;
};

constexpr WordRules kLenientWords{false, false, false};
constexpr WordRules kStrictWords{true, true, true};

size_t FindClose(std::string_view value, size_t pos) {
  return value.find("?=", pos);
}

size_t FindWhiteSpace(std::string_view value, size_t pos) {
  for (; pos < value.size(); ++pos) {
    if (IsLinearWhiteSpace(value[pos])) return pos;
  }
  return std::string_view::npos;
}

// Finds the next match of `search` for a scan that only moves forward, so that
// a value full of unfinished words is still read in linear time.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view value, size_t (*search)(std::string_view, size_t))
      : FValue(value), FSearch(search) {}
  size_t From(size_t pos) {
    if (!FSearched || (FFound != std::string_view::npos && FFound < pos) || pos < FFrom) {
      FFound = FSearch(FValue, pos);
      FFrom = pos;
      FSearched = true;
    }
    return FFound;
  }

 private:
  std::string_view FValue;
  size_t (*FSearch)(std::string_view, size_t);
  size_t FFound = std::string_view::npos;
  size_t FFrom = 0;
  bool FSearched = false;
};

// Where a value's encoded words may end.
struct WordEnds {
  explicit WordEnds(std::string_view value) : closes(value, FindClose), blanks(value, FindWhiteSpace) {}
  ForwardFinder closes;
  ForwardFinder blanks;
};

// Reads the encoded word starting at `start` (which holds "=?"); false when
// what stands there is not a complete encoded word.
bool ParseEncodedWord(std::string_view value, size_t start, const WordRules& rules, WordEnds& ends,
                      EncodedWord& word) {
  size_t charsetBegin = start + 2;
  size_t charsetEnd = charsetBegin;
  while (charsetEnd < value.size() && value[charsetEnd] != '?') {
    if (static_cast<uint8_t>(value[charsetEnd]) <= 32) return false;
    ++charsetEnd;
  }
  if (charsetEnd == charsetBegin || charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != '?')
    return false;
  char encoding = value[charsetEnd + 1];
  if (encoding == 'q' || encoding == 'b') encoding = static_cast<char>(encoding - 0x20);
  if (encoding != 'Q' && encoding != 'B') return false;
  size_t textBegin = charsetEnd + 3;
  size_t close = ends.closes.From(textBegin);
  if (close == std::string_view::npos) return false;
  if (rules.whiteSpaceEndsWord && ends.blanks.From(textBegin) < close) return false;
  std::string_view charset = value.substr(charsetBegin, charsetEnd - charsetBegin);
  word.charset = charset.substr(0, charset.find('*'));
  word.encoding = encoding;
  word.text = value.substr(textBegin, close - textBegin);
  word.end = close + 2;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string DecodeB(std::string_view text, bool paddingEnds) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=' && paddingEnds) break;
    int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// ISO-8859-15 differs from ISO-8859-1 in eight places.
char32_t Latin9ToUnicode(uint8_t byte) {
  switch (byte) {
    case 0xA4:
      return 0x20AC;
    case 0xA6:
      return 0x0160;
    case 0xA8:
      return 0x0161;
    case 0xB4:
      return 0x017D;
    case 0xB8:
      return 0x017E;
    case 0xBC:
      return 0x0152;
    case 0xBD:
      return 0x0153;
    case 0xBE:
      return 0x0178;
    default:
      return byte;
  }
}
}  // namespace

std::string ConvertIso2022JpToShiftJis(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool twoByte = false;
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == 27) {
      if (i + 2 < bytes.size()) {
        std::string_view pair = bytes.substr(i + 1, 2);
        if (pair == "$B") {
          twoByte = true;
        } else if (pair == "(B") {
          twoByte = false;
        }
        i += 3;
      } else {
        i += 1;
      }
    } else if (!twoByte) {
      out += bytes[i++];
    } else if (i + 1 < bytes.size()) {
      int j1 = static_cast<uint8_t>(bytes[i]);
      int j2 = static_cast<uint8_t>(bytes[i + 1]);
      int s1 = (j1 - 1) / 2 + (j1 < 0x5F ? 0x71 : 0xB1);
      int s2 = j2 + (j1 % 2 == 0 ? 0x7E : (j2 < 0x60 ? 0x1F : 0x20));
      out += static_cast<char>(s1 & 0xFF);
      out += static_cast<char>(s2 & 0xFF);
      i += 2;
    } else {
      i += 1;
    }
  }
  return out;
}

std::string CharsetToAnsi(std::string_view charset, std::string_view bytes) {
  if (SameTextAscii(charset, "UTF-8") || SameTextAscii(charset, "UTF8")) return Utf8ToAnsi(bytes);
  if (SameTextAscii(charset, "ISO-8859-15") || SameTextAscii(charset, "ISO_8859-15")) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
      uint8_t byte;
      out += UnicodeToCp1252(Latin9ToUnicode(static_cast<uint8_t>(c)), byte) ? static_cast<char>(byte) : '?';
    }
    return out;
  }
  if (SameTextAscii(charset, "ISO-2022-JP")) return ConvertIso2022JpToShiftJis(bytes);
  // US-ASCII, ISO-8859-1 and Windows-1252 are the ANSI code page already;
  // other charsets are passed through as they are.
  return std::string(bytes);
}

namespace {

// Walks the value's encoded words: `convertWords(out, charset, bytes)` gets the
// decoded bytes of each run of adjacent words in one charset, so that a
// character split across two words comes out whole; `convertText(out, text)`
// gets the text between words.
template <typename ConvertWords, typename ConvertText>
std::string DecodeEncodedWords(std::string_view value, const WordRules& rules, ConvertWords convertWords,
                               ConvertText convertText) {
  std::string out;
  out.reserve(value.size());
  WordEnds ends(value);
  std::string_view pendingCharset;
  std::string pendingBytes;
  bool pending = false;
  auto flush = [&] {
    if (pending) convertWords(out, pendingCharset, pendingBytes);
    pending = false;
    pendingBytes.clear();
  };

  size_t i = 0;
  while (i < value.size()) {
    size_t start = value.find("=?", i);
    EncodedWord word;
    while (start != std::string_view::npos && !ParseEncodedWord(value, start, rules, ends, word)) {
      start = value.find("=?", start + 1);
    }
    if (start == std::string_view::npos) break;
    if (start > i) {
      flush();
      convertText(out, value.substr(i, start - i));
    }
    std::string bytes =
        word.encoding == 'Q' ? DecodeQ(word.text) : DecodeB(word.text, rules.paddingEndsBase64);
    if (pending && SameTextAscii(pendingCharset, word.charset) &&
        !(rules.markStartsText && StartsWithByteOrderMark(word.charset, pendingBytes, bytes))) {
      pendingBytes += bytes;
    } else {
      flush();
      pendingCharset = word.charset;
      pendingBytes = std::move(bytes);
      pending = true;
    }
    i = word.end;
    // White space up to another encoded word belongs to neither.
    size_t next = i;
    while (next < value.size() && IsLinearWhiteSpace(value[next])) ++next;
    EncodedWord following;
    if (next > i && value.compare(next, 2, "=?") == 0 &&
        ParseEncodedWord(value, next, rules, ends, following))
      i = next;
  }
  flush();
  if (i < value.size()) convertText(out, value.substr(i));
  return out;
}

}  // namespace

std::string DecodeHeaderText(std::string_view value) {
  return DecodeEncodedWords(
      value, kLenientWords,
      [](std::string& out, std::string_view charset, std::string_view bytes) {
        out += CharsetToAnsi(charset, bytes);
      },
      [](std::string& out, std::string_view text) { out.append(text); });
}

std::string DecodeHeaderTextUtf8(std::string_view value) {
  return DecodeEncodedWords(
      value, kStrictWords,
      [](std::string& out, std::string_view charset, std::string_view bytes) {
        out += CharsetToUtf8(charset, bytes);
      },
      [](std::string& out, std::string_view text) {
        if (IsValidUtf8(text)) {
          out.append(text);
        } else {
          out += AnsiToUtf8(text);
        }
      });
}
