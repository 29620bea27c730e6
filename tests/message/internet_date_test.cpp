/*
 * Tests the internet date reader. ParseInternetDate reads day, month, year and time as written and
 * cuts them from the string, and ParseZoneOffset reads a numeric zone from the rest.
 * InternetDateToLocal combines both with LocalUtcOffset. One table, kDates, drives both the parse
 * test and the parameterized conversion test, which expects the written time plus the local offset
 * minus the zone. LocalUtcOffset uses a replaceable time zone query that tests swap with
 * SetTimeZoneQuery and then restore. IndexOfText, used to look up day and month names, is checked
 * last.
 */
#include "message/internet_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/locale/time_zone.h"
#include "tests/support/time_zone_scope.h"

namespace {

// One day is 86400000 ms. Rounding to whole milliseconds keeps float error from sums of date and
// time out of equality checks.
int64_t Ms(TDateTime t) {
  return std::llround(t * 86400000.0);
}

TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
  EXPECT_TRUE(TryEncodeTime(h, mi, s, 0, time));
  return date + time;
}

struct DateCase {
  const char* value;
  TDateTime written;  // the date-time as written; 0 when it cannot be read
  int zoneMinutes;    // the zone read from what the parse left
  const char* rest;   // what ParseInternetDate leaves of the value
};

// Two-digit years below 80 map to 20xx and 80 to 99 map to 19xx. Three digits stay as written, and
// a missing year gives 1900. Day fields wrap at 16 bits, so 65541 reads as 5. An unreadable row
// has written 0, yet its zone can still be read from the rest, as in "Mon,5 Jan" with 60. A zone
// written with a colon reads as 0.
const DateCase kDates[] = {
    {"Mon, 05 Jan 2004 10:20:30 +0100", At(2004, 1, 5, 10, 20, 30), 60, "+0100"},
    {"5 Jan 2004 10:20:30 +0100", At(2004, 1, 5, 10, 20, 30), 60, "+0100"},
    {"Monday, 5 Jan 2004 10:20:30 +0100", At(2004, 1, 5, 10, 20, 30), 60, "+0100"},
    {"Tue, 5 Jan 2004 10:20:30 +0100", At(2004, 1, 5, 10, 20, 30), 60, "+0100"},
    {"  sun, 5 jan 2004 10:20:30 +0100 (CET)\r\n", At(2004, 1, 5, 10, 20, 30), 60, "+0100 (CET)"},
    {"5 jan 2004 10:20 GMT", At(2004, 1, 5, 10, 20), 0, "GMT"},
    {"5 Jan 2004 10:20:30 -0500", At(2004, 1, 5, 10, 20, 30), -300, "-0500"},
    {"5 Jan 2004 10:20:30 -0500 (EST)", At(2004, 1, 5, 10, 20, 30), -300, "-0500 (EST)"},
    {"5 Jan 2004 10:20:30 +0530", At(2004, 1, 5, 10, 20, 30), 330, "+0530"},
    {"5 Jan 2004 10:20:30 +01:00", At(2004, 1, 5, 10, 20, 30), 0, "+01:00"},
    {"5 Jan 2004 10:20:30:40 +0100", At(2004, 1, 5, 10, 20), 60, "+0100"},
    {"5 Jan 2004", At(2004, 1, 5), 0, ""},
    {"5 Jan 2004 -0500", At(2004, 1, 5), -300, "-0500"},
    // A zone written with a colon is read as the time of day.
    {"5 Jan 2004 +01:00", At(2004, 1, 5, 1), 0, ""},
    {"0x1F Jan 2004 00:00:01 +0000", At(2004, 1, 31, 0, 0, 1), 0, "+0000"},
    // Two-digit years.
    {"5 Jan 04", At(2004, 1, 5), 0, ""},
    {"5 Jan 79", At(2079, 1, 5), 0, ""},
    {"5 Jan 80", At(1980, 1, 5), 0, ""},
    {"5 Jan 99", At(1999, 1, 5), 0, ""},
    {"5 Jan 104", At(104, 1, 5), 0, ""},
    {"5 Jan", At(1900, 1, 5), 0, ""},
    // Calendar validity.
    {"29 Feb 2004 10:00:00 +0000", At(2004, 2, 29, 10), 0, "+0000"},
    {"29 Feb 2000", At(2000, 2, 29), 0, ""},
    {"31 Feb 2004 10:00:00 +0100", 0, 0, "10:00:00 +0100"},
    {"29 Feb 2003 10:00:00 +0100", 0, 0, "10:00:00 +0100"},
    {"29 Feb 1900", 0, 0, ""},
    {"-1 Jan 2004 10:00:00 +0100", 0, 0, "10:00:00 +0100"},
    {"65541 Jan 2004", At(2004, 1, 5), 0, ""},  // 16-bit fields wrap
    // Unreadable dates keep what was not yet cut.
    {"5 January 2004 10:20:30 +0100", 0, 0, "10:20:30 +0100"},
    {"Mon,  5 Jan 2004 10:20:30 +0100", 0, 0, "2004 10:20:30 +0100"},
    {"Mon,5 Jan 2004 10:20:30 +0100", 0, 60, "+0100"},
    {"5\tJan 2004 10:20:30 +0100", 0, 60, "+0100"},
    {"05.01.2004 10:20", 0, 0, ""},
    // Invalid times lose the date as well; the zone may already be reached.
    {"5 Jan 2004 23:59:60 +0000", 0, 0, "+0000"},
    {"5 Jan 2004 25:00:00 +0100", 0, 60, "+0100"},
    {"5 Jan 2004 10:60:00 -0200", 0, -120, "-0200"},
    {"", 0, 0, ""},
    {" \t\r\n", 0, 0, ""},
};

// Both the value and the text left in the string are checked, since callers read the zone from
// that remainder.
TEST(ParseInternetDate, ReadsTheDateAsWrittenAndLeavesTheRest) {
  for (const DateCase& c : kDates) {
    std::string value = c.value;
    EXPECT_EQ(Ms(ParseInternetDate(value)), Ms(c.written)) << c.value;
    EXPECT_EQ(value, c.rest) << c.value;
  }
}

// Only a sign followed by four digits is read, with hours below 24 and minutes below 60; "+2359"
// gives 23*60+59 = 1439. Leading spaces are skipped and trailing text is ignored. Anything else,
// including names like GMT, gives 0.
TEST(ParseZoneOffset, ReadsOnlyNumericZones) {
  struct {
    const char* text;
    int minutes;
  } cases[] = {
      {"+0100", 60}, {"-0500 (EST)", -300}, {"  +0530", 330}, {"-0130", -90}, {"+2359", 1439}, {"+0000", 0},
      {"+01", 0},    {"+1:00", 0},          {"+01:00", 0},    {"GMT", 0},     {"EST", 0},      {"Z", 0},
      {"", 0},       {"+2400", 0},          {"+0060", 0},     {"0100", 0},    {"+-100", 0},    {"+ab00", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Ms(ParseZoneOffset(c.text)), c.minutes * 60000LL) << c.text;
}

struct Scenario {
  const char* zone;
  int64_t moment;
  int offsetMinutes;
};

class InternetDateToLocalTest : public testing::TestWithParam<Scenario> {};

// For each row the expected value is the written time plus (local offset minus row zone) minutes.
// In Oslo in summer (120), the "+0100" row moves by 60: 10:20:30 becomes 11:20:30. Unreadable rows
// start from 0 but are still shifted.
TEST_P(InternetDateToLocalTest, ShiftsTheDateByItsZoneAndTheLocalOffset) {
  const Scenario& s = GetParam();
  TimeZoneScope scope(s.zone, s.moment);
  EXPECT_EQ(Ms(LocalUtcOffset()), s.offsetMinutes * 60000LL);
  for (const DateCase& c : kDates) {
    EXPECT_EQ(Ms(InternetDateToLocal(c.value)), Ms(c.written) + (s.offsetMinutes - c.zoneMinutes) * 60000LL)
        << c.value;
  }
}

// Fixed moments pin whether daylight time is in force, so each offset is known.
INSTANTIATE_TEST_SUITE_P(Zones, InternetDateToLocalTest,
                         testing::Values(Scenario{"UTC", kWinter2024, 0},
                                         Scenario{"Europe/Oslo", kWinter2024, 60},
                                         Scenario{"Europe/Oslo", kSummer2024, 120},
                                         Scenario{"America/New_York", kWinter2024, -300},
                                         Scenario{"America/New_York", kSummer2024, -240},
                                         Scenario{"Asia/Kolkata", kSummer2024, 330}));

// Without a moment the scope uses the real present, and the expected offset comes from
// localtime_r. A July date then shifts by today's offset, whatever the season.
TEST(InternetDateToLocal, UsesTheZoneInForceNow) {
  // The offset of today applies whatever the season of the message's date.
  for (const char* zone : {"UTC", "Europe/Oslo", "America/New_York"}) {
    TimeZoneScope scope(zone);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(Ms(LocalUtcOffset()), local.tm_gmtoff * 1000) << zone;
    EXPECT_EQ(Ms(InternetDateToLocal("Mon, 05 Jul 2004 10:20:30 +0100")),
              Ms(At(2004, 7, 5, 9, 20, 30)) + local.tm_gmtoff * 1000)
        << zone;
  }
}

TTimeZoneState Failing(TTimeZoneInformation&) {
  return tzsFailed;
}
// Returns a state outside the named ones, which the next test shows is treated like a failure.
TTimeZoneState OddState(TTimeZoneInformation& info) {
  info = {};
  return static_cast<TTimeZoneState>(7);
}
TTimeZoneState WestWithDaylight(TTimeZoneInformation& info) {
  info = {480, 0, -60};  // eight hours west, daylight time in force
  return tzsDaylight;
}
TTimeZoneState EastWithStandardBias(TTimeZoneInformation& info) {
  info = {-60, -30, -90};
  return tzsStandard;
}

// The offset is minus the sum of the first bias and the bias for the reported state: -(480 +
// (-60)) = -420 for daylight, and -(-60 + (-30)) = 90 for standard.
TEST(LocalUtcOffset, CombinesTheBiasesOfTheReportedState) {
  struct {
    TTimeZoneQuery query;
    int offsetMinutes;
  } cases[] = {{&WestWithDaylight, -420}, {&EastWithStandardBias, 90}};
  for (const auto& c : cases) {
    TTimeZoneQuery previous = SetTimeZoneQuery(c.query);
    EXPECT_EQ(Ms(LocalUtcOffset()), c.offsetMinutes * 60000LL);
    SetTimeZoneQuery(previous);
  }
}

// Empty and unreadable values raise too, so the zone query happens whatever the parse finds. The
// exception is also caught as EIdException.
TEST(LocalUtcOffset, AFailedQueryRaisesFromEveryDate) {
  for (TTimeZoneQuery query : {&Failing, &OddState}) {
    TTimeZoneQuery previous = SetTimeZoneQuery(query);
    for (const char* value : {"Mon, 05 Jan 2004 10:20:30 +0100", "", "garbage"}) {
      try {
        InternetDateToLocal(value);
        ADD_FAILURE() << "no exception for " << value;
      } catch (const EIdFailedToRetreiveTimeZoneInfo& e) {
        EXPECT_EQ(e.Message(), "Failed attempting to retrieve time zone information.");
      }
    }
    EXPECT_THROW(LocalUtcOffset(), EIdException);
    SetTimeZoneQuery(previous);
  }
}

// The first equal entry wins: "ALPHA" without case gives 0, not 2. The case-insensitive match also
// equates the non-ASCII entry at index 1 with its other-case spelling. Empty text or an empty list
// gives -1. MonthNames holds upper-case names, so "Dec" is not found when case counts.
TEST(IndexOfText, FindsTheFirstEqualEntry) {
  const std::string_view list[] = {"Alpha", "\xC6RE", "alpha", "Beta"};
  struct {
    const char* text;
    bool caseSensitive;
    int index;
  } cases[] = {
      {"Alpha", true, 0},   {"alpha", true, 2},   {"ALPHA", true, -1},  {"ALPHA", false, 0},
      {"\xE6re", false, 1}, {"\xE6re", true, -1}, {"Gamma", false, -1}, {"", false, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexOfText(c.text, list, c.caseSensitive), c.index) << c.text;
  EXPECT_EQ(IndexOfText("MON", DayNames, true), 1);
  EXPECT_EQ(IndexOfText("DEC", MonthNames, true), 11);
  EXPECT_EQ(IndexOfText("Dec", MonthNames, true), -1);
  EXPECT_EQ(IndexOfText("x", {}, false), -1);
}

}  // namespace
