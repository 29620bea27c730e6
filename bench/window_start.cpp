// From starting `tallyfen` (no arguments: the window) to its window shown on
// an X server of the benchmark's own (Xvfb), beside another build's program
// when one is given. "Shown" is when xdotool finds the window mapped and
// viewable; the program's first paint follows the map at once. The programs
// take turns, so that a noisy moment weighs on both.
//
//   bench_window_start [runs] [BEFORE]      (default 15 runs)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WindowShown(const std::string& xdotool) {
  return RunProcess({xdotool, "search", "--onlyvisible", "--name", "^Tallyfen 1.0$"}, "").exitStatus == 0;
}

// Seconds from starting `program` to its window shown, or -1.
double StartToShown(const std::string& program, const std::string& xdotool) {
  const Clock::time_point start = Clock::now();
  const pid_t pid = StartProcess({program}, "/dev/null");
  double seconds = -1;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (WindowShown(xdotool)) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Until the window is gone, the next run would find it at once.
  while (WindowShown(xdotool)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (runs < 1) runs = 1;
  const std::string before = argc > 2 ? argv[2] : "";
  const std::string xvfb = FindProgram("Xvfb");
  const std::string xdotool = FindProgram("xdotool");
  if (xvfb.empty() || xdotool.empty()) {
    std::fprintf(stderr, "Xvfb and xdotool are needed (scripts/deps installs them)\n");
    return 1;
  }
  // A display number nobody uses.
  int display = 90;
  while (access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0) ++display;
  const std::string name = ":" + std::to_string(display);
  const pid_t server =
      StartProcess({xvfb, name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, "/dev/null");
  setenv("DISPLAY", name.c_str(), 1);
  const Clock::time_point waited = Clock::now();
  while (RunProcess({xdotool, "getdisplaygeometry"}, "").exitStatus != 0) {
    if (Clock::now() - waited > std::chrono::seconds(20)) {
      std::fprintf(stderr, "Xvfb did not come up on %s\n", name.c_str());
      kill(server, SIGTERM);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string ours = ExecutableDirectory() + "/tallyfen";
  std::vector<double> ourTimes, beforeTimes;
  bool failed = false;
  // One start of each that is not counted: the file cache.
  StartToShown(ours, xdotool);
  if (!before.empty()) StartToShown(before, xdotool);
  for (int i = 0; i < runs && !failed; ++i) {
    const double our = StartToShown(ours, xdotool);
    failed = our < 0;
    ourTimes.push_back(our);
    if (!before.empty() && !failed) {
      const double their = StartToShown(before, xdotool);
      failed = their < 0;
      beforeTimes.push_back(their);
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (failed) {
    std::fprintf(stderr, "a window did not show within 30 seconds\n");
    return 1;
  }
  std::printf("%-32s %10s\n", "program", "start to shown, s (median)");
  const double ourMedian = Median(ourTimes);
  std::printf("%-32s %10.4f\n", "tallyfen", ourMedian);
  if (before.empty()) return 0;
  const double beforeMedian = Median(beforeTimes);
  std::printf("%-32s %10.4f\n", "before", beforeMedian);
  const bool met = ourMedian <= 1.10 * beforeMedian;
  std::printf("\nMedians of %d runs each. Bar: within 10%% of before: %.2fx %s\n", runs,
              ourMedian / beforeMedian, met ? "met" : "NOT met");
  return met ? 0 : 2;
}
