// Subjects decoded into Unicode as the Encoding Standard decodes them: the
// labels, the decoders, encoded words that end at white space, and the same
// text for the same bytes whatever was decoded before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message/charset_labels.h"
#include "message/encoded_header.h"
#include "message/message.h"
#include "message/unicode_text.h"

namespace {

// An encoded word in `charset` holding `bytes`, every byte written "=XX".
std::string Q(const std::string& charset, const std::string& bytes) {
  // kHex maps a nibble 0 to 15 to its upper-case hex digit; byte 0xE9, for example, gives 0xE9 >>
  // 4 = 14, so 'E', and 0xE9 & 15 = 9, so the word holds "=E9".
  static const char kHex[] = "0123456789ABCDEF";
  // Every byte, including NUL, blanks, '?' and '_', is written as an "=XX" escape, so a row can
  // hold any bytes without knowing which ones Q would let stand as they are.
  std::string word = "=?" + charset + "?Q?";
  for (char c : bytes) {
    // The cast to unsigned char keeps bytes from 0x80 up from going negative; a negative char
    // shifted right would index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    word += {'=', kHex[byte >> 4], kHex[byte & 15]};
  }
  // The closing "?=" makes each word complete, so the decoder reads it as an encoded word and
  // never as literal text.
  return word + "?=";
}

// One row of a parameterized table; `what` is only a label that gtest shows when the row fails.
struct SubjectCase {
  const char* what;
  std::string value;  // the Subject header's value as it arrives
  std::string text;   // what the reader sees, in UTF-8
};

// gtest prints a failing parameter with this operator, so a failure shows the row's label and not
// a dump of its raw bytes.
std::ostream& operator<<(std::ostream& out, const SubjectCase& c) {
  return out << c.what;
}

// The fixture holds no state; each INSTANTIATE_TEST_SUITE_P below feeds its rows into the one test
// body that follows.
class UnicodeSubjectTable : public testing::TestWithParam<SubjectCase> {};

TEST_P(UnicodeSubjectTable, DecodesToTheExpectedText) {
  // The raw header value goes straight into the Unicode decoder, with no message object, so only
  // the decoding rules affect the result.
  const std::string text = DecodeHeaderTextUtf8(GetParam().value);
  EXPECT_EQ(text, GetParam().text);
  // Beyond the exact match, the result must be well-formed UTF-8, so any byte the decoder cannot
  // map has to come out as an encoded U+FFFD and never as a raw byte.
  EXPECT_TRUE(IsValidUtf8(text));
}

// These byte strings are shared by several label rows, so every label that names one encoding is
// checked against the same bytes and the same expected text.
const char kKorean[] = "\xB9\xF6\xB1\xD7 \xBA\xB8\xB0\xED";   // "버그 보고" in EUC-KR
const char kJapanese[] = "\x83\x6F\x83\x4F\x95\xF1\x8D\x90";  // "バグ報告" in Shift_JIS
const char kChinese[] = "\xB4\xED\xCE\xF3\xB1\xA8\xB8\xE6";   // "错误报告" in GB2312

// Where a blank, tab or fold comes before a word's "?=", that span stays literal text, blank and
// fold included. Scanning resumes at the blank, so a complete word after it still decodes. A blank
// inside the word has the same effect. The last row shows that words which do end still join
// across the blank and fold between them.
INSTANTIATE_TEST_SUITE_P(
    UnterminatedWords, UnicodeSubjectTable,
    testing::Values(
        SubjectCase{"a word without its end before a blank is text, and the next word decodes",
                    "=?utf-8?Q?caf=C3=A9 =?utf-8?B?QlVHIFJFUE9SVDogY3Jhc2g=?=",
                    "=?utf-8?Q?caf=C3=A9 BUG REPORT: crash"},
        SubjectCase{"before a fold", "=?utf-8?Q?caf=C3=A9\r\n =?utf-8?Q?BUG_REPORT:_x?=",
                    "=?utf-8?Q?caf=C3=A9\r\n BUG REPORT: x"},
        SubjectCase{"before a tab",
                    "Re: =?utf-8?Q?a\t=?utf-8?Q?BUG_REPORT:_y?=", "Re: =?utf-8?Q?a\tBUG REPORT: y"},
        SubjectCase{"a blank inside a word makes it text", "=?utf-8?Q?two words?= BUG REPORT: z",
                    "=?utf-8?Q?two words?= BUG REPORT: z"},
        SubjectCase{"a B word cut off before the blank",
                    "BUG =?utf-8?B?w6k REPORT: =?utf-8?B?w6k=?=", "BUG =?utf-8?B?w6k REPORT: \u00E9"},
        SubjectCase{"words that end still join across the blank between them",
                    "=?utf-8?Q?BUG_?= =?utf-8?Q?REPORT:_?=\r\n\t=?utf-8?Q?w?=", "BUG REPORT: w"}));

// Each row puts bytes under one label, so the expected text holds only if that label picks the
// intended encoding. latin1, l1, iso-ir-100 and ascii all turn 0x80 into €, which shows they
// resolve to Windows-1252. Capitals and "euc_kr" are expected to resolve as well. The last two
// rows use labels that the table lacks, and they still decode.
INSTANTIATE_TEST_SUITE_P(
    Labels, UnicodeSubjectTable,
    testing::Values(SubjectCase{"ks_c_5601-1987", Q("ks_c_5601-1987", kKorean), "버그 보고"},
                    SubjectCase{"korean", Q("korean", kKorean), "버그 보고"},
                    SubjectCase{"KS_C_5601-1987 in capitals", Q("KS_C_5601-1987", kKorean), "버그 보고"},
                    SubjectCase{"euc_kr, with an underscore for the dash", Q("euc_kr", kKorean), "버그 보고"},
                    SubjectCase{"windows-949", Q("windows-949", kKorean), "버그 보고"},
                    SubjectCase{"x-sjis", Q("x-sjis", kJapanese), "バグ報告"},
                    SubjectCase{"windows-31j", Q("windows-31j", kJapanese), "バグ報告"},
                    SubjectCase{"ms_kanji", Q("ms_kanji", kJapanese), "バグ報告"},
                    SubjectCase{"x-gbk", Q("x-gbk", kChinese), "错误报告"},
                    SubjectCase{"chinese", Q("chinese", kChinese), "错误报告"},
                    SubjectCase{"latin1 is Windows-1252", Q("latin1", "\x80 J\xF6rg"), "€ Jörg"},
                    SubjectCase{"l1 is Windows-1252", Q("l1", "\x93ok\x94"), "“ok”"},
                    SubjectCase{"iso-ir-100 is Windows-1252", Q("iso-ir-100", "\x80"), "€"},
                    SubjectCase{"ascii is Windows-1252", Q("ascii", "\x80"), "€"},
                    SubjectCase{"utf8", Q("utf8", "Gr\xC3\xB8nn"), "Grønn"},
                    SubjectCase{"unicode-1-1-utf-8", Q("unicode-1-1-utf-8", "Gr\xC3\xB8nn"), "Grønn"},
                    SubjectCase{"iso88592",
                                Q("iso88592",
                                  "B\xB3\xB1"
                                  "d"),
                                "Błąd"},
                    SubjectCase{"koi", Q("koi", "\xEF\xDB\xC9\xC2\xCB\xC1"), "Ошибка"},
                    SubjectCase{"sun_eu_greek", Q("sun_eu_greek", "\xD3\xF6\xDC\xEB\xEC\xE1"), "Σφάλμα"},
                    SubjectCase{"logical (ISO-8859-8-I)", Q("logical", "\xF9\xEC\xE5\xED"), "שלום"},
                    SubjectCase{"ucs-2 is UTF-16LE", Q("ucs-2", std::string("B\0U\0G\0", 6)), "BUG"},
                    SubjectCase{"a label only iconv knows", "=?UTF-7?Q?+AOk-?=", "é"},
                    SubjectCase{"iso-2022-kr goes to iconv rather than to one U+FFFD",
                                "=?iso-2022-kr?B?GyQpQw45djFXDw==?=", "버그"}));

// Each row pins one behaviour of a single decoder. x-user-defined maps a byte b from 0x80 up to
// U+F700 + b, so 0x80 gives U+F780 and 0xFF gives U+F7FF. UTF-8 errors follow maximal subparts: in
// F0 9D 94 FF FE 98, the valid but cut-off prefix F0 9D 94 is one U+FFFD, and FF, FE and 98 are
// one each, four in all. For UTF-16 without a mark, the last rows expect a lone surrogate and an
// odd last byte to each become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Decoders, UnicodeSubjectTable,
    testing::Values(
        SubjectCase{"Shift_JIS 0x5C and 0x7E are ASCII",
                    Q("Shift_JIS",
                      "C:\x5C"
                      "dir \x7E"),
                    "C:\\dir ~"},
        SubjectCase{"Shift_JIS has the NEC signs", Q("Shift_JIS", "\x87\x40"), "①"},
        SubjectCase{"Shift_JIS 0x80 is U+0080", Q("Shift_JIS", "\x80"), "\u0080"},
        SubjectCase{"gb2312 is GBK", Q("gb2312", "\x81\x40"), "丂"},
        SubjectCase{"GBK 0x80 is the euro sign", Q("GBK", "\x80"), "€"},
        SubjectCase{"gb18030 four-byte form", Q("gb18030", "\x94\x39\xCC\x34"), "🐞"},
        SubjectCase{"Big5 is Big5-HKSCS", Q("big5", "\x88\x62"), "\u00CA\u0304"},
        SubjectCase{"EUC-JP has the NEC signs", Q("euc-jp", "\xAD\xA1"), "①"},
        SubjectCase{"utf-16 without a mark is little-endian", Q("utf-16", std::string("B\0U\0G\0", 6)),
                    "BUG"},
        SubjectCase{"utf-16 with a big-endian mark", Q("utf-16", std::string("\xFE\xFF\0B\0U", 6)), "BU"},
        SubjectCase{"utf-16 with a little-endian mark",
                    Q("utf-16", std::string("\xFF\xFE"
                                            "B\0U\0",
                                            6)),
                    "BU"},
        SubjectCase{"utf-16be", Q("utf-16be", std::string("\0B\0U", 4)), "BU"},
        SubjectCase{"utf-16 surrogate pair", Q("utf-16", "\x3D\xD8\x1E\xDC"), "🐞"},
        SubjectCase{"utf-16 lone surrogate and odd last byte",
                    Q("utf-16", std::string("\x3D\xD8"
                                            "A\0B",
                                            5)),
                    "\uFFFDA\uFFFD"},
        SubjectCase{"x-user-defined", Q("x-user-defined", "a\x80\xFF"), "a\uF780\uF7FF"},
        SubjectCase{"a UTF-8 byte-order mark is dropped",
                    Q("utf-8",
                      "\xEF\xBB\xBF"
                      "BUG"),
                    "BUG"},
        SubjectCase{"base64 after padding is ignored", "=?UTF-8?B?w6k=A?=", "é"},
        SubjectCase{"base64 after padding is ignored, even a whole group", "=?UTF-8?B?w6k=w6k=?=", "é"},
        SubjectCase{"UTF-8: a truncated sequence is one U+FFFD", Q("utf-8", "\xF0\x9D\x94\xFF\xFE\x98"),
                    "\uFFFD\uFFFD\uFFFD\uFFFD"},
        // The examples of "U+FFFD Substitution of Maximal Subparts", chapter 3
        // of the Unicode Standard.
        SubjectCase{"UTF-8: the mixed example",
                    Q("utf-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
                    "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        SubjectCase{"UTF-8: non-shortest forms", Q("utf-8", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41"),
                    "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
        SubjectCase{"UTF-8: surrogates", Q("utf-8", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41"),
                    "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
        SubjectCase{"UTF-8: other ill-formed sequences", Q("utf-8", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42"),
                    "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA\uFFFD\uFFFDB"},
        SubjectCase{"UTF-8: truncated sequences", Q("utf-8", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"),
                    "\uFFFD\uFFFD\uFFFD\uFFFDA"}));

// The multi-byte decoders' errors, by the standard's rules: a lead byte and
// the byte after it make one U+FFFD when they are no character, and that byte
// is read afresh when it is ASCII ("restore byte"); any other belongs to the
// error, so the character after it still comes out whole.
INSTANTIATE_TEST_SUITE_P(
    DecoderErrors, UnicodeSubjectTable,
    testing::Values(
        SubjectCase{"GBK: an ASCII byte out of the second byte's range is kept", Q("gbk", "\x81 ok"),
                    "\uFFFD ok"},
        SubjectCase{"GBK: a non-ASCII byte out of range belongs to the error", Q("gbk", "\x81\xFF\xB4\xED"),
                    "\uFFFD错"},
        SubjectCase{"GBK: the user-defined area is private use, not an error",
                    "=?gb2312?B?oa2hb2s=?=", "\u2026\uE4F5k"},
        SubjectCase{"gb18030: a broken four-byte form gives back all but its lead",
                    Q("gb18030", "\x81\x30\x81\x41"), "\uFFFD0\u4E04"},
        SubjectCase{"gb18030: a third byte out of range",
                    Q("gb18030",
                      "\x81\x30\xFF"
                      "A"),
                    "\uFFFD0\uFFFDA"},
        SubjectCase{"Big5: an ASCII byte out of range is kept", Q("big5", "\xA4 ok"), "\uFFFD ok"},
        SubjectCase{"Big5: a non-ASCII byte out of range belongs to the error", Q("big5", "\xA4\x80\xA4\x40"),
                    "\uFFFD一"},
        SubjectCase{"EUC-KR: a pair the index lacks keeps its ASCII byte", Q("euc-kr", "\xC7\x41ok"),
                    "\uFFFDAok"},
        SubjectCase{"EUC-KR: a non-ASCII byte out of range belongs to the error",
                    Q("euc-kr", "\x81\xFF\xB0\xA1"), "\uFFFD가"},
        SubjectCase{"EUC-KR: a user-defined pair is one error", Q("euc-kr", "\xC9\xA1\xB0\xA1"), "\uFFFD가"},
        SubjectCase{"Shift_JIS: a pair the index lacks keeps its ASCII byte", Q("shift_jis", "\x85\x40ok"),
                    "\uFFFD@ok"},
        SubjectCase{"Shift_JIS: a non-ASCII byte out of range belongs to the error",
                    Q("shift_jis", "\x81\xFD\x83\x6F"), "\uFFFDバ"},
        SubjectCase{"EUC-JP: an ASCII byte out of range is kept", Q("euc-jp", "\xB0\x41ok"), "\uFFFDAok"},
        SubjectCase{"EUC-JP: a non-ASCII byte out of range belongs to the error",
                    Q("euc-jp", "\xB0\xFF\xA5\xD0"), "\uFFFDバ"},
        SubjectCase{"EUC-JP: half-width katakana out of range",
                    Q("euc-jp",
                      "\x8E\xA0"
                      "A"),
                    "\uFFFDA"},
        SubjectCase{"EUC-JP: JIS X 0212 keeps an ASCII third byte", Q("euc-jp", "\x8F\xA1\x41\x41"),
                    "\uFFFDAA"},
        SubjectCase{"EUC-JP: JIS X 0212 takes a non-ASCII third byte",
                    Q("euc-jp",
                      "\x8F\xA1\xA1"
                      "A"),
                    "\uFFFDA"},
        SubjectCase{"a lead byte cut off at the end", Q("gbk", "ok\x81"), "ok\uFFFD"}));

// Each encoded word is a text of its own: a byte-order mark at its start is
// dropped, whatever word came before it in the same charset.
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarkPerWord, UnicodeSubjectTable,
    testing::Values(SubjectCase{"UTF-16, the same mark in every word",
                                Q("utf-16", std::string("\xFE\xFF\0B\0U", 6)) + " " +
                                    Q("utf-16", std::string("\xFE\xFF\0G", 4)) + "\r\n " +
                                    Q("utf-16", std::string("\xFE\xFF\0 \0R", 6)),
                                "BUG R"},
                    SubjectCase{"UTF-16, each word in its own order",
                                Q("utf-16", std::string("\xFF\xFE"
                                                        "B\0",
                                                        4)) +
                                    " " + Q("utf-16", std::string("\xFE\xFF\0U", 4)),
                                "BU"},
                    SubjectCase{"UTF-16, a word without a mark goes on in the order before it",
                                Q("utf-16be", std::string("\xFF\xFE"
                                                          "B\0",
                                                          4)) +
                                    " " + Q("utf-16be", std::string("U\0", 2)),
                                "BU"},
                    SubjectCase{"UTF-16, a word that begins inside a code unit has no mark",
                                Q("utf-16", std::string("B\0\x30", 3)) + " " +
                                    Q("utf-16", std::string("\xFF\xFE\0", 3)),
                                "B\uFF30\u00FE"},
                    SubjectCase{"UTF-8, a mark in every word",
                                Q("utf-8",
                                  "\xEF\xBB\xBF"
                                  "BUG ") +
                                    " " +
                                    Q("utf-8",
                                      "\xEF\xBB\xBF"
                                      "REPORT"),
                                "BUG REPORT"}));

// A byte that Windows-1252 leaves undefined comes out as the C1 control with the same number, so
// 0x81 becomes U+0081 and not U+FFFD. The rows expect the same for a Latin-1 label, for raw 8-bit
// text and for Windows-1250. An unknown label falls back to the raw-text rule: bytes that form
// valid UTF-8 are read as UTF-8, and other bytes as Windows-1252.
INSTANTIATE_TEST_SUITE_P(
    UndefinedAndUnknown, UnicodeSubjectTable,
    testing::Values(
        SubjectCase{"Windows-1252's undefined bytes are C1 controls",
                    Q("windows-1252", "\x81\x8D\x8F\x90\x9D"), "\u0081\u008D\u008F\u0090\u009D"},
        SubjectCase{"also under a Latin-1 label", Q("iso_8859-1:1987", "\x81\x9D"), "\u0081\u009D"},
        SubjectCase{"also in raw 8-bit text", "Gr\xF8nn \x81\x9D", "Grønn \u0081\u009D"},
        SubjectCase{"Windows-1250's undefined bytes too", Q("windows-1250", "\x81\x9A"), "\u0081š"},
        SubjectCase{"an unknown label takes the raw rule: Windows-1252", Q("x-unknown", "Gr\xF8nn \x81"),
                    "Grønn \u0081"},
        SubjectCase{"an unknown label takes the raw rule: valid UTF-8", Q("x-unknown", "Gr\xC3\xB8nn"),
                    "Grønn"}));

// Adjacent words in one charset are decoded as one run of bytes, so a UTF-8 or UTF-16 character
// split between them and an ISO-2022-JP shift made in the first word all carry into the next word.
// An empty charset makes the whole word plain text.
INSTANTIATE_TEST_SUITE_P(
    KeptAsBefore, UnicodeSubjectTable,
    testing::Values(SubjectCase{"an empty charset is text", "=??Q?abc?= x", "=??Q?abc?= x"},
                    SubjectCase{"a character split across adjacent words",
                                "=?utf-8?Q?Gr=C3?= =?utf-8?Q?=B8nn?=", "Grønn"},
                    SubjectCase{"ISO-2022-JP state carried into the adjacent word",
                                "=?ISO-2022-JP?B?GyRC?= =?ISO-2022-JP?B?JVAlMBsoQg==?=", "バグ"},
                    SubjectCase{"a UTF-16 character split across adjacent words",
                                Q("utf-16", "\x3D\xD8\x1E") + " " + Q("utf-16", "\xDC"), "🐞"}));

// The stored subject keeps its lenient reading of encoded words.
TEST(StoredSubject, KeepsItsReadingOfUnterminatedWordsAndPadding) {
  // The single-byte reading is different: it reads the Q word on to the first "?=", across the
  // blank, so é comes out as byte 0xE9 and the second word's "?=" is gone.
  EXPECT_EQ(DecodeHeaderText("=?utf-8?Q?caf=C3=A9 =?utf-8?B?QlVHIFJFUE9SVDogY3Jhc2g=?="),
            "caf\xE9 =?utf-8?B?QlVHIFJFUE9SVDogY3Jhc2g=");
  // In this reading the character after the padding adds a NUL byte to the stored text, where the
  // Unicode reading above ignores it.
  EXPECT_EQ(DecodeHeaderText("=?UTF-8?B?w6k=A?="), std::string("\xE9\0", 2));
}

// Walks the table of every Encoding. Each one's `labels` is a single string of labels separated by
// spaces.
TEST(CharsetLabels, EveryLabelNamesItsEncodingInAnyCase) {
  size_t labels = 0;
  for (const Encoding& encoding : Encodings()) {
    std::string_view rest = encoding.labels;
    while (!rest.empty()) {
      // For the last label, find returns npos, so substr takes all that remains.
      const std::string label(rest.substr(0, rest.find(' ')));
      // std::min covers the last label: label.size() + 1 is one past the end there, and
      // remove_prefix beyond size() is undefined. With rest "a b", the first pass removes 2 and
      // leaves "b", and the second removes min(1, 2) = 1 and leaves it empty.
      rest.remove_prefix(std::min(rest.size(), label.size() + 1));
      std::string upper = label;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A lookup must return the table's own entry, compared as a pointer, for the label as
      // written and in capitals.
      EXPECT_EQ(EncodingOfLabel(label), &encoding) << label;
      EXPECT_EQ(EncodingOfLabel(upper), &encoding) << upper;
      ++labels;
    }
  }
  // The lower bound makes the test fail if the table is empty or truncated, which would otherwise
  // let the loop pass without checking anything.
  EXPECT_GT(labels, 200u);
  // The lookup is expected to return nullptr for a label that is not in the table, for a label
  // with a trailing blank (so blanks are not trimmed) and for the empty string.
  EXPECT_EQ(EncodingOfLabel("x-unknown"), nullptr);
  EXPECT_EQ(EncodingOfLabel("utf-8 "), nullptr);
  EXPECT_EQ(EncodingOfLabel(""), nullptr);
}

// Subjects whose decoding once depended on what was decoded before them: a
// UTF-16 or UTF-32 byte-order mark, and an ISO-2022-JP word left in its
// two-byte set.
const std::vector<SubjectCase>& OrderCases() {
  // Built once on first call; each row's index is its slot in both the expected vector and the
  // results of MapInOrder.
  static const std::vector<SubjectCase> cases = {
      {"utf-16, big-endian mark", "=?utf-16?B?/v8AQgBVAEcAIABSAEUAUABPAFIAVAA6ACAAYgBl?=", "BUG REPORT: be"},
      {"utf-16, little-endian mark",
       "=?utf-16?B?//5CAFUARwAgAFIARQBQAE8AUgBUADoAIABsAGUA?=", "BUG REPORT: le"},
      {"utf-16, no mark",
       "=?UTF-16?B?QgBVAEcAIABSAEUAUABPAFIAVAA6ACAAbgBvACAAbQBhAHIAawA=?=", "BUG REPORT: no mark"},
      {"utf-32, big-endian mark",
       "=?utf-32?B?AAD+/"
       "wAAAEIAAABVAAAARwAAACAAAABSAAAARQAAAFAAAABPAAAAUgAAAFQAAAA6AAAAIAAAADMAAAAyAAAAIAAAAGIAAABl?=",
       "BUG REPORT: 32 be"},
      {"utf-32, little-endian mark",
       "=?utf-32?B?//"
       "4AAEIAAABVAAAARwAAACAAAABSAAAARQAAAFAAAABPAAAAUgAAAFQAAAA6AAAAIAAAADMAAAAyAAAAIAAAAGwAAABlAAAA?=",
       "BUG REPORT: 32 le"},
      {"ISO-2022-JP left in its two-byte set", "=?ISO-2022-JP?B?GyRCJVAlMA==?=", "バグ"},
      {"ISO-2022-JP in ASCII", "=?ISO-2022-JP?Q?BUG_REPORT:_jp?=", "BUG REPORT: jp"},
      {"Korean", "=?ks_c_5601-1987?B?QlVHIFJFUE9SVDogufax1yC6uLDt?=", "BUG REPORT: 버그 보고"},
  };
  return cases;
}

// The subjects of a run, each mapped by the message as the Status check maps it.
std::vector<std::string> MapInOrder(const std::vector<size_t>& order) {
  // Results are stored by case index rather than by the order of visits, so a reversed run can be
  // compared with the same expected vector.
  std::vector<std::string> subjects(OrderCases().size());
  // One message serves every case, and it is cleared before each header is added, so only state
  // that survives ClearMessage or lives inside the decoders could make one subject change the
  // next.
  TIdMessage message;
  for (size_t i : order) {
    message.ClearMessage();
    message.RawHeaders().Add("Subject: " + OrderCases()[i].value);
    // UnicodeSubject is read only after ApplyHeaders has processed the header that was just added.
    message.ApplyHeaders();
    subjects[i] = message.UnicodeSubject;
  }
  return subjects;
}

// The subjects are decoded first in table order, then reversed. With eight cases, the first run
// decodes the big-endian UTF-16 subject first, and the reversed run decodes the Korean one first.
// A byte order or ISO-2022-JP mode left over from one subject would therefore change some result
// in one of the two runs.
TEST(UnicodeSubjectOrder, TheSameSubjectsInTwoOrdersDecodeTheSame) {
  std::vector<size_t> order(OrderCases().size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::string> expected;
  for (const SubjectCase& c : OrderCases()) expected.push_back(c.text);
  EXPECT_EQ(MapInOrder(order), expected);
  std::reverse(order.begin(), order.end());
  EXPECT_EQ(MapInOrder(order), expected);
}

}  // namespace
