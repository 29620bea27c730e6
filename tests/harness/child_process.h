#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What a finished program did and what it cost.
struct ProcessResult {
  int exitStatus = -1;  // -1 when a signal ended it
  int signal = 0;       // the signal that ended it, or 0
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
  double wallSeconds = 0;
  double cpuSeconds = 0;  // user + system time of the program itself
  long maxRssKiB = 0;     // its peak resident memory
};

// Runs argv[0] (a path, not searched on PATH) with `input` on its standard
// input, which is then closed, and waits for it. Its own resource use comes
// from wait4, so nothing else running in this process is counted.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input);

// Runs programs from a helper process forked when the launcher is made. On
// Linux a child's peak memory (ru_maxrss) counts the memory of the process it
// was forked from, so to measure a program's own peak, make the launcher
// while this process is still small, and run the program through it.
class ProcessLauncher {
 public:
  ProcessLauncher();
  ~ProcessLauncher();
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;

  // As RunProcess, run by the helper.
  ProcessResult Run(const std::vector<std::string>& argv, const std::string& input);

 private:
  int FSocket = -1;
  pid_t FHelper = -1;
};

// Starts argv[0] in the background with standard input from /dev/null and
// standard output and error appended to `logPath`; returns its pid.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logPath);

// The first executable called `name` in PATH or in /usr/sbin and /sbin (where
// daemons live even when PATH leaves them out), or "" when there is none.
std::string FindProgram(const std::string& name);

// The folder holding the running program.
std::string ExecutableDirectory();
