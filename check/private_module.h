#pragma once

#include <string>
#include <vector>

// The program's private shared modules (the window, the keyring) hold what
// the command line must not map until it is needed. They live beside the
// program, not on the library path.

// The places a private module named `fileName` ("tallyfen-window.so") is
// looked for, in order, relative to the program's own file so that a moved
// installation or build tree still finds it: the package's private library
// folder beside the program's folder (an installation: bin/ and lib/ side by
// side), then lib/tallyfen below the program's folder (the build tree, whose
// top holds the program).
std::vector<std::string> PrivateModuleCandidates(const std::string& fileName);

// Loads the first of the candidates that exists and finds `symbol` in it.
// Gives the symbol's address, or nullptr with `problem` saying what went
// wrong (the missing file, the loader's error, or the missing symbol). The
// module is never closed.
void* LoadPrivateModule(const std::string& fileName, const char* symbol, std::string& problem);
