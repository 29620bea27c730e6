#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The system ANSI code page. It is 1252 (Western European) unless a test or
// the start-up code chooses another; 932 (Shift_JIS) is the double-byte page
// the program knows the lead bytes of.
int AnsiCodePage();
void SetAnsiCodePage(int codePage);

// Whether `byte` starts a double-byte character in the ANSI code page.
bool IsLeadByte(uint8_t byte);
// Whether the ANSI code page has any lead bytes at all.
bool CodePageHasLeadBytes();

// The Unicode character of a Windows-1252 byte. The five bytes Windows-1252
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of
// the same value, so every byte survives a round trip.
char32_t Cp1252ToUnicode(uint8_t byte);
// The Windows-1252 byte of a Unicode character; false when it has none.
bool UnicodeToCp1252(char32_t ch, uint8_t& byte);

// Windows-1252 text as UTF-8 (for the window and the command line).
std::string AnsiToUtf8(std::string_view text);
// UTF-8 text as Windows-1252: a character without a Windows-1252 form, and
// each byte of a malformed sequence, becomes `replacement`.
std::string Utf8ToAnsi(std::string_view text, char replacement = '?');

// Decodes one UTF-8 character at `pos`, advancing `pos`; false (and one byte
// consumed) for a malformed, overlong or surrogate sequence.
bool DecodeUtf8(std::string_view text, size_t& pos, char32_t& ch);
// Appends the UTF-8 form of `ch`.
void AppendUtf8(std::string& out, char32_t ch);
