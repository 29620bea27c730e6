#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"

namespace {

// Asked for the window where none can be opened, the program says so and
// what to do instead, rather than letting the toolkit abort.
TEST(NoDisplay, TheWindowIsRefusedWithAHintAndStatus1) {
  const char* binary = std::getenv("TALLYFEN_BINARY");
  ASSERT_NE(nullptr, binary) << "TALLYFEN_BINARY is not set";
  EnvScope noX("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr),
      noPlatform("QT_QPA_PLATFORM", nullptr);
  const std::vector<std::vector<std::string>> windowArguments = {
      {}, {"--server", "pop.example.com:110", "--user", "bugs@example.com"}};
  for (const std::vector<std::string>& arguments : windowArguments) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = RunProcess(argv, "");
    EXPECT_EQ(1, result.exitStatus) << "signal " << result.signal;
    EXPECT_EQ("", result.out);
    EXPECT_EQ(
        "tallyfen: no display to open the window on (DISPLAY/WAYLAND_DISPLAY unset); use --check to run "
        "from a terminal\n",
        result.err);
  }
  // The command-line check needs no display.
  const ProcessResult version = RunProcess({binary, "--version"}, "");
  EXPECT_EQ(0, version.exitStatus);
  EXPECT_EQ("tallyfen 1.0\n", version.out);
}

// A display that is named but cannot be reached: the same, naming it and
// what the toolkit found, instead of the toolkit's abort.
TEST(NoDisplay, AnUnreachableDisplayIsRefusedWithAHintAndStatus1) {
  const char* binary = std::getenv("TALLYFEN_BINARY");
  ASSERT_NE(nullptr, binary) << "TALLYFEN_BINARY is not set";
  EnvScope x("DISPLAY", ":4242"), noWayland("WAYLAND_DISPLAY", nullptr),
      noPlatform("QT_QPA_PLATFORM", nullptr);
  const ProcessResult result = RunProcess({binary}, "");
  EXPECT_EQ(1, result.exitStatus) << "signal " << result.signal;
  EXPECT_EQ("", result.out);
  const std::string start = "tallyfen: cannot open the window on the display (DISPLAY=:4242): ";
  const std::string end = "; use --check to run from a terminal\n";
  EXPECT_EQ(result.err.compare(0, start.size(), start), 0) << result.err;
  ASSERT_GT(result.err.size(), end.size());
  EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
}

// Without its window module, or with a file in its place that is none, the
// program says in one line that the window cannot be loaded, with status 1;
// the command line still works without the module.
TEST(NoDisplay, AProgramWithoutItsWindowModuleSaysSoInOneLine) {
  const char* binary = std::getenv("TALLYFEN_BINARY");
  ASSERT_NE(nullptr, binary) << "TALLYFEN_BINARY is not set";
  char name[] = "/tmp/tallyfen_nomodule_XXXXXX";
  const std::string folder = mkdtemp(name);
  ASSERT_EQ(0, RunProcess({"/bin/cp", binary, folder + "/tallyfen"}, "").exitStatus);
  EnvScope x("DISPLAY", ":4242"), noWayland("WAYLAND_DISPLAY", nullptr),
      noPlatform("QT_QPA_PLATFORM", nullptr);
  const std::string end = "); use --check to run from a terminal\n";
  const struct {
    std::string module;  // what is put where the build keeps the module, if anything
    std::string start;
  } cases[] = {
      {"", "tallyfen: cannot load the window (no " + folder + "/"},
      {"not a module", "tallyfen: cannot load the window (" + folder + "/lib/tallyfen/tallyfen-window.so: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    if (!c.module.empty()) {
      ASSERT_EQ(0, RunProcess({"/bin/mkdir", "-p", folder + "/lib/tallyfen"}, "").exitStatus);
      WriteWholeFile(folder + "/lib/tallyfen/tallyfen-window.so", c.module);
    }
    const ProcessResult result = RunProcess({folder + "/tallyfen"}, "");
    EXPECT_EQ(1, result.exitStatus) << "signal " << result.signal;
    EXPECT_EQ("", result.out);
    EXPECT_EQ(0u, result.err.rfind(c.start, 0)) << result.err;
    ASSERT_GT(result.err.size(), end.size());
    EXPECT_EQ(end, result.err.substr(result.err.size() - end.size())) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  }
  const ProcessResult version = RunProcess({folder + "/tallyfen", "--version"}, "");
  EXPECT_EQ(0, version.exitStatus);
  EXPECT_EQ("tallyfen 1.0\n", version.out);
  RunProcess({"/bin/rm", "-rf", folder}, "");
}

}  // namespace
