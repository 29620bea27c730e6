#pragma once

#include <sys/types.h>

#include <string>

// Creates or replaces the file at `path` with `text` and gives it `mode`.
// Throws std::runtime_error when it cannot.
void WriteWholeFile(const std::string& path, const std::string& text, mode_t mode = 0600);
