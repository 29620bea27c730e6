#pragma once

#include <string>
#include <string_view>

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view bytes);

// Header bytes that came without a charset: taken as UTF-8 when they are
// valid UTF-8, else as Windows-1252. The result is always valid UTF-8.
std::string RawHeaderTextToUtf8(std::string_view bytes);

// Converts bytes of the named MIME charset to UTF-8. UTF-8, US-ASCII,
// ISO-8859-1 and Windows-1252 (the last three read as Windows-1252, as mailers
// mean them) are converted here; every other charset the C library's iconv
// knows goes through it. A malformed sequence becomes U+FFFD; bytes of an
// unknown charset are read as RawHeaderTextToUtf8 reads them. Names ignore
// case. The result is always valid UTF-8; never raises.
std::string CharsetToUtf8(std::string_view charset, std::string_view bytes);

// The first `count` characters of the UTF-8 `text` (all of it when it has
// fewer); never cuts inside a character.
std::string_view Utf8Prefix(std::string_view text, size_t count);
