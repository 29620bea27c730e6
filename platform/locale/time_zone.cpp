#include "platform/locale/time_zone.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<TTimeZoneQuery> gQuery{nullptr};

// Offset east of UTC in whole minutes at `when`, and whether it is daylight time.
bool OffsetAt(time_t when, int32_t& minutesEast, bool& daylight) {
  tm local{};
  if (localtime_r(&when, &local) == nullptr) return false;
  minutesEast = static_cast<int32_t>(local.tm_gmtoff / 60);
  daylight = local.tm_isdst > 0;
  return true;
}

}  // namespace

TTimeZoneState GetTimeZoneInformationAt(int64_t unixTime, TTimeZoneInformation& info) {
  tzset();
  time_t now = static_cast<time_t>(unixTime);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return tzsFailed;
  int32_t nowEast = static_cast<int32_t>(local.tm_gmtoff / 60);
  bool nowDaylight = local.tm_isdst > 0;

  // That year's rules: probe mid-January and mid-July, which between
  // them meet daylight time in either hemisphere.
  int32_t standardEast = nowEast, daylightEast = nowEast;
  bool hasDaylight = nowDaylight, hasStandard = !nowDaylight;
  for (int month : {0, 6}) {
    tm probe{};
    probe.tm_year = local.tm_year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    probe.tm_isdst = -1;
    time_t when = mktime(&probe);
    int32_t east;
    bool daylight;
    if (when == static_cast<time_t>(-1) || !OffsetAt(when, east, daylight)) return tzsFailed;
    if (daylight && !nowDaylight) daylightEast = east, hasDaylight = true;
    if (!daylight && nowDaylight) standardEast = east, hasStandard = true;
  }

  // A zone in daylight time all year long has no switch either.
  if (!hasDaylight || !hasStandard) {
    info = {-nowEast, 0, 0};
    return tzsUnknown;
  }
  info.Bias = -standardEast;
  info.StandardBias = 0;
  info.DaylightBias = standardEast - daylightEast;
  return nowDaylight ? tzsDaylight : tzsStandard;
}

TTimeZoneState GetTimeZoneInformation(TTimeZoneInformation& info) {
  TTimeZoneQuery query = gQuery.load();
  if (query != nullptr) return query(info);
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return tzsFailed;
  return GetTimeZoneInformationAt(now, info);
}

TTimeZoneQuery SetTimeZoneQuery(TTimeZoneQuery query) {
  return gQuery.exchange(query);
}
