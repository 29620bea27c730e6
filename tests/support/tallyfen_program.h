#pragma once

#include <string>

// The tallyfen program of the build the calling test program belongs to; a
// test fails (and the path is still given) when it is not built there.
std::string TallyfenPath();
