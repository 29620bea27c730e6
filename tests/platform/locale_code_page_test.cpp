/*
 * Tests the Windows-1252 conversions between single bytes, Unicode characters and UTF-8 text, the
 * lead-byte checks of whichever ANSI code page is chosen, and case-blind text comparison. Where
 * the API has both directions, each case is checked both ways. The code page is a setting that
 * AnsiCodePage reads and SetAnsiCodePage changes, so the tests that need a particular page set it
 * through CodePageScope and get the previous one back when the scope ends.
 */
#include <gtest/gtest.h>

#include "platform/locale/code_page.h"
#include "platform/locale/compare.h"

namespace {

// Saves the current code page on construction and sets it back on destruction, so a changed page
// does not leak into later tests.
class CodePageScope {
 public:
  explicit CodePageScope(int codePage) : FOld(AnsiCodePage()) { SetAnsiCodePage(codePage); }
  ~CodePageScope() { SetAnsiCodePage(FOld); }

 private:
  int FOld;
};

TEST(Cp1252, MapsTheHighBytesToTheirUnicodeCharacters) {
  struct {
    uint8_t byte;
    char32_t ch;
  } cases[] = {{0x41, U'A'},      {0x80, U'\u20AC'}, {0x8A, U'\u0160'}, {0x92, U'\u2019'}, {0x9F, U'\u0178'},
               {0xA0, U'\u00A0'}, {0xE5, U'\u00E5'}, {0xFF, U'\u00FF'}, {0x81, U'\u0081'}, {0x9D, U'\u009D'}};
  // Each pair is checked in both directions: the byte gives the character, and the character gives
  // the same byte back.
  for (const auto& c : cases) {
    EXPECT_EQ(Cp1252ToUnicode(c.byte), c.ch) << int(c.byte);
    uint8_t back = 0;
    EXPECT_TRUE(UnicodeToCp1252(c.ch, back));
    EXPECT_EQ(back, c.byte);
  }
}

// Every byte from 0 to 255 has to round-trip, including ones the page assigns no printable
// character. So each of them needs some Unicode character that maps back to exactly that byte.
TEST(Cp1252, EveryByteSurvivesARoundTripThroughUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  EXPECT_EQ(AnsiToUtf8(" meldinger p\xE5 server \x80"), " meldinger p\xC3\xA5 server \xE2\x82\xAC");
}

TEST(Cp1252, CharactersOutsideThePageHaveNoByte) {
  uint8_t byte = 0x55;
  // UnicodeToCp1252 has to return false for each of these. What it leaves in byte afterwards is
  // not checked.
  for (char32_t ch : {U'\u0100', U'\u4E2D', U'\u0080', U'\u2023', U'\U0001F600'}) {
    EXPECT_FALSE(UnicodeToCp1252(ch, byte)) << static_cast<uint32_t>(ch);
  }
}

// Rejected UTF-8 gives one replacement per byte: an overlong form gives two '?', a surrogate
// three, a value past the limit four. A well-formed character that the page lacks gives a single
// '?' however many bytes it takes.
TEST(Utf8ToAnsi, ReplacesWhatWindows1252CannotShowAndMalformedBytes) {
  struct {
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA5\xC3\x86", "\xE5\xC6"},
      {"\xE2\x82\xAC\xE2\x80\x9C", "\x80\x93"},
      {"\xE4\xB8\xAD", "?"},        // a character the page lacks
      {"\xF0\x9F\x98\x80!", "?!"},  // four-byte character
      {"\xC3", "?"},                // cut short
      {"\xC3"
       "A",
       "?A"},                        // lead without its continuation
      {"\xC0\xAF", "??"},            // overlong
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\x80x", "?x"},               // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.utf8;
  // The second argument replaces the default '?' as the replacement character.
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD", '#'), "#");
}

// The inner braces end the first scope before the second begins, so the page goes back to its old
// value before 932 is set.
TEST(LeadBytes, FollowTheChosenCodePage) {
  {
    CodePageScope scope(1252);
    EXPECT_FALSE(CodePageHasLeadBytes());
    for (int b = 0; b < 256; ++b) EXPECT_FALSE(IsLeadByte(static_cast<uint8_t>(b))) << b;
  }
  CodePageScope scope(932);
  EXPECT_TRUE(CodePageHasLeadBytes());
  for (int b : {0x81, 0x82, 0x9F, 0xE0, 0xEF, 0xFC}) EXPECT_TRUE(IsLeadByte(static_cast<uint8_t>(b))) << b;
  for (int b : {0x00, 0x41, 0x7F, 0x80, 0xA0, 0xB1, 0xDF, 0xFD, 0xFF})
    EXPECT_FALSE(IsLeadByte(static_cast<uint8_t>(b))) << b;
}

TEST(CompareText, IgnoresCaseOfAsciiAndWindows1252Letters) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Subject", "SUBJECT", 0},
      {"content-TYPE", "Content-Type", 0},
      {"\xE6r\xF8 \xE5", "\xC6R\xD8 \xC5", 0},  // ae, o-slash, a-ring
      {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F", 0},
      {"abc", "ABD", -1},
      {"ab", "AB ", -1},
      {"", "", 0},
      {"b", "A", 1},
  };
  // Only the sign of CompareText is compared, since its size is not fixed. Swapping the arguments
  // must flip the sign, and SameText must agree with a zero result.
  for (const auto& c : cases) {
    int r = CompareText(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    int reverse = CompareText(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " / " << c.a;
    EXPECT_EQ(SameText(c.a, c.b), c.sign == 0);
  }
  // Signs are not letters, and sharp s has no capital in the page.
  EXPECT_FALSE(SameText("\xF7", "\xD7"));
  EXPECT_FALSE(SameText("\xDF", "\xFF"));
  EXPECT_FALSE(SameText("\xDF", "SS"));
}

}  // namespace
