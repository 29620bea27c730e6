#include "message/internet_date.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

// A fixed zone with daylight-saving rules keeps runs reproducible.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Oslo", 1);
  tzset();
  return 0;
}

// Any value gives a date without raising: a read date lies in years 1 to
// 9999, and zones stay within a day.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  TDateTime local = InternetDateToLocal(value);
  std::string rest = value;
  TDateTime written = ParseInternetDate(rest);
  TDateTime zone = ParseZoneOffset(value);
  if (!std::isfinite(local) || written < -693594 || written >= 2958466 || std::fabs(zone) >= 1)
    __builtin_trap();
  if (rest.size() > value.size()) __builtin_trap();
  return 0;
}
