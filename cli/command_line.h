#pragma once

#include <string>
#include <vector>

#include "cli/text_view.h"
#include "settings/options.h"

// The whole command-line mode over the process's standard input, output and
// error; gives the exit status: 0 done, 1 the check failed, 2 a usage error
// or an empty password. The window is not its part: for caWindow it prints
// the usage text.
int CommandLineMain(const std::vector<std::string>& arguments);

// The access token of an account that signed in with OAuth 2 (auth =
// "oauth"), refreshed when it would run out during a check. Raises Exception
// saying what to run when the account has not signed in or its sign-in ended.
std::string OAuthAccessToken(const TCommandLine& commandLine);
