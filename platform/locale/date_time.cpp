/*
 * Treats a date-time as a double counting days from 30 December 1899. Split rounds it to whole
 * milliseconds and floors the day, CivilFromDays turns a day number into a proleptic Gregorian
 * date, and the encoders run the other way. Now reads the local clock, and DateTimeToStr formats
 * through the environment's locale.
 */
#include "platform/locale/date_time.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cmath>
#include <cstring>

#include "platform/locale/code_page.h"

namespace {
constexpr int64_t kMsPerDay = 86400000;
// Days from 1 January of year 1 to 30 December 1899.
constexpr int64_t kDateDelta = 693594;

// Division truncates toward zero, so one is subtracted when the remainder is nonzero and the signs
// differ: FloorDiv(-1, 86400000) is -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Whole days and milliseconds of the day. Dates and times are combined by
// plain addition, also before 1899, so the day is the floor.
void Split(TDateTime dateTime, int64_t& days, int64_t& msOfDay) {
  // Example: -0.25 gives total -21600000, days -1 and msOfDay 64800000, that is 29 December 1899
  // at 18:00, matching -1 + 0.75.
  int64_t total = std::llround(dateTime * kMsPerDay);
  days = FloorDiv(total, kMsPerDay);
  msOfDay = total - days * kMsPerDay;
}

// Year, month and day of a day count from 1 January of year 1 (day 1).
void CivilFromDays(int64_t dayNumber, int64_t& year, int& month, int& day) {
  int64_t n = dayNumber - 1;  // 0 = 1 January of year 1
  int64_t y400 = FloorDiv(n, 146097);
  n -= y400 * 146097;
  // 146097, 36524, 1461 and 365 are the days in 400, 100, 4 and 1 years; clamping 4 to 3 keeps the
  // last day of a 400-year cycle or of a leap year in its own century or year.
  int64_t y100 = n / 36524;
  if (y100 == 4) y100 = 3;
  n -= y100 * 36524;
  int64_t y4 = n / 1461;
  n -= y4 * 1461;
  int64_t y1 = n / 365;
  if (y1 == 4) y1 = 3;
  n -= y1 * 365;
  year = y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1;
  month = 1;
  uint16_t y16 = static_cast<uint16_t>(year);
  while (n >= DaysInMonth(y16, static_cast<uint16_t>(month))) {
    n -= DaysInMonth(y16, static_cast<uint16_t>(month));
    ++month;
  }
  day = static_cast<int>(n) + 1;
}
}  // namespace

bool IsLeapYear(uint16_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint16_t DaysInMonth(uint16_t year, uint16_t month) {
  static constexpr uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  int64_t dayOfYear = day;
  for (uint16_t m = 1; m < month; ++m) dayOfYear += DaysInMonth(year, m);
  int64_t y = year - 1;
  // y*365 plus the leap days before the year gives the day number with 1 January of year 1 as day
  // 1; 1 January 1900 gives 693596 - 693594 = 2.
  date = static_cast<double>(y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear - kDateDelta);
  return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t msec, TDateTime& time) {
  if (hour > 23 || minute > 59 || second > 59 || msec > 999) return false;
  // Example: 12:00 gives 43200000 / 86400000 = 0.5.
  time = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / kMsPerDay;
  return true;
}

void DecodeDate(TDateTime dateTime, uint16_t& year, uint16_t& month, uint16_t& day) {
  int64_t days, ms;
  Split(dateTime, days, ms);
  int64_t y;
  int m, d;
  // Adding kDateDelta turns day 0 into 693594, which decodes as 30 December 1899.
  CivilFromDays(days + kDateDelta, y, m, d);
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d);
}

void DecodeTime(TDateTime dateTime, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& msec) {
  int64_t days, ms;
  Split(dateTime, days, ms);
  // Split keeps ms between 0 and kMsPerDay - 1, so hour stays within 0 to 23.
  hour = static_cast<uint16_t>(ms / 3600000);
  minute = static_cast<uint16_t>(ms / 60000 % 60);
  second = static_cast<uint16_t>(ms / 1000 % 60);
  msec = static_cast<uint16_t>(ms % 1000);
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  TDateTime date = 0, time = 0;
  // tm counts years from 1900 and months from 0.
  TryEncodeDate(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                static_cast<uint16_t>(local.tm_mday), date);
  // A leap second reads as the last second of the minute.
  TryEncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec),
                static_cast<uint16_t>(ts.tv_nsec / 1000000), time);
  return date + time;
}

std::string DateTimeToStr(TDateTime dateTime) {
  int64_t days, ms;
  Split(dateTime, days, ms);
  int64_t year;
  int month, day;
  CivilFromDays(days + kDateDelta, year, month, day);
  tm fields{};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = static_cast<int>(ms / 3600000);
  fields.tm_min = static_cast<int>(ms / 60000 % 60);
  fields.tm_sec = static_cast<int>(ms / 1000 % 60);
  // The extra + 7 and % 7 lift negative C++ remainders: days -7 gives 6, a Saturday.
  fields.tm_wday = static_cast<int>(((days + 6) % 7 + 7) % 7);  // 30 December 1899 was a Saturday
  int yday = day - 1;
  for (int m = 1; m < month; ++m) yday += DaysInMonth(static_cast<uint16_t>(year), static_cast<uint16_t>(m));
  fields.tm_yday = yday;
  fields.tm_isdst = -1;

  // The empty name takes the categories from the environment, and "C" is used when that locale
  // cannot be loaded; LC_CTYPE supplies the CODESET read below.
  locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0))
    loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  auto format = [&](nl_item item) {
    char buffer[256];
    // strftime_l gives 0 when the text does not fit in 256 bytes, which makes an empty string.
    size_t n = strftime_l(buffer, sizeof buffer, nl_langinfo_l(item, loc), &fields, loc);
    return std::string(buffer, n);
  };
  std::string text = format(D_FMT);
  if (ms != 0) text += ' ' + format(T_FMT);
  // Read before freelocale, since the string belongs to the locale object.
  bool utf8 = std::strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
  freelocale(loc);
  return utf8 ? Utf8ToAnsi(text) : text;
}
