#pragma once

#include <string>
#include <vector>

// How many accounts --accounts checks at once.
inline constexpr size_t AccountsAtOnce = 4;

// --check --accounts: checks each of `names`, at most AccountsAtOnce at a
// time, each with this program's own "--check --account NAME" and the rest
// of `arguments`, and prints each account's output as one block, in the
// order of `names`: in text under a line "== NAME ==" (with --json the
// objects name their account themselves), each line of its standard error as
// "tallyfen: NAME: ...". The first account's lines go out as they come; a
// later account's wait, in a file past a small amount, until those before it
// are done. Gives 0 when every check succeeded, else 1.
int CheckAccounts(const std::vector<std::string>& names, const std::vector<std::string>& arguments,
                  bool json);
