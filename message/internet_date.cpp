/*
 * Turns an RFC 822 "Date" value into local time. ParseInternetDate consumes the date and any time
 * from the front of a string and leaves the rest. ParseZoneOffset reads a numeric zone from that
 * rest. InternetDateToLocal subtracts the zone and adds LocalUtcOffset, with every offset a
 * fraction of a day.
 */
#include "message/internet_date.h"

#include <cstdlib>

#include "platform/text/text_helpers.h"
#include "platform/locale/compare.h"
#include "platform/locale/time_zone.h"
#include "platform/rtl/text.h"

const std::string_view DayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const std::string_view MonthNames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

namespace {
// Date and time fields are 16-bit: a parsed integer wraps before any check.
uint16_t Field(std::string_view token, int defaultValue) {
  return static_cast<uint16_t>(StrToIntDef(token, defaultValue));
}
}  // namespace

int IndexOfText(std::string_view text, std::span<const std::string_view> list, bool caseSensitive) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (caseSensitive ? list[i] == text : SameText(list[i], text)) return static_cast<int>(i);
  }
  return -1;
}

TDateTime ParseInternetDate(std::string& value) {
  value = Trim(value);
  if (value.empty()) return 0;

  if (IndexOfText(UpperCase(value.substr(0, 3)), DayNames, true) >= 0) CutToken(value, " ");
  uint16_t day = Field(CutToken(value, " "), 1);
  value = TrimLeft(value);
  // An unknown month name gives index -1, so month 0.
  uint16_t month = static_cast<uint16_t>(IndexOfText(UpperCase(CutToken(value, " ")), MonthNames, true) + 1);
  value = TrimLeft(value);
  uint16_t year = Field(CutToken(value, " "), 1900);
  // A year of 0 to 79 becomes 2000 to 2079 and 80 to 99 becomes 1980 to 1999, so "97" gives 1997;
  // a missing year keeps 1900.
  if (year < 80) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  TDateTime result;
  if (!TryEncodeDate(year, month, day, result)) return 0;
  value = TrimLeft(value);

  // "14:30" without seconds leaves an empty third token, which gives second 0.
  if (TextPosition(":", value) > 0) {
    std::string timeToken = CutToken(value, " ");
    uint16_t hour = Field(CutToken(timeToken, ":"), 0);
    uint16_t minute = Field(CutToken(timeToken, ":"), 0);
    uint16_t second = Field(CutToken(timeToken, " "), 0);
    TDateTime time;
    if (!TryEncodeTime(hour, minute, second, 0, time)) return 0;
    result += time;
  }
  value = TrimLeft(value);
  return result;
}

TDateTime ParseZoneOffset(std::string_view text) {
  // Only the first five characters are read, so "-0500 (EST)" gives sign '-', hours 5 and minutes
  // 0.
  std::string zone = Trim(text).substr(0, 5);
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return 0;
  int hours, minutes;
  if (zone.size() < 5 || !TryStrToInt(zone.substr(1, 2), hours) || !TryStrToInt(zone.substr(3, 2), minutes))
    return 0;
  if (hours < 0 || hours >= 24 || minutes < 0 || minutes >= 60) return 0;
  TDateTime offset = hours / 24.0 + minutes / 1440.0;
  return zone[0] == '-' ? -offset : offset;
}

TDateTime LocalUtcOffset() {
  TTimeZoneInformation info;
  int32_t bias;
  switch (GetTimeZoneInformation(info)) {
    case tzsUnknown:
      bias = info.Bias;
      break;
    case tzsStandard:
      bias = info.Bias + info.StandardBias;
      break;
    case tzsDaylight:
      bias = info.Bias + info.DaylightBias;
      break;
    default:
      throw EIdFailedToRetreiveTimeZoneInfo();
  }
  int32_t magnitude = std::abs(bias);
  TDateTime offset = (magnitude / 60) / 24.0 + (magnitude % 60) / 1440.0;
  // Bias counts minutes that are added to local time to reach UTC, so a bias of -60 gives +1/24 of
  // a day.
  return bias > 0 ? -offset : offset;
}

TDateTime InternetDateToLocal(std::string_view value) {
  std::string rest(value);
  TDateTime date = ParseInternetDate(rest);
  TDateTime zone = rest.size() >= 5 ? ParseZoneOffset(rest) : 0;
  // For example, "… 10:00:00 +0200" read at UTC+1 gives 10:00 - 2h + 1h = 09:00.
  return date - zone + LocalUtcOffset();
}
