/*
 * Tests TDateTime, a count of days since 1899-12-30 whose fraction is the time of day. The tests
 * cover encoding and decoding a date and a clock time, Now against the local clock in two time
 * zones, and the text DateTimeToStr gives in the C locales.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <optional>
#include <string>

#include "platform/locale/date_time.h"
#include "tests/support/env_scope.h"
#include "tests/support/time_zone_scope.h"

namespace {

struct DateCase {
  uint16_t year, month, day;
  std::optional<double> days;  // nullopt: not a valid date
};

// Day 0 is 1899-12-30, so 1899-12-31 is 1 and 1900-01-01 is 2; dates before then are negative.
// Year 1900 has no Feb 29 because of the century rule, while 2000 does. Years 0 and 10000 fall
// outside the accepted range.
TEST(EncodeDate, CountsDaysFromThe30thOfDecember1899) {
  const DateCase cases[] = {
      {1899, 12, 30, 0},           {1900, 1, 1, 2},
      {2004, 1, 5, 37991},         {2004, 2, 29, 38046},
      {2000, 2, 29, 36585},        {104, 1, 5, -655970},
      {1, 1, 1, -693593},          {9999, 12, 31, 2958465},
      {2003, 2, 29, std::nullopt}, {1900, 2, 29, std::nullopt},
      {2004, 2, 30, std::nullopt}, {2004, 4, 31, std::nullopt},
      {2004, 0, 1, std::nullopt},  {2004, 13, 1, std::nullopt},
      {2004, 1, 0, std::nullopt},  {0, 1, 1, std::nullopt},
      {10000, 1, 1, std::nullopt}, {65535, 1, 1, std::nullopt},
  };
  for (const DateCase& c : cases) {
    // Starting from a value no valid date gives means a success that never wrote the result fails
    // the comparison.
    TDateTime date = -1e9;
    bool ok = TryEncodeDate(c.year, c.month, c.day, date);
    EXPECT_EQ(ok, c.days.has_value()) << c.year << "-" << c.month << "-" << c.day;
    if (ok && c.days) {
      EXPECT_EQ(date, *c.days) << c.year << "-" << c.month << "-" << c.day;
    }
  }
}

TEST(EncodeTime, AcceptsOnlyTheClockRange) {
  TDateTime time = 0;
  ASSERT_TRUE(TryEncodeTime(10, 20, 30, 0, time));
  // The time is milliseconds since midnight over 86400000. For example, 10:20:30 is 37230000 ms,
  // or about 0.4309 of a day.
  EXPECT_DOUBLE_EQ(time, (10 * 3600000.0 + 20 * 60000.0 + 30 * 1000.0) / 86400000.0);
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, time));
  // Even the last millisecond stays below 1.0, so a time never spills into the next day.
  EXPECT_LT(time, 1.0);
  for (auto [h, m, s, ms] :
       {std::tuple{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {65535, 0, 0, 0}}) {
    EXPECT_FALSE(TryEncodeTime(h, m, s, ms, time)) << h << ":" << m << ":" << s << "." << ms;
  }
}

TEST(DecodeDate, InvertsEncodeDateAcrossTheWholeRange) {
  // Stepping years by 7 samples the range 1 to 9999. DaysInMonth supplies each month's last day,
  // which covers Feb 29 in leap years. Adding a time of day checks that decoding the date ignores
  // the fraction, and that decoding the time ignores the whole days.
  for (uint16_t year = 1; year <= 9999; year += 7) {
    for (uint16_t month = 1; month <= 12; ++month) {
      for (uint16_t day : {uint16_t{1}, uint16_t{28}, DaysInMonth(year, month)}) {
        TDateTime date;
        ASSERT_TRUE(TryEncodeDate(year, month, day, date));
        TDateTime time;
        ASSERT_TRUE(TryEncodeTime(13, 14, 15, 16, time));
        uint16_t y, mo, d, h, mi, s, ms;
        DecodeDate(date + time, y, mo, d);
        ASSERT_EQ(std::tuple(y, mo, d), std::tuple(year, month, day));
        DecodeTime(date + time, h, mi, s, ms);
        ASSERT_EQ(std::tuple(h, mi, s, ms), std::tuple(13, 14, 15, 16)) << year << "-" << month << "-" << day;
      }
    }
  }
}

// Asia/Kolkata's offset includes half an hour, so a local-time computation that handled only whole
// hours would fail there.
TEST(Now, IsTheLocalClock) {
  for (const char* zone : {"UTC", "Asia/Kolkata"}) {
    TimeZoneScope scope(zone);
    time_t before = time(nullptr);
    TDateTime now = Now();
    time_t after = time(nullptr);
    auto local = [](time_t t) {
      tm fields{};
      localtime_r(&t, &fields);
      return (t + fields.tm_gmtoff) / 86400.0 + 25569.0;  // 25569 days from 1899-12-30 to 1970-01-01
    };
    EXPECT_GE(now, local(before)) << zone;
    // The upper bound adds one second because time() drops the fraction that Now may carry.
    EXPECT_LT(now, local(after) + 1.0 / 86400) << zone;
  }
}

// Both C locales give month/day/two-digit year and a 24-hour clock. The time is left out only when
// the fraction is exactly zero.
TEST(DateTimeToStr, ShortDateThenLongTimeLeavingOutExactMidnight) {
  TDateTime day;
  ASSERT_TRUE(TryEncodeDate(2004, 1, 5, day));
  struct {
    double time;
    const char* text;
  } cases[] = {
      {(10 * 3600 + 20 * 60 + 30) / 86400.0, "01/05/04 10:20:30"},
      {0, "01/05/04"},
      {1 / 86400000.0, "01/05/04 00:00:00"},  // a millisecond past midnight is not midnight
      {(23 * 3600 + 59 * 60 + 59) / 86400.0, "01/05/04 23:59:59"},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    EnvScope scope("LC_ALL", locale);
    for (const auto& c : cases) EXPECT_EQ(DateTimeToStr(day + c.time), c.text) << locale;
  }
}

}  // namespace
