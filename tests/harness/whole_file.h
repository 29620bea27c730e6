#pragma once

#include <sys/types.h>

#include <string>

// Creates or replaces the file at `path` with `text` and gives it `mode`.
// Throws std::runtime_error when it cannot.
void WriteWholeFile(const std::string& path, const std::string& text, mode_t mode = 0600);

// The whole file at `path`, or the empty text when it cannot be read (a
// daemon's log that is not written yet).
std::string ReadWholeFile(const std::string& path);
