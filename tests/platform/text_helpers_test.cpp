#include "platform/text/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/locale/code_page.h"

namespace {

struct CutCase {
  std::string text;
  std::string delimiter;
  bool deleteToken;
  std::string token;
  std::string rest;
};

TEST(CutToken, CutsAtTheFirstDelimiter) {
  const CutCase cases[] = {
      {"a b c", " ", true, "a", "b c"},
      {"a b c", " ", false, "a", "a b c"},
      {"abc", " ", true, "abc", ""},
      {"abc", " ", false, "abc", "abc"},
      {" b", " ", true, "", "b"},
      {"b ", " ", true, "b", ""},
      {"x\r\ny", "\r\n", true, "x", "y"},
      {"x\ry\r\nz", "\r\n", true, "x\ry", "z"},
      {"", " ", true, "", ""},
      {"10:20:30", ":", true, "10", "20:30"},
      {"127.0.0.1", ".", true, "127", "0.0.1"},
      {std::string("a\0b", 3), std::string("\0", 1), true, "a", "b"},
      {"a b", "", true, "a b", ""},  // an empty delimiter is never found
  };
  for (const CutCase& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(CutToken(text, c.delimiter, c.deleteToken), c.token) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(TextPosition, FindsTheFirstOccurrence) {
  struct {
    const char* needle;
    const char* text;
    int position;
  } cases[] = {
      {"", "abc", 0},
      {"b", "abcb", 2},
      {"cd", "abc", 0},
      {"abc", "abc", 1},
      {"abcd", "abc", 0},
      {"a", "", 0},
      {"BUG REPORT: ", "Re: BUG REPORT: x", 5},
      {"bug", "BUG", 0},  // byte for byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextPosition(c.needle, c.text), c.position) << c.needle << " in " << c.text;
}

// The search mode and code page are process settings: each test restores them.
class MultiByteTextTest : public testing::Test {
 protected:
  void SetUp() override {
    FOldPage = AnsiCodePage();
    FOldMode = TextSearchMode();
  }
  void TearDown() override {
    SetAnsiCodePage(FOldPage);
    SetTextSearchMode(FOldMode);
  }

 private:
  int FOldPage = 0;
  TTextSearchMode FOldMode = tsmSingleByte;
};

TEST_F(MultiByteTextTest, StartUpChoosesTheModeFromTheCodePage) {
  SetAnsiCodePage(1252);
  ChooseTextSearchMode();
  EXPECT_EQ(TextSearchMode(), tsmSingleByte);
  SetAnsiCodePage(932);
  ChooseTextSearchMode();
  EXPECT_EQ(TextSearchMode(), tsmMultiByte);
}

TEST_F(MultiByteTextTest, AMatchNeverBeginsOnATrailByte) {
  SetAnsiCodePage(932);
  // 0x82 0x61 is one Shift_JIS character whose trail byte is the letter "a";
  // 0x83 0x20 likewise hides a blank.
  struct {
    std::string needle;
    std::string text;
    int singleByte;
    int multiByte;
  } cases[] = {
      {"a", "\x82\x61", 2, 0},
      {"a", "\x82\x61\x61", 2, 3},
      {"\x61\x82", "\x82\x61\x82\x61", 2, 0},
      {"\x82\x61", "x\x82\x61", 2, 2},
      {" ", "\x83\x20 b", 2, 3},
      {"\x82", "x\x82", 2, 2},                 // a lead byte at the very end stands alone
      {"cd", std::string("ab\0cd", 5), 4, 0},  // multi-byte text ends at NUL
      {"b",
       "\x81\x81"
       "b",
       3, 3},  // a trail byte that is itself a lead value
  };
  for (const auto& c : cases) {
    SetTextSearchMode(tsmSingleByte);
    EXPECT_EQ(TextPosition(c.needle, c.text), c.singleByte) << c.needle;
    SetTextSearchMode(tsmMultiByte);
    EXPECT_EQ(TextPosition(c.needle, c.text), c.multiByte) << c.needle;
  }
}

TEST_F(MultiByteTextTest, CutTokenSkipsDelimitersInsideCharacters) {
  SetAnsiCodePage(932);
  SetTextSearchMode(tsmMultiByte);
  std::string text = "\x83\x20 b";
  EXPECT_EQ(CutToken(text, " "), "\x83\x20");
  EXPECT_EQ(text, "b");
  // The NUL delimiter is a plain byte search in either mode.
  std::string withNul("\x82\x61\0z", 4);
  EXPECT_EQ(CutToken(withNul, std::string("\0", 1)), "\x82\x61");
  EXPECT_EQ(withNul, "z");
}

}  // namespace
