#pragma once

#include <span>
#include <string>
#include <string_view>

#include "net/exceptions.h"
#include "platform/locale/date_time.h"

TALLYFEN_FIXED_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException,
                         "Failed attempting to retrieve time zone information.");

// Upper-case three-letter day names, Sunday first.
extern const std::string_view DayNames[7];
// Upper-case three-letter month names, January (month 1) first.
extern const std::string_view MonthNames[12];

// 0-based index of the first entry of `list` equal to `text`, -1 if none.
// Case-sensitive is byte equality; otherwise the locale's CompareText.
int IndexOfText(std::string_view text, std::span<const std::string_view> list, bool caseSensitive);

// Reads the date and time of an RFC 822 date from the front of `value` as
// written (no zone applied); 0 when it cannot be read. `value` keeps what was
// not consumed: normally the zone, or the rest at the point of failure.
TDateTime ParseInternetDate(std::string& value);

// The offset of a numeric zone («+0100», «-0500 (EST)») at the start of
// `text`; 0 for a zone name or anything else.
TDateTime ParseZoneOffset(std::string_view text);

// The offset of local time from UTC now (positive east of Greenwich).
// Raises EIdFailedToRetreiveTimeZoneInfo when the time-zone query fails.
TDateTime LocalUtcOffset();

// A "Date" header value as a local date-time: the date as written, minus its
// zone, plus today's local offset. An unreadable date gives 0 shifted by the
// offsets. Raises only EIdFailedToRetreiveTimeZoneInfo.
TDateTime InternetDateToLocal(std::string_view value);
