/*
 * Tests how header text becomes message fields. ParsePriority turns a priority value into a level,
 * and SplitCommaList breaks a comma list into trimmed items. ApplyHeadersTest fills a TIdMessage's
 * raw header list, runs ApplyHeaders and then checks each mapped field. The fixture sets the
 * process time zone through TimeZoneScope, so parsed dates move by a known offset. Single tests
 * open a further scope, or swap the time zone query, to see other offsets and a failing query.
 * Each case loop streams its input into the failure message so a failing row can be found.
 */
#include "message/header_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/internet_date.h"
#include "platform/locale/time_zone.h"
#include "tests/support/time_zone_scope.h"

namespace {

// Keywords match without regard to case, and both "urgent" and "non-urgent" give high. Blank text
// gives normal. A number gives its value minus one, wrapped into a byte, as the literal rows show:
// "0" gives 255, "6" gives 5 and "257" gives 0. A sign, "$" or "0x" prefix is accepted. Trailing
// text after the number ("1x"), a value too large to read, or a leading tab all give normal, while
// plain spaces around the number are skipped.
TEST(ParsePriority, KeywordsNumbersAndWrapAround) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"urgent", mpHigh},
      {"URGENT", mpHigh},
      {"non-urgent", mpHigh},
      {"non-priority", mpLow},
      {"Non-Priority", mpLow},
      {"normal", mpNormal},
      {"", mpNormal},
      {"   ", mpNormal},
      {"1", mpHighest},
      {"1 (Highest)", mpHighest},
      {" 2 ", mpHigh},
      {"3", mpNormal},
      {"4 (Low)", mpLow},
      {"5", mpLowest},
      {"0", 255},
      {"6", 5},
      {"9", 8},
      {"-1", 254},
      {"257", 0},
      {"+2", mpHigh},
      {"$4", mpLow},
      {"0x5", mpLowest},
      {"0X5", mpLowest},
      {"x2", mpHigh},
      {"1x", mpNormal},
      {"99999999999", mpNormal},
      {"-2147483648", 255},
      {"2147483647", 254},
      {"\t5\t(Lowest)", mpNormal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(ParsePriority(c.text)), c.expected) << "«" << c.text << "»";
}

// Items are trimmed of spaces and control bytes below space but keep high bytes, and empty items
// are dropped. A comma inside the first quoted run stays in its item. Once that quote closes,
// later quotes no longer protect commas ("\"a\" \"b,c\"" splits at the inner comma). An unclosed
// quote keeps the rest of the text as one item.
TEST(SplitCommaList, TrimsSkipsEmptiesAndKeepsTheFirstQuotedComma) {
  const struct {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"alpha, beta,,gamma ", {"alpha", "beta", "gamma"}},
      {"\"x,y\", z", {"\"x,y\"", "z"}},
      {"\"a\" \"b,c\"", {"\"a\" \"b", "c\""}},
      {"\"a\"\"b\"\",c", {"\"a\"\"b\"\"", "c"}},
      {"\"open, never closed", {"\"open, never closed"}},
      {"", {}},
      {",,, ,", {}},
      {"single", {"single"}},
      {"\x01"
       "a\x1F,\xA0"
       "b",
       {"a",
        "\xA0"
        "b"}},
  };
  TStringList list;
  for (const auto& c : cases) {
    // The leftover "stale" entry checks that SplitCommaList empties the list before filling it;
    // without that, every row would start with it.
    list.Add("stale");
    SplitCommaList(list, c.text);
    EXPECT_EQ(list.Lines(), c.items) << c.text;
  }
}

// Every mapping runs under a known zone, UTC unless a test chooses another.
class ApplyHeadersTest : public ::testing::Test {
 protected:
  // Lines are appended to whatever raw headers the message already holds, so loops call
  // ClearMessage first to start each case from an empty block.
  void Apply(const std::vector<std::string>& lines) {
    for (const auto& line : lines) m.RawHeaders().Add(line);
    m.ApplyHeaders();
  }
  // The date and time parts are encoded separately and summed. A failed encode is reported and
  // leaves that part at zero.
  static TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    TDateTime date = 0, time = 0;
    EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
    EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
    return date + time;
  }

  // Built before every test body, so ApplyHeaders sees a zero local offset and dates come out at
  // their written UTC value.
  TimeZoneScope utc_{"UTC"};
  TIdMessage m;
};

// The header name matches without regard to case, and encoded words are decoded, including after
// plain text. A folded line joins with its leading space kept ("Re:" + " BUG REPORT: x"), while
// two folded encoded words join with no gap. Trailing space survives, the first of two Subject
// headers wins, and a blank before the colon means the header is not recognised at all.
TEST_F(ApplyHeadersTest, SubjectFromRealisticBlocks) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::string subject;
  } cases[] = {
      {"plain",
       {"Date: Mon, 05 Jan 2004 10:20:30 +0100", "Subject: BUG REPORT: crash on start"},
       "BUG REPORT: crash on start"},
      {"lower-case name", {"subject: BUG REPORT: x"}, "BUG REPORT: x"},
      {"encoded word", {"Subject: =?ISO-8859-1?Q?BUG_REPORT:_x?="}, "BUG REPORT: x"},
      {"marker before an encoded word",
       {"Subject: BUG REPORT: =?ISO-8859-1?Q?Fehler?="},
       "BUG REPORT: Fehler"},
      {"encoded with umlaut",
       {"Subject: BUG REPORT: =?ISO-8859-1?Q?Fehler_in_=DCbersicht?="},
       "BUG REPORT: Fehler in \xDC"
       "bersicht"},
      {"UTF-8 encoded", {"Subject: =?UTF-8?Q?BUG_REPORT:_crash?="}, "BUG REPORT: crash"},
      {"folded", {"Subject: Re:", " BUG REPORT: x"}, "Re: BUG REPORT: x"},
      {"folded encoded words", {"Subject: =?ISO-8859-1?B?QUJD?=", "  =?ISO-8859-1?B?REVG?="}, "ABCDEF"},
      {"trailing space kept", {"Subject: BUG REPORT: "}, "BUG REPORT: "},
      {"absent", {"From: box1"}, ""},
      {"first of two", {"Subject: first", "Subject: second"}, "first"},
      {"blank before colon", {"Subject : BUG REPORT: x"}, ""},
  };
  for (const auto& c : cases) {
    // Without the clear, raw headers would pile up across cases and the first case's Subject would
    // win every later check.
    m.ClearMessage();
    Apply(c.lines);
    EXPECT_EQ(m.Subject, c.subject) << c.what;
  }
}

// Fields set before the call show which ones ApplyHeaders leaves alone. Subject, From and To names
// are decoded, but Organization and the Reply-To name keep their encoded text. A Cc comment
// "(Ann)" becomes the name, and the folded Content-Type joins into one value.
// Disposition-Notification-To beats Return-Receipt-To, and X-Priority is ignored because Priority
// is not empty.
TEST_F(ApplyHeadersTest, FillsEveryMappedFieldFromOneBlock) {
  m.CharSet = "kept";
  m.BccList().Add()->SetText("bcc");
  m.NoDecode = true;
  Apply({
      "Received: from mx.example.org by pop.example.org;",
      "\tMon, 05 Jan 2004 10:20:31 +0100",
      "Content-Type: text/plain;",
      " charset=\"iso-8859-1\"",
      "Content-Transfer-Encoding: quoted-printable",
      "Subject: =?ISO-8859-1?Q?J=F6rg?= says hi",
      "From: =?ISO-8859-1?Q?J=F6rg?= <box1>",
      "Message-Id: <1234@example.org>",
      "Newsgroups: alpha, beta,,gamma ",
      "To: \"Doe, John\" <box2>, =?ISO-8859-1?Q?J=F6rg?= <box3>",
      "Cc: box4 (Ann),",
      "  box5",
      "Organization: =?ISO-8859-1?Q?kept?=",
      "Disposition-Notification-To: Bob <box6>",
      "Return-Receipt-To: other <box7>",
      "References: <a@b> <c@d>",
      "Reply-To: =?ISO-8859-1?Q?J=F6rg?= <box8>",
      "Date: Mon, 05 Jan 2004 10:20:30 +0100",
      "Sender: box9",
      "Priority: normal",
      "X-Priority: 1",
  });
  EXPECT_EQ(m.ContentType, "text/plain; charset=\"iso-8859-1\"");
  EXPECT_EQ(m.ContentTransferEncoding, "quoted-printable");
  EXPECT_EQ(m.Subject, "J\xF6rg says hi");
  EXPECT_EQ(m.From().Name, "J\xF6rg");
  EXPECT_EQ(m.From().Address, "box1");
  EXPECT_EQ(m.MessageId, "<1234@example.org>");
  EXPECT_EQ(m.NewsGroups().Lines(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  ASSERT_EQ(m.Recipients().Count(), 2);
  EXPECT_EQ(m.Recipients().Items(0)->Name, "Doe, John");
  EXPECT_EQ(m.Recipients().Items(1)->Text(), "J\xF6rg <box3>");
  ASSERT_EQ(m.CCList().Count(), 2);
  EXPECT_EQ(m.CCList().Items(0)->Text(), "Ann <box4>");
  EXPECT_EQ(m.CCList().Items(1)->Address, "box5");
  EXPECT_EQ(m.Organization, "=?ISO-8859-1?Q?kept?=");
  EXPECT_EQ(m.ReceiptRecipient().Text(), "Bob <box6>");
  EXPECT_EQ(m.References, "<a@b> <c@d>");
  ASSERT_EQ(m.ReplyTo().Count(), 1);
  EXPECT_EQ(m.ReplyTo().Items(0)->Name, "=?ISO-8859-1?Q?J=F6rg?=");
  // Under UTC the date moves only by its own zone: 10:20:30 +0100 becomes 09:20:30.
  EXPECT_DOUBLE_EQ(m.Date, At(2004, 1, 5, 9, 20, 30));
  EXPECT_FALSE(m.UseNowForDate());
  EXPECT_EQ(m.Sender().Address, "box9");
  EXPECT_EQ(m.Priority, mpNormal);
  // Fields the mapping never touches.
  EXPECT_EQ(m.CharSet, "kept");
  EXPECT_EQ(m.BccList().Count(), 1);
  EXPECT_TRUE(m.NoDecode);
}

// The second header (X-Priority, Return-Receipt-To) decides only when the first is absent, empty
// or cannot be read as an address; an empty "Priority:" lets X-Priority give lowest. X-Priority
// keeps the byte wrap, so "0" gives 255.
TEST_F(ApplyHeadersTest, FallbackHeadersDecideOnlyWhenTheFirstIsEmpty) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    int priority;
    const char* receipt;
  } cases[] = {
      {"neither", {}, mpNormal, ""},
      {"X-Priority alone", {"X-Priority: 1 (Highest)", "Return-Receipt-To: box2"}, mpHighest, "box2"},
      {"empty Priority lets X-Priority decide", {"Priority:", "X-Priority: 5"}, mpLowest, ""},
      {"Priority wins",
       {"Priority: urgent", "X-Priority: 5", "Disposition-Notification-To: box1", "Return-Receipt-To: box2"},
       mpHigh,
       "box1"},
      {"X-Priority 0 wraps", {"X-Priority: 0"}, 255, ""},
      {"unreadable receipt falls back",
       {"Disposition-Notification-To: Bob box1>", "Return-Receipt-To: box2"},
       mpNormal,
       "box2"},
  };
  for (const auto& c : cases) {
    m.ClearMessage();
    Apply(c.lines);
    EXPECT_EQ(static_cast<int>(m.Priority), c.priority) << c.what;
    EXPECT_EQ(m.ReceiptRecipient().Text(), c.receipt) << c.what;
  }
}

// A second Apply appends: the first block's three lines occupy indices 0 to 2, so the second block
// starts at 3, for 7 in all. Fields named in both blocks keep the first value, while To, found
// only in the second block, is taken from it.
TEST_F(ApplyHeadersTest, SecondBlockWithoutClearIsAppendedAndFirstValuesWin) {
  Apply({"Subject: first", "From: box1", "Date: Mon, 05 Jan 2004 10:20:30 +0000"});
  Apply({"Subject: second", "From: box2", "To: box3", "Date: Tue, 06 Jan 2004 10:20:30 +0000"});
  EXPECT_EQ(m.RawHeaders().Count(), 7);
  EXPECT_EQ(m.RawHeaders()[3], "Subject: second");
  EXPECT_EQ(m.Subject, "first");
  EXPECT_EQ(m.From().Address, "box1");
  EXPECT_DOUBLE_EQ(m.Date, At(2004, 1, 5, 10, 20, 30));
  ASSERT_EQ(m.Recipients().Count(), 1);
  EXPECT_EQ(m.Recipients().Items(0)->Address, "box3");

  // The next lines show that ClearMessage empties raw headers and Subject but leaves a mapped
  // Message-Id in place.
  m.ClearMessage();
  EXPECT_EQ(m.RawHeaders().Count(), 0);
  EXPECT_EQ(m.MessageId, "");
  Apply({"Subject: third", "Message-Id: <x@y>"});
  m.ClearMessage();
  EXPECT_EQ(m.Subject, "");
  EXPECT_EQ(m.MessageId, "<x@y>");
}

// Date equals the written UTC time plus the local offset of the moment handed to TimeZoneScope,
// not the offset in force at the message's date. For Oslo in summer, 10:20:30 +0100 gives 09:20:30
// + 2h = 11:20:30. With no header, Date is 0 plus that offset, so UseNowForDate stays true only
// where the offset is zero; New York in winter gives -5/24.
TEST_F(ApplyHeadersTest, DateIsShiftedByTodaysLocalOffsetAndAbsentDateIsNotZero) {
  const struct {
    const char* zone;
    int64_t today;
    const char* date;  // nullptr for an absent header
    TDateTime writtenUtc;
    TDateTime offset;
  } cases[] = {
      {"UTC", kWinter2024, nullptr, 0, 0},
      {"Europe/Oslo", kWinter2024, nullptr, 0, 1.0 / 24},
      {"Europe/Oslo", kSummer2024, nullptr, 0, 2.0 / 24},
      {"America/New_York", kWinter2024, nullptr, 0, -5.0 / 24},
      {"Europe/Oslo", kWinter2024, "Mon, 05 Jan 2004 10:20:30 +0100", At(2004, 1, 5, 9, 20, 30), 1.0 / 24},
      {"Europe/Oslo", kSummer2024, "Mon, 05 Jan 2004 10:20:30 +0100", At(2004, 1, 5, 9, 20, 30), 2.0 / 24},
      {"America/New_York", kSummer2024, "Mon, 05 Jan 2004 10:20:30 GMT", At(2004, 1, 5, 10, 20, 30),
       -4.0 / 24},
      {"UTC", kSummer2024, "5 Jan 04 10:20 -0500", At(2004, 1, 5, 15, 20, 0), 0},
  };
  for (const auto& c : cases) {
    // This scope overrides the fixture's UTC until the end of each iteration.
    TimeZoneScope zone(c.zone, c.today);
    m.ClearMessage();
    if (c.date != nullptr) m.RawHeaders().Add(std::string("Date: ") + c.date);
    m.ApplyHeaders();
    std::string what = std::string(c.zone) + " " + (c.date ? c.date : "(absent)");
    EXPECT_NEAR(m.Date, c.writtenUtc + c.offset, 1e-9) << what;
    EXPECT_EQ(m.UseNowForDate(), c.date == nullptr && c.offset == 0) << what;
  }
}

// Reports failure for every query, so any date conversion raises.
TTimeZoneState FailingQuery(TTimeZoneInformation&) {
  return tzsFailed;
}

// The mapping runs field by field, and the date step raises, so fields mapped before it (Subject,
// Reply-To) hold their values. Those mapped after it (Sender, Priority) keep the defaults
// ClearMessage left.
TEST_F(ApplyHeadersTest, FailedTimeZoneQueryStopsTheMappingAtTheDate) {
  TTimeZoneQuery previous = SetTimeZoneQuery(FailingQuery);
  bool raised = false;
  try {
    Apply({"Subject: s", "Reply-To: box1", "Sender: box2", "Priority: 1",
           "Date: Mon, 05 Jan 2004 10:20:30 GMT"});
  } catch (const EIdFailedToRetreiveTimeZoneInfo& e) {
    raised = true;
    EXPECT_EQ(e.Message(), "Failed attempting to retrieve time zone information.");
  }
  // Restored before the checks so that later tests query the real zone again.
  SetTimeZoneQuery(previous);
  EXPECT_TRUE(raised);
  // Steps before the date hold their new values, those after it their cleared ones.
  EXPECT_EQ(m.Subject, "s");
  EXPECT_EQ(m.ReplyTo().Count(), 1);
  EXPECT_EQ(m.Date, 0.0);
  EXPECT_EQ(m.Sender().Text(), "");
  EXPECT_EQ(m.Priority, mpNormal);
}

}  // namespace
