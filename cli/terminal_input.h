#pragma once

#include <string>

// One line from standard input, without its line end; from a terminal it is
// asked for on standard error with `prompt` and typed without echo. A signal
// that ends the program while echo is off turns echo back on first.
std::string ReadPassword(const char* prompt);
