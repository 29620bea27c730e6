#include "platform/locale/time_zone.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/locale/date_time.h"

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

// Reloads the zone when TZ has changed since the last query. Checking the
// system zone file on every query would cost a file-system call per message.
void LoadZone() {
  static std::mutex mutex;
  static std::optional<std::string> loadedFor;
  static bool loaded = false;
  std::lock_guard<std::mutex> lock(mutex);
  const char* zone = getenv("TZ");
  std::optional<std::string> current = zone ? std::optional<std::string>(zone) : std::nullopt;
  if (loaded && current == loadedFor) return;
  tzset();
  loadedFor = std::move(current);
  loaded = true;
}
}  // namespace

TTimeZoneState GetTimeZoneInformationAt(int64_t unixTime, TTimeZoneInformation& info) {
  LoadZone();
  time_t now = static_cast<time_t>(unixTime);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return tzsFailed;
  int32_t nowEast = static_cast<int32_t>(local.tm_gmtoff / 60);
  bool nowDaylight = local.tm_isdst > 0;

  // That year's rules: probe mid-January and mid-July, which between
  // them meet daylight time in either hemisphere.
  int32_t standardEast = nowEast, daylightEast = nowEast;
  bool hasDaylight = nowDaylight, hasStandard = !nowDaylight;
  for (uint16_t month : {1, 7}) {
    // Noon UTC of the 15th; 25569 days lie between 30 December 1899 and 1970.
    TDateTime day;
    if (!TryEncodeDate(static_cast<uint16_t>(local.tm_year + 1900), month, 15, day)) return tzsFailed;
    time_t when = static_cast<time_t>((static_cast<int64_t>(day) - 25569) * 86400 + 43200);
    int32_t east;
    bool daylight;
    if (!OffsetAt(when, east, daylight)) return tzsFailed;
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
