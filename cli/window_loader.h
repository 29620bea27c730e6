#pragma once

#include <string>
#include <vector>

#include "cli/window_start.h"
#include "settings/options.h"

// Whether a window can be opened: a display is named (DISPLAY or
// WAYLAND_DISPLAY), or the toolkit is told which platform to use
// (QT_QPA_PLATFORM, such as the offscreen one of the tests).
bool DisplayAvailable();

// What the window takes of the command line; for an account without a
// password command, also the password the keyring keeps for it (after
// unlocking the keyring through its own prompt). A keyring that cannot give
// it is said in one line on standard error, and the field stays empty.
TWindowStart WindowStartOf(const TCommandLine& commandLine);

// The places the window module is looked for, in order (see
// PrivateModuleCandidates).
std::vector<std::string> WindowModuleCandidates();

// Loads the window module and runs the window; wipes the password `start`
// holds when it ends. Without the module, one line on standard error says
// so, and the result is 1.
int RunWindowModule(int& argc, char** argv, TWindowStart start);
