/*
 * Tests TIdHeaderList, which keeps header lines exactly as added. A line that starts with a space
 * or tab continues the header above it, up to an empty line or the next header. ValueOf and
 * ValueOfLine join a header with its continuation lines. NameOfLine and IndexOfHeader look up
 * names without regard to case. SetHeader replaces, removes or adds a header, folding long values
 * into continuation lines of at most 78 characters.
 */
#include "message/header_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each string becomes one entry exactly as written, so continuation lines and empty lines stay
// separate entries that the list itself must interpret.
TIdHeaderList MakeList(const std::vector<std::string>& lines) {
  TIdHeaderList list;
  for (const auto& line : lines) list.Add(line);
  return list;
}

struct ValueCase {
  const char* what;
  std::vector<std::string> lines;
  const char* name;
  const char* expected;
};

// The name is everything before the first colon, blanks included, so "Subject " never matches
// "Subject". Leading blanks of the value go and trailing ones stay; byte 0xA0 is not treated as a
// blank. A continuation line loses its leading blanks and joins with one space, unless the value
// so far already ends in a space or tab. So "BUG " followed by " REPORT: 12" gives "BUG REPORT:
// 12".
TEST(HeaderListValueOf, JoinsFoldsIgnoresCaseAndKeepsTrailingBlanks) {
  const ValueCase cases[] = {
      {"exact name", {"Subject: Hello"}, "Subject", "Hello"},
      {"lower-case query", {"Subject: Hello"}, "subject", "Hello"},
      {"upper-case query", {"Subject: Hello"}, "SUBJECT", "Hello"},
      {"lower-case line", {"subject: Hello"}, "Subject", "Hello"},
      {"no space after colon", {"Subject:Hello"}, "Subject", "Hello"},
      {"blank before the colon is part of the name", {"Subject : Hello"}, "Subject", ""},
      {"the blank name matches its own query", {"Subject : Hello"}, "Subject ", "Hello"},
      {"trailing blanks kept", {"Subject: Hello  "}, "Subject", "Hello  "},
      {"only the first colon separates", {"Subject: Re: hello"}, "Subject", "Re: hello"},
      {"tab continuation", {"Subject: BUG", "\tREPORT: 12"}, "Subject", "BUG REPORT: 12"},
      {"value ending in a space gets no second one",
       {"Subject: BUG ", " REPORT: 12"},
       "Subject",
       "BUG REPORT: 12"},
      {"value ending in a tab gets no space",
       {"Subject: BUG\t", " REPORT: 12"},
       "Subject",
       "BUG\tREPORT: 12"},
      {"empty value then continuation", {"Subject:", "   BUG REPORT: 12"}, "Subject", "BUG REPORT: 12"},
      {"continuation after comma", {"Keywords: alpha,", "  beta"}, "Keywords", "alpha, beta"},
      {"several continuations", {"Subject: a", " b", "\t c", "  d "}, "Subject", "a b c d "},
      {"empty line ends the value", {"Subject: a", "", " b"}, "Subject", "a"},
      {"next header ends the value", {"Subject: a", "X-Other: b"}, "Subject", "a"},
      {"first of two wins", {"Subject: first", "Subject: second"}, "Subject", "first"},
      {"later header found past others", {"From: x", " folded", "Subject: s"}, "Subject", "s"},
      {"absent header", {"From: x"}, "Subject", ""},
      {"empty list", {}, "Subject", ""},
      {"line without colon never matches a name", {"Subject Hello"}, "Subject", ""},
      {"continuation lines are not headers", {"X: a", " Subject: no"}, "Subject", ""},
      {"leading blanks of the value removed, high bytes kept", {"Subject: \t\xA0x"}, "Subject", "\xA0x"},
      {"Windows-1252 letters compare without case", {"\xC6RGER: yes"}, "\xE6rger", "yes"},
  };
  for (const auto& c : cases) {
    TIdHeaderList list = MakeList(c.lines);
    EXPECT_EQ(list.ValueOf(c.name), c.expected) << c.what;
  }
}

// A line with no colon, a line that starts with one and a continuation line all have the empty
// name. IndexOfHeader skips continuation lines and takes the first match in any case, so "TO"
// finds index 3. ValueOfLine joins continuation lines as ValueOf does and returns "" for -1.
TEST(HeaderListLookup, NamesIndexesAndValueOfLine) {
  TIdHeaderList list = MakeList({"Subject : x", "no colon", ":bare", "To: a", " b", "to: second"});
  EXPECT_EQ(list.NameOfLine(0), "Subject ");
  EXPECT_EQ(list.NameOfLine(1), "");
  EXPECT_EQ(list.NameOfLine(2), "");
  EXPECT_EQ(list.NameOfLine(4), "");
  EXPECT_EQ(list.IndexOfHeader("TO"), 3);
  EXPECT_EQ(list.IndexOfHeader("Subject"), -1);
  EXPECT_EQ(list.IndexOfHeader("Cc"), -1);
  EXPECT_EQ(list.ValueOfLine(3), "a b");
  EXPECT_EQ(list.ValueOfLine(5), "second");
  EXPECT_EQ(list.ValueOfLine(2), "bare");
  EXPECT_EQ(list.ValueOfLine(-1), "");
}

// Since lines without a name match "", IndexOfHeader("") finds the first plain, empty, colon-first
// or continuation line, and ValueOf("") reads it. SetHeader("", ...) rewrites that line as ": b",
// and an empty value then removes it.
TEST(HeaderListLookup, TheEmptyNameIsTheNameOfLinesWithoutAColon) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    int index;
    const char* value;
  } cases[] = {
      {"a line without a colon", {"a"}, 0, "a"},
      {"the first of several", {"X: 1", "plain", "other"}, 1, "plain"},
      {"an empty line", {"X: 1", ""}, 1, ""},
      {"a line beginning with a colon", {"X: 1", ":bare"}, 1, "bare"},
      {"continuation lines have it too", {"X: 1", " folded"}, 1, "folded"},
      {"no such line", {"X: 1", "Y: 2"}, -1, ""},
  };
  for (const auto& c : cases) {
    TIdHeaderList list = MakeList(c.lines);
    EXPECT_EQ(list.IndexOfHeader(""), c.index) << c.what;
    EXPECT_EQ(list.ValueOf(""), c.value) << c.what;
  }

  TIdHeaderList list = MakeList({"X: 1", "a", "Y: 2"});
  list.SetHeader("", "b");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"X: 1", ": b", "Y: 2"}));
  list.SetHeader("", "");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"X: 1", "Y: 2"}));
}

struct SetCase {
  const char* what;
  std::vector<std::string> before;
  const char* name;
  std::string value;
  std::vector<std::string> after;
};

// SetHeader writes over the first match in place, using the name as given in the call, so
// "subject: old" becomes "Subject: new", and it drops that header's continuation lines up to the
// first empty line. An empty value removes the header, or changes nothing if it is absent.
// Trailing blanks are not stored.
TEST(HeaderListSetHeader, ReplacesAddsAndRemovesWithContinuationLines) {
  const SetCase cases[] = {
      {"add to empty list", {}, "Subject", "Hi", {"Subject: Hi"}},
      {"replace keeps position, drops continuations",
       {"From: a", "subject: old", " folded", "\tmore", "To: b"},
       "Subject",
       "new",
       {"From: a", "Subject: new", "To: b"}},
      {"empty value removes line and continuations",
       {"From: a", "Subject: old", " folded", "To: b"},
       "Subject",
       "",
       {"From: a", "To: b"}},
      {"empty value on absent header changes nothing", {"From: a", " x"}, "Subject", "", {"From: a", " x"}},
      {"continuations stop at an empty line",
       {"Subject: old", "", " kept"},
       "Subject",
       "new",
       {"Subject: new", "", " kept"}},
      {"trailing blanks of the value are not stored", {}, "Subject", "Hi  ", {"Subject: Hi"}},
  };
  for (const auto& c : cases) {
    TIdHeaderList list = MakeList(c.before);
    list.SetHeader(c.name, c.value);
    EXPECT_EQ(list.Lines(), c.after) << c.what;
  }
}

TEST(HeaderListSetHeader, FoldsAt78CharactersAndReadsBack) {
  std::string words;
  // Builds "word0 word1 ... word39": word0 has no leading space, and each later word is appended
  // after one.
  for (int i = 0; i < 40; ++i) words += (i ? " word" : "word") + std::to_string(i);
  TIdHeaderList list;
  list.Add("X-First: 1");
  list.SetHeader("Subject", words);
  ASSERT_GT(list.Count(), 3);
  EXPECT_EQ(list[0], "X-First: 1");
  // rfind with start position 0 can match only at index 0, so this checks that the line starts
  // with the text.
  EXPECT_EQ(list[1].rfind("Subject: word0 word1", 0), 0u);
  for (int i = 1; i < list.Count(); ++i) {
    EXPECT_LE(list[i].size(), 78u) << list[i];
    EXPECT_NE(list[i].back(), ' ') << list[i];
    if (i > 1) {
      EXPECT_EQ(list[i][0], ' ') << list[i];
    }
  }
  // Each line is filled: the next word would not have fitted on it.
  for (int i = 1; i + 1 < list.Count(); ++i) {
    // The next word runs from index 1, past the leading space, to the next space. If the next line
    // has no other space, find gives npos, and substr then clamps to the end of the line.
    std::string nextWord = list[i + 1].substr(1, list[i + 1].find(' ', 1) - 1);
    EXPECT_GT(list[i].size() + 1 + nextWord.size(), 78u) << list[i];
  }
  // Joining the continuation lines with single spaces must give back the original text exactly, so
  // folding may only split at spaces it then drops.
  EXPECT_EQ(list.ValueOf("Subject"), words);

  // Writing again leaves exactly one header with its own continuation lines.
  list.SetHeader("Subject", "short");
  // The second SetHeader must remove every continuation line written by the first, not only the
  // header line.
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"X-First: 1", "Subject: short"}));
}

// A break happens only at a space or tab outside double quotes. The quoted stretch is 103
// characters, longer than the limit, yet kept whole, and a long token gets a line of its own. "X:
// " plus 74 letters is 77 characters, so the next piece cannot fit. The rows expect control bytes
// and a line end after a break to be dropped, and a tab break to start its continuation line with
// a space.
TEST(HeaderListSetHeader, NeverBreaksInsideQuotesOrWithoutABlank) {
  const std::string quoted = "\"" + std::string(50, 'q') + " " + std::string(50, 'r') + "\"";
  const std::string longToken(120, 't');
  struct {
    const char* what;
    const char* name;
    std::string value;
    std::vector<std::string> lines;
  } cases[] = {
      {"quoted stretch stays whole", "Subject", "a " + quoted + " b", {"Subject: a", " " + quoted, " b"}},
      {"a long token stays longer", "Subject", longToken + " end", {"Subject:", " " + longToken, " end"}},
      {"a long token at the end", "Subject", "start " + longToken, {"Subject: start", " " + longToken}},
      {"control bytes after the last break",
       "X",
       std::string(74, 'a') + " \x01",
       {"X: " + std::string(74, 'a')}},
      {"a line end after the last break",
       "X",
       std::string(74, 'a') + " \r\n",
       {"X: " + std::string(74, 'a')}},
      {"control bytes between long words",
       "X",
       std::string(74, 'a') + " \x01\x02 bbb",
       {"X: " + std::string(74, 'a'), " bbb"}},
      {"tabs are break points too",
       "Subject",
       std::string(65, 'x') + "\tmore",
       {"Subject: " + std::string(65, 'x'), " more"}},
  };
  for (const auto& c : cases) {
    TIdHeaderList list;
    list.SetHeader(c.name, c.value);
    EXPECT_EQ(list.Lines(), c.lines) << c.what;
  }
}

}  // namespace
