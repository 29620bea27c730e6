/*
 * Splits a header value at commas that are not held by a single open double quote, and trims each
 * piece.
 */
#include "message/comma_list.h"

#include "platform/rtl/text.h"

std::vector<std::string> CommaListItems(std::string_view text) {
  std::vector<std::string> items;
  auto addItem = [&items](std::string_view item) {
    std::string trimmed = Trim(item);
    if (!trimmed.empty()) items.push_back(std::move(trimmed));
  };
  size_t start = 0;
  int quotes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      ++quotes;
    } else if (text[i] == ',' && quotes != 1) {
      addItem(text.substr(start, i - start));
      start = i + 1;
      quotes = 0;
    }
  }
  // The text after the last comma is the final item; "a,,b" gives two items because empty pieces
  // are dropped.
  addItem(text.substr(start));
  return items;
}
