/*
 * Returns the first of three locations beside the test executable that is executable; otherwise it
 * records a non-fatal test failure and returns the first.
 */
#include "tests/support/tallyfen_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/harness/child_process.h"

std::string TallyfenPath() {
  std::string dir = ExecutableDirectory();
  for (const char* candidate : {"/tallyfen", "/app/tallyfen", "/../../tallyfen"}) {
    if (access((dir + candidate).c_str(), X_OK) == 0) return dir + candidate;
  }
  ADD_FAILURE() << "the tallyfen program is not built beside " << dir;
  return dir + "/tallyfen";
}
