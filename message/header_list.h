#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/strings.h"

// Header lines exactly as they arrived, one entry per line, with lookup of a
// header's value by name (letter case ignored, folded lines joined again).
class TIdHeaderList : public TStringList {
 public:
  std::string ClassName() const override { return "TIdHeaderList"; }

  // The line's text before its first ":", untrimmed; empty without a ":".
  std::string NameOfLine(int index) const;
  // Index of the first line whose name equals `name` ignoring case; -1 if none.
  int IndexOfHeader(std::string_view name) const;
  // The value after the first ":" with the continuation lines joined, trimmed
  // on the left only; empty for -1.
  std::string ValueOfLine(int index) const;
  std::string ValueOf(std::string_view name) const { return ValueOfLine(IndexOfHeader(name)); }
  // Replaces the header (and its continuation lines) by "name: value" folded
  // at 78 characters, adds it when absent, removes it for an empty value.
  void SetHeader(const std::string& name, const std::string& value);

 private:
  std::string_view NameView(int index) const;
  void DeleteContinuationLines(int index);
};

// Breaks a composed header line into lines of at most 78 characters where a
// blank outside double quotes allows; every further line begins with a space.
std::vector<std::string> FoldHeaderLine(std::string_view line);
