#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

#include "platform/locale/time_zone.h"
#include "tests/support/env_scope.h"

// Sets TZ for the life of the scope and restores the previous value after.
// With a moment, the time-zone query answers for that moment instead of now,
// so that a test can stand in winter or in summer.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone, std::optional<int64_t> moment = std::nullopt)
      : FZone(std::in_place, "TZ", zone) {
    tzset();
    if (moment) {
      Moment() = *moment;
      FPreviousQuery = SetTimeZoneQuery(&AtMoment);
      FReplaced = true;
    }
  }
  ~TimeZoneScope() {
    if (FReplaced) SetTimeZoneQuery(FPreviousQuery);
    FZone.reset();
    tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  static int64_t& Moment() {
    static int64_t moment = 0;
    return moment;
  }
  static TTimeZoneState AtMoment(TTimeZoneInformation& info) {
    return GetTimeZoneInformationAt(Moment(), info);
  }

  std::optional<EnvScope> FZone;
  TTimeZoneQuery FPreviousQuery = nullptr;
  bool FReplaced = false;
};

// Noon UTC on 15 January and 15 July 2024.
inline constexpr int64_t kWinter2024 = 1705320000;
inline constexpr int64_t kSummer2024 = 1721044800;
