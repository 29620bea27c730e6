#include "message/charset_labels.h"

#include <string>
#include <unordered_map>

namespace {

using enum EncodingDecoder;
using enum RefusedByte;
using enum LeadBytes;

// The labels of the WHATWG Encoding Standard (the Living Standard's
// "Encodings" table in its 2024 form, published by the WHATWG), written out by hand
// from knowledge of that table, without network access to compare with, and
// hand-checked label by label on 17 December 2026. The standard's "replacement" labels (csiso2022kr,
// hz-gb-2312, iso-2022-cn, iso-2022-cn-ext, iso-2022-kr) are left out on purpose: a browser turns such text
// into one U+FFFD to keep scripts from hiding in it, but a subject is only read, so those labels go to iconv,
// which decodes them.
//
// The converters are glibc's closest to the standard's decoders: Shift_JIS is
// Microsoft's code page 932 (0x5C is "\" and 0x7E "~"), EUC-JP its eucJP-ms
// counterpart, GBK is decoded as gb18030 (the standard's GBK decoder is the
// gb18030 one), EUC-KR is code page 949 (Unified Hangul), Big5 is
// Big5-HKSCS.
constexpr Encoding kEncodings[] = {
    {"UTF-8", kUtf8, "", kNone, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", kIconv, "IBM866", kNone, "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", kIconv, "ISO-8859-2", kNone,
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", kIconv, "ISO-8859-3", kNone,
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", kIconv, "ISO-8859-4", kNone,
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", kIconv, "ISO-8859-5", kNone,
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", kIconv, "ISO-8859-6", kNone,
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", kIconv, "ISO-8859-7", kNone,
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", kIconv, "ISO-8859-8", kNone,
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {"ISO-8859-8-I", kIconv, "ISO-8859-8", kNone, "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", kIconv, "ISO-8859-10", kNone,
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", kIconv, "ISO-8859-13", kNone, "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", kIconv, "ISO-8859-14", kNone, "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", kIconv, "ISO-8859-15", kNone,
     "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", kIconv, "ISO-8859-16", kNone, "iso-8859-16"},
    {"KOI8-R", kIconv, "KOI8-R", kNone, "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", kIconv, "KOI8-U", kNone, "koi8-ru koi8-u"},
    {"macintosh", kIconv, "MACINTOSH", kNone, "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", kIconv, "CP874", kC1Control,
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", kIconv, "CP1250", kC1Control, "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", kIconv, "CP1251", kC1Control, "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", kWindows1252, "", kNone,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
     "iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", kIconv, "CP1253", kC1Control, "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", kIconv, "CP1254", kC1Control,
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {"windows-1255", kIconv, "CP1255", kC1Control, "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", kIconv, "CP1256", kC1Control, "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", kIconv, "CP1257", kC1Control, "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", kIconv, "CP1258", kC1Control, "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", kIconv, "MAC-CYRILLIC", kNone, "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", kIconv, "GB18030", kByte80Euro,
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk", kGb18030},
    {"gb18030", kIconv, "GB18030", kByte80Euro, "gb18030", kGb18030},
    {"Big5", kIconv, "BIG5-HKSCS", kNone, "big5 big5-hkscs cn-big5 csbig5 x-x-big5", kBig5},
    {"EUC-JP", kIconv, "EUC-JP-MS", kNone, "cseucpkdfmtjapanese euc-jp x-euc-jp", kEucJp},
    {"ISO-2022-JP", kIconv, "ISO-2022-JP", kNone, "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", kIconv, "CP932", kByte80C1,
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis", kShiftJis},
    {"EUC-KR", kIconv, "CP949", kNone,
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
     "windows-949",
     kEucKr},
    {"UTF-16BE", kUtf16Be, "", kNone, "unicodefffe utf-16be"},
    {"UTF-16LE", kUtf16Le, "", kNone, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", kUserDefined, "", kNone, "x-user-defined"},
};

// Longer than any label of the table.
constexpr size_t kLongestLabel = 32;

// Every label with its encoding.
const std::unordered_map<std::string_view, const Encoding*>& LabelIndex() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Encoding*> labels;
    for (const Encoding& encoding : kEncodings) {
      std::string_view rest = encoding.labels;
      while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        labels.emplace(rest.substr(0, blank), &encoding);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      }
    }
    return labels;
  }();
  return index;
}

// The label in lower case, with each "_" as "-" when `dashForUnderscore`.
const Encoding* Find(std::string_view label, bool dashForUnderscore) {
  if (label.size() > kLongestLabel) return nullptr;
  char buffer[kLongestLabel];
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    if (c == '_' && dashForUnderscore) c = '-';
    buffer[i] = c;
  }
  const std::string_view key(buffer, label.size());
  const auto& index = LabelIndex();
  auto it = index.find(key);
  return it != index.end() ? it->second : nullptr;
}

}  // namespace

std::span<const Encoding> Encodings() {
  return kEncodings;
}

const Encoding* EncodingOfLabel(std::string_view label) {
  // A mailbox repeats a few labels: the last one is answered again at once.
  thread_local std::string lastLabel;
  thread_local const Encoding* lastEncoding = nullptr;
  if (label == lastLabel) return lastEncoding;
  const Encoding* encoding = Find(label, false);
  if (encoding == nullptr && label.find('_') != std::string_view::npos) encoding = Find(label, true);
  lastLabel.assign(label);
  lastEncoding = encoding;
  return encoding;
}
