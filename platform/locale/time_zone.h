#pragma once

#include <cstdint>

// What the time-zone query reports about the moment of the call.
enum TTimeZoneState {
  tzsUnknown,   // the zone has no daylight-saving rules
  tzsStandard,  // standard time is in force
  tzsDaylight,  // daylight-saving time is in force
  tzsFailed,    // the query failed
};

// Biases in whole minutes; UTC = local time + Bias + StandardBias (or
// DaylightBias while daylight-saving time is in force).
struct TTimeZoneInformation {
  int32_t Bias = 0;
  int32_t StandardBias = 0;
  int32_t DaylightBias = 0;
};

// The local time zone as the C library's tz data (TZ, /etc/localtime) gives
// it at the moment of the call. Zones are classified by the current year's
// rules: a zone with no daylight-saving time this year is tzsUnknown. A
// changed TZ is noticed at the next query; the system zone file is read when
// TZ changes or tzset() is called.
TTimeZoneState GetTimeZoneInformation(TTimeZoneInformation& info);
// The same for the moment `unixTime` (seconds since 1970 UTC) instead of now.
TTimeZoneState GetTimeZoneInformationAt(int64_t unixTime, TTimeZoneInformation& info);

// Replaces the query (for tests that need a failure or an odd state); nullptr
// restores the system query. Gives the previous replacement.
using TTimeZoneQuery = TTimeZoneState (*)(TTimeZoneInformation& info);
TTimeZoneQuery SetTimeZoneQuery(TTimeZoneQuery query);
