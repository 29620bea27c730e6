#pragma once

#include <string>
#include <string_view>

// How TextPosition walks a text: byte by byte, or by whole characters of the
// double-byte ANSI code page so that a match never begins on a trail byte.
enum TTextSearchMode { tsmSingleByte, tsmMultiByte };

TTextSearchMode TextSearchMode();
void SetTextSearchMode(TTextSearchMode mode);
// Chosen at start-up: multi-byte when the ANSI code page has lead bytes.
void ChooseTextSearchMode();

// 1-based position of the first occurrence of `needle` in `text`; 0 when there
// is none or the needle is empty.
int TextPosition(std::string_view needle, std::string_view text);

// Cuts `text` at the first `delimiter`: gives the part before it and, with
// `deleteToken`, removes that part and the delimiter from the front of `text`.
// Without a delimiter the token is the whole text (and `text` becomes empty).
std::string CutToken(std::string& text, std::string_view delimiter, bool deleteToken = true);
