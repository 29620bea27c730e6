#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Trimming removes leading and trailing bytes with values 0 to 32.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Case changes touch only the ASCII letters.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Exact ASCII-case-insensitive equality (no locale).
bool SameTextAscii(std::string_view a, std::string_view b);

std::string IntToStr(int64_t value);

// Integer conversion. Accepts optional leading blanks, an optional sign, then
// decimal digits, or hexadecimal digits after "$", "x" or "0x", within the
// 32-bit signed range; nothing may follow.
// StrToInt raises EConvertError "'%s' is not a valid integer value".
int StrToInt(std::string_view s);
// StrToIntDef gives `defaultValue` where StrToInt would raise.
int StrToIntDef(std::string_view s, int defaultValue);
bool TryStrToInt(std::string_view s, int& value);
