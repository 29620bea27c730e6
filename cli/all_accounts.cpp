#include "cli/all_accounts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli/text_view.h"
#include "platform/rtl/exception.h"

extern char** environ;

// Each account is checked in a process of its own, running this program,
// rather than on a thread. The check path is not made for threads: the
// socket stack every connection shares is a process-wide object created and
// destroyed under a plain user count (net/stack.cpp), the time-zone and code
// page settings are process state, the views write straight to standard
// output, and the notification needs the process's one Qt application
// object. In a process of its own each check keeps all of that to itself,
// including its socket errors, its --new lock and its output, which is
// printed whole once the account is done; a crash stays in its account.

namespace {

struct TAccountRun {
  std::string Name;
  pid_t Pid = -1;
  int Out = -1;
  int Err = -1;
  std::string OutText;
  std::string ErrText;
  int Status = 0;  // as waitpid gives it
  bool Done = false;
};

std::string ThisProgram() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw Exception(std::string("Cannot find this program: ") + std::strerror(errno));
  return std::string(path, static_cast<size_t>(length));
}

void Start(TAccountRun& run, const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts = {program, "--account", run.Name};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw Exception(std::string("Cannot make a pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw Exception(std::string("Cannot make a pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int spawned = posix_spawn(&run.Pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  run.Out = out[0];
  run.Err = err[0];
  if (spawned != 0) {
    ::close(run.Out);
    ::close(run.Err);
    run.Out = run.Err = -1;
    run.Pid = -1;
    run.ErrText = std::string("tallyfen: cannot start the check: ") + std::strerror(spawned) + "\n";
    run.Status = 1 << 8;
    run.Done = true;
  }
}

// Reads what is there from `fd` into `text`; closes it at its end.
void Drain(int& fd, std::string& text) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    text.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(fd);
    fd = -1;
  }
}

// Waits for output from any running check; reaps those whose output ended.
void Collect(std::vector<TAccountRun>& runs, size_t& running) {
  std::vector<pollfd> fds;
  std::vector<std::pair<TAccountRun*, bool>> owners;  // the run, and whether it is its standard output
  for (TAccountRun& run : runs) {
    if (run.Done || run.Pid < 0) continue;
    if (run.Out >= 0) {
      fds.push_back({run.Out, POLLIN, 0});
      owners.push_back({&run, true});
    }
    if (run.Err >= 0) {
      fds.push_back({run.Err, POLLIN, 0});
      owners.push_back({&run, false});
    }
  }
  if (!fds.empty() && ::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
    throw Exception(std::string("Cannot wait for the checks: ") + std::strerror(errno));
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    TAccountRun& run = *owners[i].first;
    if (owners[i].second) {
      Drain(run.Out, run.OutText);
    } else {
      Drain(run.Err, run.ErrText);
    }
  }
  for (TAccountRun& run : runs) {
    if (run.Done || run.Pid < 0 || run.Out >= 0 || run.Err >= 0) continue;
    while (::waitpid(run.Pid, &run.Status, 0) < 0 && errno == EINTR) {
    }
    run.Done = true;
    --running;
  }
}

bool Succeeded(const TAccountRun& run) {
  return WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0;
}

// Prints an account's output whole; its failures name the account.
void Print(const TAccountRun& run, bool json) {
  const bool outToTerminal = isatty(STDOUT_FILENO) == 1;
  const std::string out = outToTerminal ? TerminalSafeUtf8(run.OutText) : run.OutText;
  WriteOutput(json ? out : "== " + run.Name + " ==\n" + out);
  std::string errors;
  size_t start = 0;
  while (start < run.ErrText.size()) {
    size_t end = run.ErrText.find('\n', start);
    if (end == std::string::npos) end = run.ErrText.size();
    std::string line = run.ErrText.substr(start, end - start);
    if (line.rfind("tallyfen: ", 0) == 0) line.erase(0, 10);
    errors += "tallyfen: " + run.Name + ": " + line + "\n";
    start = end + 1;
  }
  if (!Succeeded(run) && errors.empty()) {
    errors = "tallyfen: " + run.Name + ": the check " +
             (WIFSIGNALED(run.Status) ? "was ended by signal " + std::to_string(WTERMSIG(run.Status))
                                      : "ended with status " + std::to_string(WEXITSTATUS(run.Status))) +
             "\n";
  }
  std::cerr << (isatty(STDERR_FILENO) == 1 ? TerminalSafeUtf8(errors) : errors) << std::flush;
}

}  // namespace

int CheckAccounts(const std::vector<std::string>& names, const std::vector<std::string>& arguments,
                  bool json) {
  std::vector<std::string> shared;
  for (const std::string& argument : arguments)
    if (argument != "--accounts") shared.push_back(argument);
  std::vector<TAccountRun> runs(names.size());
  for (size_t i = 0; i < names.size(); ++i) runs[i].Name = names[i];
  bool allSucceeded = true;
  try {
    const std::string program = ThisProgram();
    size_t next = 0, printed = 0, running = 0;
    while (printed < runs.size()) {
      for (; running < AccountsAtOnce && next < runs.size(); ++next) {
        Start(runs[next], program, shared);
        if (!runs[next].Done) ++running;
      }
      Collect(runs, running);
      for (; printed < runs.size() && runs[printed].Done; ++printed) {
        Print(runs[printed], json);
        allSucceeded = allSucceeded && Succeeded(runs[printed]);
      }
    }
  } catch (const Exception& e) {
    std::fflush(stdout);
    std::cerr << FailureLine(e.Message()) << std::flush;
    return 1;
  }
  return allSucceeded ? 0 : 1;
}
