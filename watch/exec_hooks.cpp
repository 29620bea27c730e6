#include "watch/exec_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

TExecHooks::TExecHooks(sd_event* event, std::function<void(const std::string&)> failures, size_t atOnce,
                       std::chrono::milliseconds limit)
    : FEvent(sd_event_ref(event)), FFailures(std::move(failures)), FAtOnce(atOnce), FLimit(limit) {}

TExecHooks::~TExecHooks() {
  // A program still running when the watcher ends is left to finish: it
  // holds a report of its own, and its process group is not ours to end.
  for (TChild* child : FRunning) {
    sd_event_source_disable_unref(child->Exit);
    sd_event_source_disable_unref(child->Limit);
    delete child;
  }
  sd_event_unref(FEvent);
}

void TExecHooks::Run(THookRun run) {
  FWaiting.push_back(std::move(run));
  StartWaiting();
}

void TExecHooks::StartWaiting() {
  while (FRunning.size() < FAtOnce && !FWaiting.empty()) {
    THookRun run = std::move(FWaiting.front());
    FWaiting.pop_front();
    Start(std::move(run));
  }
}

void TExecHooks::Start(THookRun run) {
  const std::string program = run.Argv.front();
  const auto fail = [&](const std::string& why) {
    FFailures("tallyfen: " + run.Account + ": the command " + program + " " + why);
  };
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return fail(std::string("could not start: ") + std::strerror(errno));
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // The report's own values replace any the watcher was started with.
    if (text.rfind("TALLYFEN_", 0) == 0) continue;
    environment.push_back(text);
  }
  environment.insert(environment.end(), run.Environment.begin(), run.Environment.end());
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& text : run.Argv) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  // Its output must not mix with the announcements on standard output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a limit ends whatever it started; and
  // the signals the watcher blocks for its loop unblocked again.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    return fail(std::string("could not start: ") + std::strerror(spawned));
  }
  // A report is a few hundred bytes, far less than a pipe holds, so that this
  // never waits; a program that does not read it loses nothing of ours.
  fcntl(input[1], F_SETFL, O_NONBLOCK);
  const ssize_t written = write(input[1], run.Input.data(), run.Input.size());
  (void)written;
  close(input[1]);
  auto* child = new TChild{this, pid, program, run.Account};
  sd_event_add_child(FEvent, &child->Exit, pid, WEXITED, OnExit, child);
  uint64_t now = 0;
  sd_event_now(FEvent, CLOCK_MONOTONIC, &now);
  sd_event_add_time(FEvent, &child->Limit, CLOCK_MONOTONIC,
                    now + static_cast<uint64_t>(std::chrono::microseconds(FLimit).count()), 0, OnLimit,
                    child);
  FRunning.push_back(child);
}

int TExecHooks::OnExit(sd_event_source*, const siginfo_t* info, void* data) {
  auto* child = static_cast<TChild*>(data);
  child->Owner->Finished(child, info->si_code, info->si_status);
  return 0;
}

int TExecHooks::OnLimit(sd_event_source*, uint64_t, void* data) {
  auto* child = static_cast<TChild*>(data);
  child->Killed = true;
  kill(-child->Pid, SIGKILL);
  kill(child->Pid, SIGKILL);
  return 0;
}

void TExecHooks::Finished(TChild* child, int code, int status) {
  std::string why;
  if (child->Killed) {
    why = "did not end within " + std::to_string(FLimit.count() / 1000) + " s and was stopped";
  } else if (code == CLD_EXITED && status != 0) {
    why = "failed with exit status " + std::to_string(status);
  } else if (code == CLD_KILLED || code == CLD_DUMPED) {
    why = "was ended by signal " + std::to_string(status);
  }
  if (!why.empty()) FFailures("tallyfen: " + child->Account + ": the command " + child->Program + " " + why);
  FRunning.erase(std::find(FRunning.begin(), FRunning.end(), child));
  sd_event_source_disable_unref(child->Exit);
  sd_event_source_disable_unref(child->Limit);
  delete child;
  StartWaiting();
}
