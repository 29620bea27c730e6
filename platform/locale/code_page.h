#pragma once

#include <cstdint>

// The system ANSI code page. It is 1252 (Western European) unless a test or
// the start-up code chooses another; 932 (Shift_JIS) is the double-byte page
// the program knows the lead bytes of.
int AnsiCodePage();
void SetAnsiCodePage(int codePage);

// Whether `byte` starts a double-byte character in the ANSI code page.
bool IsLeadByte(uint8_t byte);
// Whether the ANSI code page has any lead bytes at all.
bool CodePageHasLeadBytes();
