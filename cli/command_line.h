#pragma once

#include <string>
#include <vector>

#include "settings/options.h"
#include "cli/text_view.h"

// The whole command-line mode over the process's standard input, output and
// error; gives the exit status: 0 done, 1 the check failed, 2 a usage error
// or an empty password. The window is not its part: for caWindow it prints
// the usage text.
int CommandLineMain(const std::vector<std::string>& arguments);
