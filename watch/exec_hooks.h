#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct sd_event;
struct sd_event_source;

// One run of an account's program for a report.
struct THookRun {
  // The program and its arguments, as given: never read by a shell.
  std::vector<std::string> Argv;
  // Written to its standard input, which is then closed.
  std::string Input;
  // Added to the environment, "NAME=VALUE" each.
  std::vector<std::string> Environment;
  // Who it ran for, in the failure line ("tallyfen: work: ...").
  std::string Account;
};

// Runs the programs of reports on an sd-event loop: at most `atOnce` at a
// time (the rest wait their turn, in order), each in a process group of its
// own that is killed when it outlives `limit`. A program that cannot start,
// exits non-zero or is killed costs one line on `failures`; the watch goes on.
class TExecHooks {
 public:
  TExecHooks(sd_event* event, std::function<void(const std::string&)> failures, size_t atOnce = 4,
             std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~TExecHooks();
  TExecHooks(const TExecHooks&) = delete;
  TExecHooks& operator=(const TExecHooks&) = delete;

  void Run(THookRun run);
  // The programs running and waiting.
  size_t Running() const { return FRunning.size(); }
  size_t Waiting() const { return FWaiting.size(); }

 private:
  struct TChild {
    TExecHooks* Owner = nullptr;
    pid_t Pid = -1;
    std::string Program;
    std::string Account;
    sd_event_source* Exit = nullptr;
    sd_event_source* Limit = nullptr;
    bool Killed = false;
  };
  void StartWaiting();
  void Start(THookRun run);
  void Finished(TChild* child, int code, int status);
  static int OnExit(sd_event_source*, const siginfo_t* info, void* data);
  static int OnLimit(sd_event_source*, uint64_t, void* data);

  sd_event* FEvent;
  std::function<void(const std::string&)> FFailures;
  size_t FAtOnce;
  std::chrono::milliseconds FLimit;
  std::deque<THookRun> FWaiting;
  std::vector<TChild*> FRunning;
};
