#pragma once

#include <string>
#include <vector>

#include "settings/options.h"
#include "cli/window_start.h"

// Whether a window can be opened: a display is named (DISPLAY or
// WAYLAND_DISPLAY), or the toolkit is told which platform to use
// (QT_QPA_PLATFORM, such as the offscreen one of the tests).
bool DisplayAvailable();

// What the window takes of the command line.
TWindowStart WindowStartOf(const TCommandLine& commandLine);

// The places the window module is looked for, in order, relative to the
// program's own file so that a moved installation or build tree still finds
// it: the package's private library folder beside the program's folder (an
// installation: bin/ and lib/ side by side), then lib/tallyfen below the
// program's folder (the build tree, whose top holds the program).
std::vector<std::string> WindowModuleCandidates();

// Loads the window module and runs the window. Without the module, one line
// on standard error says so, and the result is 1.
int RunWindowModule(int& argc, char** argv, const TWindowStart& start);
