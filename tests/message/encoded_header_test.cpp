/*
 * Tests DecodeHeaderText, which replaces each encoded word of the "=?charset?Q|B?text?=" form in a
 * header value with its text as single bytes, plus two helpers: ConvertIso2022JpToShiftJis and
 * CharsetToAnsi. The table shows that text around words is kept byte for byte, that the blanks
 * between two adjacent words are dropped, and that anything short of a complete word stays as
 * written. A prefix test checks that no truncated input throws. The helper tables pin the
 * Shift_JIS arithmetic and which charsets get converted.
 */
#include "message/encoded_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
  std::string value;
  std::string text;
};

class DecodeHeaderTextTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHeaderTextTest, DecodesEveryEncodedWordWhereItStands) {
  EXPECT_EQ(DecodeHeaderText(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecodeHeaderTextTest,
    testing::Values(
        DecodeCase{"BUG REPORT: crash", "BUG REPORT: crash"}, DecodeCase{"", ""},
        DecodeCase{"=?iso-8859-1?q?BUG_REPORT:_crash?=", "BUG REPORT: crash"},
        // Plain text around an encoded word is kept byte for byte.
        DecodeCase{"BUG REPORT: =?ISO-8859-1?Q?Fehler_in_=DCbersicht?=",
                   "BUG REPORT: Fehler in \xDC"
                   "bersicht"},
        DecodeCase{"=?ISO-8859-1?Q?J=F6rg?= <box1@example.org>", "J\xF6rg <box1@example.org>"},
        DecodeCase{"Why? =?ISO-8859-1?Q?x?=", "Why? x"}, DecodeCase{"a =?ISO-8859-1?Q?x?= b", "a x b"},
        DecodeCase{"pre=?ISO-8859-1?Q?x?=post", "prexpost"}, DecodeCase{"==?ISO-8859-1?Q?x?=", "=x"},
        // Q encoding.
        DecodeCase{"=?UTF-8?Q?BUG_REPORT:_crash?=", "BUG REPORT: crash"},
        DecodeCase{"=?ISO-8859-1?Q?a=3Db?=", "a=b"}, DecodeCase{"=?ISO-8859-1?Q?=e9t=E9?=", "\xE9t\xE9"},
        DecodeCase{"=?ISO-8859-1?Q?a?b?=", "a?b"}, DecodeCase{"=?ISO-8859-1?Q?100=?=", "100="},
        DecodeCase{"=?ISO-8859-1?Q?=4?=", "=4"}, DecodeCase{"=?ISO-8859-1?Q?=G1=1?=", "=G1=1"},
        DecodeCase{"=?ISO-8859-1?Q?"
                   "?=",
                   ""},
        // B encoding.
        DecodeCase{"=?ISO-8859-1?B?SGVsbG8=?=", "Hello"}, DecodeCase{"=?ISO-8859-1?b?SGVsbG8?=", "Hello"},
        DecodeCase{"=?ISO-8859-1?B?SGV*sb.G8=?=", "Hello"}, DecodeCase{"=?ISO-8859-1?B?QQ?=", "A"},
        DecodeCase{"=?ISO-8859-1?B?Q?=", ""},
        // White space between adjacent encoded words goes; next to plain text it stays.
        DecodeCase{"=?ISO-8859-1?B?QUJD?= =?ISO-8859-1?B?REVG?=", "ABCDEF"},
        DecodeCase{"=?ISO-8859-1?Q?a?=\r\n\t =?US-ASCII?Q?b?=  c", "ab  c"},
        DecodeCase{"=?ISO-8859-1?Q?a_?= =?ISO-8859-1?Q?b?=", "a b"},
        DecodeCase{"=?ISO-8859-1?Q?a?= x =?ISO-8859-1?Q?b?=", "a x b"},
        // A multi-byte character split across two words survives.
        DecodeCase{"=?UTF-8?Q?=C3?= =?utf-8?Q?=A5?=", "\xE5"}, DecodeCase{"=?UTF-8?B?w6U=?=", "\xE5"},
        DecodeCase{"=?UTF-8?Q?=C3?= =?ISO-8859-1?Q?=A5?=", "?\xA5"},
        // Conversion into Windows-1252.
        DecodeCase{"=?UTF-8?Q?=E2=82=AC_=E2=80=9Cq=E2=80=9D?=", "\x80 \x93q\x94"},
        DecodeCase{"=?UTF-8?B?5Lit5paH?=", "??"}, DecodeCase{"=?ISO-8859-15?Q?=A4=BD=E5?=", "\x80\x9C\xE5"},
        DecodeCase{"=?windows-1252?Q?=80=93?=", "\x80\x93"}, DecodeCase{"=?KOI8-R?Q?=F0=D2?=", "\xF0\xD2"},
        DecodeCase{"=?ISO-8859-1*de?Q?Gr=FC=DFe?=",
                   "Gr\xFC\xDF"
                   "e"},
        DecodeCase{"=?UTF-8*en-US?Q?=C3=A6?=", "\xE6"},
        DecodeCase{"=?ISO-2022-JP?B?GyRCJEgbKEI=?=", "\x82\xC6"},
        DecodeCase{"=?iso-2022-jp?b?GyRCJEgbKEI=?=", "\x82\xC6"},
        // What is not a complete encoded word stays as it stands.
        DecodeCase{"=?ISO-8859-1?Q?", "=?ISO-8859-1?Q?"}, DecodeCase{"=?ISO-8859-1?", "=?ISO-8859-1?"},
        DecodeCase{"=?ISO-8859-1?Q?never closed", "=?ISO-8859-1?Q?never closed"},
        DecodeCase{"=?ISO-8859-1?X?abc?=", "=?ISO-8859-1?X?abc?="}, DecodeCase{"=??Q?abc?=", "=??Q?abc?="},
        DecodeCase{"=?ISO 8859-1?Q?abc?=", "=?ISO 8859-1?Q?abc?="},
        DecodeCase{"=?ISO-8859-1?QQ?abc?=", "=?ISO-8859-1?QQ?abc?="},
        DecodeCase{"=?ISO-8859-1?Q?a?= =?bad", "a =?bad"}));

// Each cut point n yields two inputs, the first n bytes and the rest, so every half escape, half
// base64 group, unterminated word and broken ISO-2022-JP sequence in the value gets decoded at
// least once.
TEST(DecodeHeaderText, NeverRaisesOnAnyPrefix) {
  const std::string value =
      "Re: =?UTF-8?Q?=C3=A5_=3?= =?ISO-2022-JP?B?GyRCJEgbKEI?= =?ISO-8859-1?B?QUJ=?=?= tail =?x?q?=";
  for (size_t n = 0; n <= value.size(); ++n) {
    EXPECT_NO_THROW(DecodeHeaderText(value.substr(0, n))) << n;
    EXPECT_NO_THROW(DecodeHeaderText(value.substr(n))) << n;
  }
}

// ESC $ B switches to two-byte mode and ESC ( B switches back. Each JIS pair then maps by
// arithmetic: for 0x30 0x21, the first byte becomes ((0x30 + 1) >> 1) + 0x70 = 0x88, and because
// 0x30 is even, the second becomes 0x21 + 0x7E = 0x9F. Odd first bytes add 0x1F to the second
// byte, or 0x20 from 0x60 up. A first byte of 0x5F or more yields lead byte 0xE0 or higher.
TEST(ConvertIso2022JpToShiftJis, MapsJisPairsArithmetically) {
  struct {
    std::string jis;
    std::string sjis;
  } cases[] = {
      {"\x1b$B\x24\x48\x1b(B", "\x82\xC6"},
      {"a\x1b$B\x30\x21\x1b(Bz", "a\x88\x9Fz"},        // even first byte
      {"\x1b$B\x25\x21\x25\x60", "\x83\x40\x83\x80"},  // odd first byte, both halves of the second
      {"\x1b$B\x5F\x21", "\xE0\x40"},                  // first byte from 0x5F up
      {"\x1b$B\x24", ""},                              // a last single byte is dropped
      {"a\x1b", "a"},                                  // an escape without its pair
      {"a\x1b(", "a("},
      {"\x1b(Jxy", "xy"},        // another escape keeps the mode
      {"\x24\x48", "\x24\x48"},  // each call starts in single-byte mode
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertIso2022JpToShiftJis(c.jis), c.sjis);
}

// Only known charsets are converted to Windows-1252; GB2312 bytes come back unchanged. ISO-8859-15
// differs from Latin-1 in eight positions, and each becomes its Windows-1252 byte, such as 0xA4 to
// 0x80. A C1 control or a cut-off UTF-8 sequence has no Windows-1252 byte and becomes '?'.
TEST(CharsetToAnsi, ConvertsOnlyTheCharsetsItKnows) {
  struct {
    const char* charset;
    std::string bytes;
    std::string ansi;
  } cases[] = {
      {"us-ascii", "abc", "abc"},
      {"ISO-8859-1", "\xA4\xE5", "\xA4\xE5"},
      {"Windows-1252", "\x80", "\x80"},
      {"iso-8859-15", "\xA4\xA6\xA8\xB4\xB8\xBC\xBD\xBE\xE5", "\x80\x8A\x9A\x8E\x9E\x8C\x9C\x9F\xE5"},
      {"ISO-8859-15", "\x85", "?"},  // a C1 control has no Windows-1252 byte
      {"utf-8", "p\xC3\xA5 \xE2\x82\xAC", "p\xE5 \x80"},
      {"UTF8", "\xC3", "?"},
      {"ISO-2022-JP", "\x1b$B\x24\x48", "\x82\xC6"},
      {"GB2312", "\xD6\xD0", "\xD6\xD0"},
  };
  for (const auto& c : cases) EXPECT_EQ(CharsetToAnsi(c.charset, c.bytes), c.ansi) << c.charset;
}

}  // namespace
