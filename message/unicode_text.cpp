#include "message/unicode_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/locale/code_page.h"
#include "platform/rtl/text.h"

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// Charset names are short; anything longer, or holding bytes other than
// these, is no charset iconv should be asked to look up.
constexpr size_t kMaxCharsetName = 40;
// Conversion descriptors kept per thread; names come from the wire, so the
// number kept is bounded.
constexpr size_t kMaxCachedConverters = 16;

bool IsPlainAscii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

bool IsCharsetNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '+';
}

bool IsUtf8Name(std::string_view charset) {
  return SameTextAscii(charset, "UTF-8") || SameTextAscii(charset, "UTF8");
}

// The charsets mailers write for Windows-1252 text.
bool IsWindows1252Name(std::string_view charset) {
  static constexpr std::string_view kNames[] = {"US-ASCII",  "ASCII",  "ISO-8859-1",   "ISO_8859-1",
                                                "ISO8859-1", "LATIN1", "WINDOWS-1252", "CP1252"};
  for (std::string_view name : kNames) {
    if (SameTextAscii(charset, name)) return true;
  }
  return false;
}

// UTF-8 with every malformed byte replaced by U+FFFD.
std::string RepairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t pos = 0; pos < bytes.size();) {
    size_t start = pos;
    char32_t ch;
    if (DecodeUtf8(bytes, pos, ch)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
  }
  return out;
}

// One iconv descriptor per charset name to UTF-8, opened on first use.
class ConverterCache {
 public:
  ConverterCache() = default;
  ConverterCache(const ConverterCache&) = delete;
  ConverterCache& operator=(const ConverterCache&) = delete;
  ~ConverterCache() {
    for (auto& entry : FEntries) {
      if (entry.second != Invalid()) iconv_close(entry.second);
    }
  }

  // Invalid() when iconv does not know the charset.
  iconv_t Find(std::string_view charset) {
    const std::string name = UpperCase(charset);
    for (auto& entry : FEntries) {
      if (entry.first == name) return entry.second;
    }
    iconv_t converter = iconv_open("UTF-8", name.c_str());
    if (FEntries.size() < kMaxCachedConverters) {
      FEntries.emplace_back(name, converter);
    } else {
      FSpare.push_back(converter);
    }
    return converter;
  }

  // Descriptors opened past the bound are closed after their one use.
  void Release() {
    for (iconv_t converter : FSpare) {
      if (converter != Invalid()) iconv_close(converter);
    }
    FSpare.clear();
  }

  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

 private:
  std::vector<std::pair<std::string, iconv_t>> FEntries;
  std::vector<iconv_t> FSpare;
};

ConverterCache& Converters() {
  thread_local ConverterCache cache;
  return cache;
}

std::string ConvertWithIconv(iconv_t converter, std::string_view bytes) {
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0;
  auto grow = [&] { out.resize(out.size() * 2); };
  while (true) {
    char* to = out.data() + used;
    size_t toLeft = out.size() - used;
    size_t result = inLeft == 0 ? iconv(converter, nullptr, nullptr, &to, &toLeft)
                                : iconv(converter, &in, &inLeft, &to, &toLeft);
    used = out.size() - toLeft;
    if (result != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      grow();
      continue;
    }
    // A malformed sequence, or one cut off at the end: one replacement
    // character for it, and go on after its first byte.
    if (out.size() - used < 4) grow();
    std::string replacement;
    AppendUtf8(replacement, kReplacementCharacter);
    out.replace(used, replacement.size(), replacement);
    used += replacement.size();
    if (errno == EINVAL) {
      inLeft = 0;
    } else {
      ++in;
      --inLeft;
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t ch;
    if (!DecodeUtf8(bytes, pos, ch)) return false;
  }
  return true;
}

std::string RawHeaderTextToUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return AnsiToUtf8(bytes);
}

std::string CharsetToUtf8(std::string_view charset, std::string_view bytes) {
  if (IsUtf8Name(charset)) return IsValidUtf8(bytes) ? std::string(bytes) : RepairUtf8(bytes);
  if (IsWindows1252Name(charset)) return IsPlainAscii(bytes) ? std::string(bytes) : AnsiToUtf8(bytes);
  bool nameAcceptable = !charset.empty() && charset.size() <= kMaxCharsetName;
  for (char c : charset) nameAcceptable = nameAcceptable && IsCharsetNameByte(c);
  if (!nameAcceptable) return RawHeaderTextToUtf8(bytes);
  ConverterCache& converters = Converters();
  iconv_t converter = converters.Find(charset);
  std::string out = converter == ConverterCache::Invalid() ? RawHeaderTextToUtf8(bytes)
                                                           : ConvertWithIconv(converter, bytes);
  converters.Release();
  return out;
}

std::string_view Utf8Prefix(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t characters = 0; pos < text.size(); ++pos) {
    // Each character begins at a byte that is not a continuation byte.
    if ((static_cast<uint8_t>(text[pos]) & 0xC0) != 0x80) {
      if (characters == count) break;
      ++characters;
    }
  }
  return text.substr(0, pos);
}
