/*
 * Keeps lines in a vector behind index checks that raise EListError. It joins the lines with CR LF
 * and splits text back at any line ending. Assign copies from another TStrings, and any other
 * source falls through to TPersistent's failure.
 */
#include "platform/rtl/strings.h"

#include "platform/rtl/exception.h"

void TStrings::CheckIndex(int index, bool allowEnd) const {
  // allowEnd admits index == Count, the slot after the last line that only Insert uses. With three
  // lines, Insert accepts 0 to 3, while Put and Delete accept 0 to 2.
  int limit = allowEnd ? Count() : Count() - 1;
  if (index < 0 || index > limit) throw EListError(Format("List index out of bounds (%d)", index));
}

const std::string& TStrings::Strings(int index) const {
  CheckIndex(index);
  return FLines[static_cast<size_t>(index)];
}

void TStrings::Put(int index, const std::string& line) {
  CheckIndex(index);
  FLines[static_cast<size_t>(index)] = line;
}

int TStrings::Add(const std::string& line) {
  FLines.push_back(line);
  return Count() - 1;
}

void TStrings::Insert(int index, const std::string& line) {
  CheckIndex(index, true);
  FLines.insert(FLines.begin() + index, line);
}

void TStrings::Delete(int index) {
  CheckIndex(index);
  FLines.erase(FLines.begin() + index);
}

void TStrings::Clear() {
  FLines.clear();
}

void TStrings::AddStrings(const TStrings& other) {
  for (const std::string& line : other.FLines) Add(line);
}

std::string TStrings::Text() const {
  std::string result;
  for (const std::string& line : FLines) {
    result += line;
    result += "\r\n";
  }
  return result;
}

void TStrings::SetText(const std::string& text) {
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      Add(text.substr(start));
      break;
    }
    Add(text.substr(start, end - start));
    // CR LF counts as one break, but a lone CR or LF each ends a line. So "a\r\rb" gives a, an
    // empty line, then b. A break at the very end adds no empty line.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

int TStrings::IndexOf(const std::string& line) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i] == line) return static_cast<int>(i);
  return -1;
}

void TStrings::Assign(const TPersistent* source) {
  if (auto* other = dynamic_cast<const TStrings*>(source)) {
    // Assigning a list to itself is skipped, since Clear would empty the source before it was
    // copied.
    if (other != this) {
      Clear();
      AddStrings(*other);
    }
    return;
  }
  TPersistent::Assign(source);
}
