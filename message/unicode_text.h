#pragma once

#include <string>
#include <string_view>

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view bytes);

// Header bytes that came without a charset: taken as UTF-8 when they are
// valid UTF-8, else as Windows-1252. The result is always valid UTF-8.
std::string RawHeaderTextToUtf8(std::string_view bytes);

// Converts bytes of the named MIME charset to UTF-8. The name is a label of
// the WHATWG Encoding Standard (see charset_labels.h), decoded as the standard
// decodes its encoding (it reads ISO-8859-1 and US-ASCII as Windows-1252, as
// mailers mean them); a name the standard lacks goes to the C library's iconv
// under that name, and bytes of a charset neither knows are read as
// RawHeaderTextToUtf8 reads them. A malformed sequence becomes U+FFFD. Every
// conversion starts afresh: the same bytes give the same text whatever came
// before. The result is always valid UTF-8; never raises.
std::string CharsetToUtf8(std::string_view charset, std::string_view bytes);

// Whether the bytes of an encoded word in `charset`, following `before` (the
// words of the same charset just ahead of it), begin with a byte-order mark of
// a Unicode encoding where a character begins. Such a word is decoded on its
// own, so that its mark is dropped as at the start of any text rather than
// kept as U+FEFF in the middle.
bool StartsWithByteOrderMark(std::string_view charset, std::string_view before, std::string_view bytes);

// The first `count` characters of the UTF-8 `text` (all of it when it has
// fewer); never cuts inside a character.
std::string_view Utf8Prefix(std::string_view text, size_t count);
