#include "message/unicode_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "message/charset_labels.h"
#include "platform/locale/code_page.h"

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
// Charset names are short; anything longer, or holding bytes other than
// these, is no charset iconv should be asked to look up.
constexpr size_t kMaxCharsetName = 40;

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

bool IsAcceptableIconvName(std::string_view charset) {
  if (charset.empty() || charset.size() > kMaxCharsetName) return false;
  for (char c : charset) {
    if (!IsCharsetNameByte(c)) return false;
  }
  return true;
}

void AppendReplacement(std::string& out) {
  AppendUtf8(out, kReplacementCharacter);
}

// The UTF-8 decoder of the Encoding Standard: each maximal subpart of a
// malformed sequence (a lead byte with the continuation bytes it may have
// taken before the sequence broke off) is one U+FFFD, and the byte that broke
// it off is read afresh.
std::string RepairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t start = 0;  // where the pending sequence began
  int needed = 0;
  int seen = 0;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  for (size_t pos = 0; pos < bytes.size();) {
    const uint8_t byte = static_cast<uint8_t>(bytes[pos]);
    if (needed == 0) {
      start = pos++;
      if (byte < 0x80) {
        out += static_cast<char>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        AppendReplacement(out);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      AppendReplacement(out);
      continue;  // the same byte again, as the start of what follows
    }
    lower = 0x80;
    upper = 0xBF;
    ++pos;
    if (++seen == needed) {
      out.append(bytes.substr(start, pos - start));
      needed = seen = 0;
    }
  }
  if (needed != 0) AppendReplacement(out);
  return out;
}

// The standard's shared UTF-16 decoder: an unpaired surrogate, and an odd byte
// at the end, are each one U+FFFD.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  char32_t lead = 0;
  for (size_t pos = 0; pos + 1 < bytes.size(); pos += 2) {
    const auto first = static_cast<uint8_t>(bytes[pos]);
    const auto second = static_cast<uint8_t>(bytes[pos + 1]);
    const char32_t unit = bigEndian ? (first << 8 | second) : (second << 8 | first);
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      AppendReplacement(out);
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendReplacement(out);
    } else {
      AppendUtf8(out, unit);
    }
  }
  if (lead != 0 || bytes.size() % 2 != 0) AppendReplacement(out);
  return out;
}

std::string DecodeUserDefined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    AppendUtf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return out;
}

// The character a byte refused by iconv has in the standard's decoder, or
// U+FFFD.
char32_t RefusedByteCharacter(RefusedByte rule, uint8_t byte) {
  switch (rule) {
    case RefusedByte::kC1Control:
      return byte >= 0x80 && byte <= 0x9F ? byte : kReplacementCharacter;
    case RefusedByte::kByte80Euro:
      return byte == 0x80 ? 0x20AC : kReplacementCharacter;
    case RefusedByte::kByte80C1:
      return byte == 0x80 ? 0x80 : kReplacementCharacter;
    case RefusedByte::kNone:
      break;
  }
  return kReplacementCharacter;
}

bool InRange(uint8_t byte, uint8_t low, uint8_t high) {
  return byte >= low && byte <= high;
}

// How many bytes, from the one iconv refused, the standard's decoder takes
// into one U+FFFD: a lead byte with the byte after it, unless that byte is
// ASCII, which the standard puts back to be read afresh (so "\x81A" is
// U+FFFD "A", and "\x81\xFF" one U+FFFD).
size_t RefusedLength(LeadBytes leads, std::string_view rest) {
  const auto lead = static_cast<uint8_t>(rest[0]);
  bool isLead = false;
  switch (leads) {
    case LeadBytes::kNoLeadBytes:
      return 1;
    case LeadBytes::kGb18030:
    case LeadBytes::kBig5:
    case LeadBytes::kEucKr:
      isLead = InRange(lead, 0x81, 0xFE);
      break;
    case LeadBytes::kEucJp:
      isLead = lead == 0x8E || lead == 0x8F || InRange(lead, 0xA1, 0xFE);
      break;
    case LeadBytes::kShiftJis:
      isLead = InRange(lead, 0x81, 0x9F) || InRange(lead, 0xE0, 0xFC);
      break;
  }
  if (!isLead || rest.size() < 2) return 1;
  const auto second = static_cast<uint8_t>(rest[1]);
  if (second < 0x80) return 1;
  // A JIS X 0212 character: 0x8F, a lead, and a third byte that is put back
  // when it is ASCII.
  if (leads == LeadBytes::kEucJp && lead == 0x8F && InRange(second, 0xA1, 0xFE))
    return rest.size() > 2 && static_cast<uint8_t>(rest[2]) >= 0x80 ? 3 : 2;
  return 2;
}

iconv_t InvalidConverter() {
  return reinterpret_cast<iconv_t>(-1);
}

// Every conversion starts from the converter's initial state, so that a text
// decodes the same whatever was decoded before it.
std::string ConvertWithIconv(iconv_t converter, std::string_view bytes, RefusedByte refused,
                             LeadBytes leads = LeadBytes::kNoLeadBytes) {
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
    // character for it (or the character the standard gives the byte), and go
    // on after the bytes the standard's decoder takes with it.
    if (out.size() - used < 4) grow();
    std::string replacement;
    AppendUtf8(replacement, errno == EINVAL ? kReplacementCharacter
                                            : RefusedByteCharacter(refused, static_cast<uint8_t>(*in)));
    out.replace(used, replacement.size(), replacement);
    used += replacement.size();
    if (errno == EINVAL) {
      inLeft = 0;
    } else {
      const size_t taken = RefusedLength(leads, std::string_view(in, inLeft));
      in += taken;
      inLeft -= taken;
    }
  }
  out.resize(used);
  return out;
}

// The descriptors of the table's iconv converters, opened on first use and
// kept per thread; glibc's converters of the table keep no state past the
// reset before each conversion.
class ConverterCache {
 public:
  ConverterCache() : FConverters(Encodings().size(), Unopened()) {}
  ConverterCache(const ConverterCache&) = delete;
  ConverterCache& operator=(const ConverterCache&) = delete;
  ~ConverterCache() {
    for (iconv_t converter : FConverters) {
      if (converter != Unopened() && converter != InvalidConverter()) iconv_close(converter);
    }
  }

  // InvalidConverter() when iconv lacks the encoding's converter.
  iconv_t Find(const Encoding& encoding) {
    iconv_t& converter = FConverters.at(static_cast<size_t>(&encoding - Encodings().data()));
    if (converter == Unopened()) converter = iconv_open("UTF-8", std::string(encoding.iconvName).c_str());
    return converter;
  }

 private:
  static iconv_t Unopened() { return nullptr; }
  std::vector<iconv_t> FConverters;  // one for each encoding of the table
};

ConverterCache& Converters() {
  thread_local ConverterCache cache;
  return cache;
}

// A label only iconv knows gets a descriptor of its own: some of glibc's
// converters (UTF-16 and UTF-32 with a byte-order mark among them) keep what
// the first text told them past any reset.
std::string ConvertByIconvName(std::string_view charset, std::string_view bytes) {
  if (!IsAcceptableIconvName(charset)) return RawHeaderTextToUtf8(bytes);
  iconv_t converter = iconv_open("UTF-8", std::string(charset).c_str());
  if (converter == InvalidConverter()) return RawHeaderTextToUtf8(bytes);
  std::string out = ConvertWithIconv(converter, bytes, RefusedByte::kNone);
  iconv_close(converter);
  return out;
}

// A byte-order mark at the start of a Unicode encoding's text chooses the
// form and is dropped, as the standard's decode does.
EncodingDecoder SniffByteOrderMark(EncodingDecoder decoder, std::string_view& bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    return EncodingDecoder::kUtf8;
  }
  if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    return EncodingDecoder::kUtf16Be;
  }
  if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    return EncodingDecoder::kUtf16Le;
  }
  return decoder;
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
  const Encoding* encoding = EncodingOfLabel(charset);
  if (encoding == nullptr) return ConvertByIconvName(charset, bytes);
  EncodingDecoder decoder = encoding->decoder;
  if (decoder == EncodingDecoder::kUtf8 || decoder == EncodingDecoder::kUtf16Le ||
      decoder == EncodingDecoder::kUtf16Be)
    decoder = SniffByteOrderMark(decoder, bytes);
  switch (decoder) {
    case EncodingDecoder::kUtf8:
      return IsValidUtf8(bytes) ? std::string(bytes) : RepairUtf8(bytes);
    case EncodingDecoder::kUtf16Le:
      return DecodeUtf16(bytes, false);
    case EncodingDecoder::kUtf16Be:
      return DecodeUtf16(bytes, true);
    case EncodingDecoder::kWindows1252:
      return IsPlainAscii(bytes) ? std::string(bytes) : AnsiToUtf8(bytes);
    case EncodingDecoder::kUserDefined:
      return DecodeUserDefined(bytes);
    case EncodingDecoder::kIconv:
      break;
  }
  iconv_t converter = Converters().Find(*encoding);
  if (converter == InvalidConverter()) return RawHeaderTextToUtf8(bytes);
  return ConvertWithIconv(converter, bytes, encoding->refusedByte, encoding->leadBytes);
}

bool StartsWithByteOrderMark(std::string_view charset, std::string_view before, std::string_view bytes) {
  const Encoding* encoding = EncodingOfLabel(charset);
  if (encoding == nullptr) return false;
  switch (encoding->decoder) {
    case EncodingDecoder::kUtf8:
      return bytes.starts_with("\xEF\xBB\xBF");
    case EncodingDecoder::kUtf16Le:
    case EncodingDecoder::kUtf16Be:
      // After an odd number of bytes the word begins inside a code unit.
      return before.size() % 2 == 0 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"));
    default:
      return false;
  }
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
