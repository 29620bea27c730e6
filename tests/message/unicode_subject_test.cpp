/*
 * Checks that header text decoding turns MIME encoded words in many charsets, raw 8-bit text and
 * malformed input into valid UTF-8. It also checks that this decoding matches the older ANSI path
 * converted to UTF-8 for Windows-1252 text, that a UTF-8 prefix is cut by whole characters, and
 * that a message keeps a Unicode subject beside its stored one. The parameterized suites share one
 * fixture: each case gives a raw header value and the exact UTF-8 expected, and every result is
 * also checked for being valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "message/encoded_header.h"
#include "message/message.h"
#include "message/unicode_text.h"
#include "platform/locale/code_page.h"

namespace {

// One decoding case: what labels it, value is the raw header text, text is the UTF-8 the decoder
// must return.
struct UnicodeCase {
  const char* what;
  std::string value;
  std::string text;
};

class DecodeHeaderTextUtf8Test : public testing::TestWithParam<UnicodeCase> {};

TEST_P(DecodeHeaderTextUtf8Test, DecodesEachWordFromItsCharsetIntoUtf8) {
  const std::string text = DecodeHeaderTextUtf8(GetParam().value);
  EXPECT_EQ(text, GetParam().text);
  // Checked apart from the equality, so a case whose expected text itself held stray bytes would
  // still fail here.
  EXPECT_TRUE(IsValidUtf8(text));
}

// Several scripts appear under more than one charset with the same expected text, for example
// "バグ報告" from ISO-2022-JP, Shift_JIS and EUC-JP, which shows the decoder is picked by each word's
// label. The split case expects "Grønn" from a character whose bytes start in a Q word and end in
// the next B word, so adjacent words of one charset are joined before conversion. A "*ru" language
// suffix is dropped from the charset name.
INSTANTIATE_TEST_SUITE_P(
    Charsets, DecodeHeaderTextUtf8Test,
    testing::Values(
        UnicodeCase{"Cyrillic in a UTF-8 B word",
                    "BUG REPORT: =?UTF-8?B?0J7RiNC40LHQutCwINC/0YDQuCDQt9Cw0L/Rg9GB0LrQtQ==?=",
                    "BUG REPORT: Ошибка при запуске"},
        UnicodeCase{"Greek in a UTF-8 Q word", "=?utf-8?q?=CE=A3=CF=86=CE=AC=CE=BB=CE=BC=CE=B1?=", "Σφάλμα"},
        UnicodeCase{"CJK in a UTF-8 B word",
                    "=?UTF-8?B?6ZSZ6K+v5oql5ZGK77ya5ZCv5Yqo5pe25bSp5rqD?=", "错误报告：启动时崩溃"},
        UnicodeCase{"a four-byte emoji", "=?UTF-8?B?8J+QniBjcmFzaA==?=", "🐞 crash"},
        UnicodeCase{"a character split across two adjacent words",
                    "=?UTF-8?Q?=47=72=C3?= =?UTF-8?B?uG5u?=", "Grønn"},
        UnicodeCase{"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCJVAlMEpzOXAbKEI=?=", "バグ報告"},
        UnicodeCase{"Shift_JIS", "=?Shift_JIS?B?g2+DT5XxjZA=?=", "バグ報告"},
        UnicodeCase{"EUC-JP", "=?EUC-JP?B?pdClsMrzufA=?=", "バグ報告"},
        UnicodeCase{"GB18030", "=?GB18030?B?tO3O87GouOY=?=", "错误报告"},
        UnicodeCase{"GB18030 four-byte form", "=?gb18030?B?lDnMNA==?=", "🐞"},
        UnicodeCase{"GBK", "=?GBK?B?tO3O87GouOY=?=", "错误报告"},
        UnicodeCase{"GB2312", "=?GB2312?B?tO3O87GouOY=?=", "错误报告"},
        UnicodeCase{"Big5", "=?Big5?B?v/m7frP4p2k=?=", "錯誤報告"},
        UnicodeCase{"EUC-KR", "=?EUC-KR?B?ufax1yC6uLDt?=", "버그 보고"},
        UnicodeCase{"KOI8-R", "=?KOI8-R?Q?=EF=DB=C9=C2=CB=C1?=", "Ошибка"},
        UnicodeCase{"Windows-1251", "=?windows-1251?Q?=CE=F8=E8=E1=EA=E0?=", "Ошибка"},
        UnicodeCase{"Windows-1250", "=?windows-1250?Q?Chyba_=9A?=", "Chyba š"},
        UnicodeCase{"ISO-8859-2", "=?ISO-8859-2?Q?B=B3=B1d?=", "Błąd"},
        UnicodeCase{"ISO-8859-7", "=?ISO-8859-7?Q?=D3=F6=DC=EB=EC=E1?=", "Σφάλμα"},
        UnicodeCase{"ISO-8859-15", "=?ISO-8859-15?Q?=A4_Fehler?=", "€ Fehler"},
        UnicodeCase{"ISO-8859-1 read as Windows-1252, as today", "=?ISO-8859-1?Q?=80_J=F6rg?=", "€ Jörg"},
        UnicodeCase{"a language suffix", "=?UTF-8*ru?B?0J7RiNC40LHQutCw?=", "Ошибка"}));

// Raw text that is valid UTF-8 is kept; otherwise the whole raw value is read as Windows-1252, so
// "Grønn \xFF" gives "GrÃ¸nn ÿ". In a UTF-8 word each invalid byte becomes one U+FFFD, but a
// sequence cut by the word's end gives only one. Blanks between adjacent words are dropped while
// other text stays. A malformed word stands verbatim, and an unknown or "//"-suffixed charset
// falls back to the raw-text rule.
INSTANTIATE_TEST_SUITE_P(
    Soundness, DecodeHeaderTextUtf8Test,
    testing::Values(
        UnicodeCase{"plain ASCII", "BUG REPORT: crash", "BUG REPORT: crash"}, UnicodeCase{"empty", "", ""},
        UnicodeCase{"raw 8-bit UTF-8", "BUG REPORT: Grønn skjerm", "BUG REPORT: Grønn skjerm"},
        UnicodeCase{"raw 8-bit Windows-1252", "BUG REPORT: Gr\xF8nn \x80", "BUG REPORT: Grønn €"},
        UnicodeCase{"raw text with invalid UTF-8 is Windows-1252 throughout", "Grønn \xFF", "GrÃ¸nn ÿ"},
        UnicodeCase{"invalid bytes in a UTF-8 word become U+FFFD",
                    "=?UTF-8?Q?ok_=C3=B8_bad_=FF=C3_end?=", "ok ø bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        UnicodeCase{"a word cut inside a character: one U+FFFD for the cut sequence",
                    "=?UTF-8?Q?ab=E9=94?=", "ab\xEF\xBF\xBD"},
        UnicodeCase{"a truncated ISO-2022-JP word", "=?ISO-2022-JP?B?GyRCJVAl?=", "バ\xEF\xBF\xBD"},
        UnicodeCase{"text between words kept, blanks between adjacent words dropped",
                    "Re: =?UTF-8?B?0J7RiNC40LHQutCw?= \t =?KOI8-R?Q?=EF?= - Grønn", "Re: ОшибкаО - Grønn"},
        UnicodeCase{"a malformed word stands as it is", "=?UTF-8?X?abc?= =?UTF-8?Q?unclosed",
                    "=?UTF-8?X?abc?= =?UTF-8?Q?unclosed"},
        UnicodeCase{"an unknown charset's bytes are read like raw text",
                    "=?x-unknown?Q?Gr=C3=B8nn_=F8?=", "GrÃ¸nn ø"},
        UnicodeCase{"an unknown charset's valid UTF-8 stays", "=?x-unknown?Q?Gr=C3=B8nn?=", "Grønn"},
        UnicodeCase{"iconv options in a charset name are not passed on",
                    "=?UTF-16//IGNORE?Q?Gr=F8nn?=", "Grønn"}));

// As the name says, for text that fits Windows-1252 the UTF-8 decoder must equal the ANSI decoder
// followed by AnsiToUtf8; the last value also folds a CRLF and blank between two encoded words.
TEST(DecodeHeaderTextUtf8, AgreesWithTheStoredSubjectOnWindows1252Text) {
  const std::string values[] = {
      "BUG REPORT: crash",
      "BUG REPORT: =?ISO-8859-1?Q?Fehler_in_=DCbersicht?=",
      "=?windows-1252?Q?=93quoted=94_=80?=",
      "Gr\xF8nn \x80 \xFF",
      "=?UTF-8?B?QlVHIFJFUE9SVDogw6UgY3Jhc2g=?=\r\n =?UTF-8?Q?_on_start?=",
  };
  for (const std::string& value : values) {
    // The value is streamed into the failure message so a mismatch names its input.
    EXPECT_EQ(DecodeHeaderTextUtf8(value), AnsiToUtf8(DecodeHeaderText(value))) << value;
  }
}

// Utf8Prefix counts characters, not bytes: "Grønn" with 3 gives "Grø", four bytes. A count past
// the end returns the whole text, and a count of zero or an empty input gives an empty string.
TEST(Utf8Prefix, CountsCharactersAndNeverCutsInsideOne) {
  const struct {
    std::string text;
    size_t count;
    std::string prefix;
  } cases[] = {
      {"abc", 2, "ab"}, {"abc", 3, "abc"},   {"abc", 9, "abc"},       {"", 1, ""},
      {"abc", 0, ""},   {"Grønn", 3, "Grø"}, {"错误报告", 2, "错误"}, {"🐞🐞", 1, "🐞"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.count), c.prefix) << c.text << " " << c.count;
}

// After ApplyHeaders, the stored Subject holds the code-page form, where each Cyrillic letter
// became a question mark, while UnicodeSubject keeps the letters; ClearMessage must empty it too.
TEST(MessageUnicodeSubject, IsMappedBesideTheStoredSubjectAndClearedWithIt) {
  TIdMessage message;
  message.RawHeaders().Add("Subject: BUG REPORT: =?UTF-8?B?0J7RiNC40LHQutCw?=");
  message.ApplyHeaders();
  EXPECT_EQ(message.Subject, "BUG REPORT: ??????");
  EXPECT_EQ(message.UnicodeSubject, "BUG REPORT: Ошибка");
  message.ClearMessage();
  EXPECT_EQ(message.UnicodeSubject, "");
}

}  // namespace
