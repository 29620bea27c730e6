#include "message/header_list.h"

#include <vector>

#include "platform/text/text_helpers.h"
#include "platform/locale/compare.h"
#include "platform/rtl/text.h"

namespace {

constexpr size_t kFoldWidth = 78;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsContinuationLine(const std::string& line) {
  return !line.empty() && IsBlank(line[0]);
}

}  // namespace

std::string_view TIdHeaderList::NameView(int index) const {
  std::string_view line = Strings(index);
  int colon = TextPosition(":", line);
  return colon > 0 ? line.substr(0, static_cast<size_t>(colon - 1)) : std::string_view();
}

std::string TIdHeaderList::NameOfLine(int index) const {
  return std::string(NameView(index));
}

int TIdHeaderList::IndexOfHeader(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    // A line whose non-empty name has the length of `name` has its first ":"
    // right after it; checking that byte first spares the search on most
    // lines. The empty name is also the name of every line without a ":".
    const std::string& line = FLines[static_cast<size_t>(i)];
    if (!name.empty() && (line.size() <= name.size() || line[name.size()] != ':')) continue;
    if (CompareText(NameView(i), name) == 0) return i;
  }
  return -1;
}

std::string TIdHeaderList::ValueOfLine(int index) const {
  if (index < 0) return {};
  std::string_view line = Strings(index);
  // Without a ":" the position arithmetic gives the whole line.
  std::string value(line.substr(static_cast<size_t>(TextPosition(":", line))));
  for (int i = index + 1; i < Count() && IsContinuationLine(FLines[static_cast<size_t>(i)]); ++i) {
    std::string piece = TrimLeft(FLines[static_cast<size_t>(i)]);
    if (!value.empty() && !IsBlank(value.back())) value += ' ';
    value += piece;
  }
  return TrimLeft(value);
}

void TIdHeaderList::DeleteContinuationLines(int index) {
  while (index + 1 < Count() && IsContinuationLine(FLines[static_cast<size_t>(index + 1)])) Delete(index + 1);
}

void TIdHeaderList::SetHeader(const std::string& name, const std::string& value) {
  int k = IndexOfHeader(name);
  if (value.empty()) {
    if (k < 0) return;
    DeleteContinuationLines(k);
    Delete(k);
    return;
  }
  if (k < 0) k = Add("");
  DeleteContinuationLines(k);
  std::vector<std::string> pieces = FoldHeaderLine(name + ": " + value);
  Put(k, pieces[0]);
  for (size_t i = 1; i < pieces.size(); ++i) Insert(k + static_cast<int>(i), pieces[i]);
}

std::vector<std::string> FoldHeaderLine(std::string_view line) {
  std::vector<size_t> breaks;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (IsBlank(line[i]) && !quoted) {
      breaks.push_back(i);
    }
  }

  std::vector<std::string> pieces;
  size_t start = 0;   // first byte of the current piece's text in `line`
  size_t prefix = 0;  // 1 once pieces carry their leading space
  auto next = breaks.begin();
  while (start < line.size()) {
    while (next != breaks.end() && *next <= start) ++next;
    size_t end = line.size();
    if (prefix + (line.size() - start) > kFoldWidth && next != breaks.end()) {
      // The last break that keeps the piece within the width, else the first.
      auto fit = next;
      for (auto it = next; it != breaks.end() && prefix + (*it - start) <= kFoldWidth; ++it) fit = it;
      end = *fit;
    }
    pieces.push_back(std::string(prefix, ' ') + TrimRight(line.substr(start, end - start)));
    start = end;
    // The next piece starts at its first visible byte: control bytes left
    // after a break would otherwise make a piece of nothing but its space.
    while (start < line.size() && static_cast<unsigned char>(line[start]) <= 32) ++start;
    prefix = 1;
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}
