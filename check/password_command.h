#pragma once

#include <chrono>
#include <string>

// How long a password command may take before it is stopped.
inline constexpr std::chrono::milliseconds PasswordCommandTimeLimit{30000};

// Runs `command` through "/bin/sh -c" in a process group of its own, with
// standard input from /dev/null, and gives the first line of its standard
// output without the line end: the password or token. The secret is only
// ever read from the command's output; it is never put on a command line or
// into an environment. A non-zero exit, a command that is still running after
// `timeLimit` (its whole process group is then killed), or an empty first
// line raises Exception "The password command failed: <the first line of its
// standard error, or its exit status>.". Its standard error is not shown
// otherwise, nor when that line holds any line of its output.
std::string RunPasswordCommand(const std::string& command,
                               std::chrono::milliseconds timeLimit = PasswordCommandTimeLimit);
