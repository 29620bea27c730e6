#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts a comma-separated header value into its trimmed, non-empty items. A
// comma does not end an item while exactly one double quote has been seen in
// that item, so "Doe, John" stays whole; the count restarts with every item.
std::vector<std::string> CommaListItems(std::string_view text);
