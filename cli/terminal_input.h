#pragma once

#include <optional>
#include <string>

// One line from standard input, without its line end; from a terminal it is
// asked for on standard error with `prompt` and typed without echo. A signal
// that ends the program while echo is off turns echo back on first.
std::string ReadPassword(const char* prompt);

// Whether standard input is a terminal, where a person can type.
bool StandardInputIsTerminal();

// One line from standard input (not a terminal), without its line end;
// nothing when standard input ends before any byte.
std::optional<std::string> ReadInputLine();
