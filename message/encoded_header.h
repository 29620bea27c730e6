#pragma once

#include <string>
#include <string_view>

// Decodes every RFC 2047 encoded word («=?charset?Q?text?=», «=?charset?B?text?=»)
// in a header value where it stands, converting the decoded bytes into the
// ANSI code page; text outside encoded words is kept byte for byte, and white
// space between two adjacent encoded words is dropped. Never raises.
std::string DecodeHeaderText(std::string_view value);

// The same decoding into Unicode, as UTF-8: each encoded word from its own
// charset (see CharsetToUtf8), and the text outside encoded words taken as
// UTF-8 when it is valid UTF-8, else as Windows-1252. Encoded words are read
// as RFC 2047 writes them: one holds no white space (a "=?" without its "?="
// before the next blank, tab or line break is text), and B data ends at its
// "=" padding. Never raises.
std::string DecodeHeaderTextUtf8(std::string_view value);

// Converts ISO-2022-JP bytes (JIS X 0208 between ESC "$B" and ESC "(B") into
// Shift_JIS by the arithmetic mapping; escape sequences are dropped.
std::string ConvertIso2022JpToShiftJis(std::string_view bytes);

// Converts bytes of the named charset into the ANSI code page (Windows-1252):
// US-ASCII, ISO-8859-1 and Windows-1252 are kept, ISO-8859-15 and UTF-8 are
// converted with "?" for a character Windows-1252 lacks, ISO-2022-JP becomes
// Shift_JIS, and any other charset keeps its bytes. Names ignore case.
std::string CharsetToAnsi(std::string_view charset, std::string_view bytes);
