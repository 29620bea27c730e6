/*
 * Checks the time-zone query against fixed moments and against the C library. Each case switches
 * the zone with TimeZoneScope, then compares the returned TTimeZoneState and all three biases in
 * minutes. Other tests check that a bare change of TZ is picked up, and that SetTimeZoneQuery
 * swaps in another query function and hands back the previous one for restoring.
 */
#include <gtest/gtest.h>
#include <time.h>

#include "platform/locale/time_zone.h"
#include "tests/support/env_scope.h"
#include "tests/support/time_zone_scope.h"

namespace {

struct ZoneCase {
  const char* zone;
  int64_t moment;
  TTimeZoneState state;
  int32_t bias, standardBias, daylightBias;
};

class TimeZoneQueryTest : public testing::TestWithParam<ZoneCase> {};

TEST_P(TimeZoneQueryTest, ReportsStateAndBiasesInMinutes) {
  const ZoneCase& c = GetParam();
  TimeZoneScope scope(c.zone);
  TTimeZoneInformation info;
  // A sentinel in all three fields, so a field the query leaves unwritten fails its comparison
  // instead of passing on a zero.
  info.Bias = info.StandardBias = info.DaylightBias = 12345;
  EXPECT_EQ(GetTimeZoneInformationAt(c.moment, info), c.state);
  EXPECT_EQ(info.Bias, c.bias);
  EXPECT_EQ(info.StandardBias, c.standardBias);
  EXPECT_EQ(info.DaylightBias, c.daylightBias);
}

// Bias plus the bias for the current state gives the minutes to add to local time to reach UTC:
// New York in daylight time is 300 + -60 = 240, and Oslo in standard time is -60 + 0 = -60. Zones
// with no daylight rules report tzsUnknown and a DaylightBias of 0.
INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneQueryTest,
                         testing::Values(ZoneCase{"UTC", kWinter2024, tzsUnknown, 0, 0, 0},
                                         ZoneCase{"UTC", kSummer2024, tzsUnknown, 0, 0, 0},
                                         ZoneCase{"Europe/Oslo", kWinter2024, tzsStandard, -60, 0, -60},
                                         ZoneCase{"Europe/Oslo", kSummer2024, tzsDaylight, -60, 0, -60},
                                         ZoneCase{"America/New_York", kWinter2024, tzsStandard, 300, 0, -60},
                                         ZoneCase{"America/New_York", kSummer2024, tzsDaylight, 300, 0, -60},
                                         // Southern hemisphere: daylight time in January.
                                         ZoneCase{"Australia/Sydney", kWinter2024, tzsDaylight, -600, 0, -60},
                                         ZoneCase{"Australia/Sydney", kSummer2024, tzsStandard, -600, 0, -60},
                                         // Daylight time long abandoned: no rules this year.
                                         ZoneCase{"Asia/Tokyo", kSummer2024, tzsUnknown, -540, 0, 0},
                                         ZoneCase{"Asia/Kolkata", kWinter2024, tzsUnknown, -330, 0, 0},
                                         ZoneCase{"<+0545>-5:45", kWinter2024, tzsUnknown, -345, 0, 0}));

TEST(TimeZoneQuery, NowAgreesWithTheCLibrary) {
  for (const char* zone : {"UTC", "Europe/Oslo", "America/New_York"}) {
    TimeZoneScope scope(zone);
    TTimeZoneInformation info;
    TTimeZoneState state = GetTimeZoneInformation(info);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is seconds east of UTC, so its negation in minutes must equal the combined bias: a
    // daylight Oslo gives -60 + -60 = -120 against an offset of 7200 seconds.
    int32_t total = info.Bias + (state == tzsDaylight ? info.DaylightBias : info.StandardBias);
    EXPECT_EQ(total, -local.tm_gmtoff / 60) << zone;
    EXPECT_EQ(state == tzsDaylight, local.tm_isdst > 0) << zone;
  }
}

TEST(TimeZoneQuery, NoticesAChangedTzWithoutHelp) {
  // Only the environment changes here; the query itself must reload the zone.
  for (auto [zone, bias] : {std::pair{"Asia/Tokyo", -540}, {"UTC", 0}, {"Asia/Kolkata", -330}}) {
    EnvScope scope("TZ", zone);
    TTimeZoneInformation info;
    // Each pass expects the new zone's bias, so a query that kept the previous pass's zone fails
    // here.
    EXPECT_EQ(GetTimeZoneInformationAt(kWinter2024, info), tzsUnknown) << zone;
    EXPECT_EQ(info.Bias, bias) << zone;
  }
}

TTimeZoneState Failing(TTimeZoneInformation&) {
  return tzsFailed;
}

TEST(TimeZoneQuery, ReplacementAnswersUntilRestored) {
  TimeZoneScope scope("UTC");
  // SetTimeZoneQuery returns the query it replaces. Restoring that value must hand back Failing
  // and bring back the real answer for UTC.
  TTimeZoneQuery previous = SetTimeZoneQuery(&Failing);
  TTimeZoneInformation info;
  EXPECT_EQ(GetTimeZoneInformation(info), tzsFailed);
  EXPECT_EQ(SetTimeZoneQuery(previous), &Failing);
  EXPECT_EQ(GetTimeZoneInformation(info), tzsUnknown);
}

}  // namespace
