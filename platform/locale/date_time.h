#pragma once

#include <cstdint>
#include <string>

// A date-time: days since 30 December 1899, the time of day as the fraction
// of a day. Dates before that day have negative day counts.
using TDateTime = double;

bool IsLeapYear(uint16_t year);
// Days in `month` of `year`; 0 for a month outside 1 to 12.
uint16_t DaysInMonth(uint16_t year, uint16_t month);

// Whole days of the calendar date (year 1 to 9999); false for an invalid date.
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date);
// The fraction of a day of hour 0-23, minute 0-59, second 0-59, msec 0-999;
// false for an invalid time.
bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t msec, TDateTime& time);

// The inverse: calendar date and time of day of a date-time. A time within
// half a millisecond of midnight rounds to the whole day.
void DecodeDate(TDateTime dateTime, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime dateTime, uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& msec);

// The current local date and time, to the millisecond.
TDateTime Now();

// The user's short date, then a blank and the long time, from the LC_TIME
// settings of the environment; the time is left out at exactly 00:00:00.
// The text is in the ANSI code page.
std::string DateTimeToStr(TDateTime dateTime);
