#pragma once

#include <string_view>

// Locale-aware case-insensitive comparison in the ANSI code page (Windows-1252):
// ASCII letters and the accented Windows-1252 letters compare without regard
// to case. Gives <0, 0 or >0.
int CompareText(std::string_view a, std::string_view b);
inline bool SameText(std::string_view a, std::string_view b) {
  return CompareText(a, b) == 0;
}
