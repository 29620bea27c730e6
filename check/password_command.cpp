#include "check/password_command.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "check/secret_memory.h"
#include "platform/locale/code_page.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"

extern char** environ;

namespace {

// Only the first line of each stream is used; the rest is read and dropped
// so that the command never blocks on a full pipe.
constexpr size_t kKeptOutput = 64 * 1024;
constexpr size_t kKeptError = 4 * 1024;
// A reason longer than this is cut: it ends up in one line of an error box.
constexpr size_t kReasonCut = 300;

[[noreturn]] void Fail(const std::string& reason) {
  throw Exception("The password command failed: " + reason + ".");
}

[[noreturn]] void FailToStart(const char* what) {
  Fail(std::string(what) + ": " + std::strerror(errno));
}

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) : FFd(fd) {}
  ~TFileDescriptor() { Reset(); }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFd; }
  void Reset(int fd = -1) {
    if (FFd >= 0) close(FFd);
    FFd = fd;
  }

 private:
  int FFd = -1;
};

struct TPipe {
  TFileDescriptor read, write;
  TPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) FailToStart("cannot make a pipe");
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
};

// The first line of `text` without its LF or CR LF.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads what is there; false at the end of the stream (or a read error).
// `kept` has room reserved for `keep` bytes, so that a secret in it is never
// left behind in memory given back by a growing string.
bool ReadSome(int fd, std::string& kept, size_t keep) {
  char chunk[4096];
  bool open = true;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = n < 0 && errno == EAGAIN;
      break;
    }
    if (kept.size() < keep) kept.append(chunk, std::min(static_cast<size_t>(n), keep - kept.size()));
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return open;
}

// Whether the first line of standard error, as the command wrote it, shows
// any of `output`'s lines: the secret may be any of them to the person who
// wrote the command (the first line was empty, or the command failed after
// printing it). `cut` tells that the line went on past what was kept; then
// its end may hold the start of a line of output.
bool ShowsOutput(const std::string& written, bool cut, const std::string& output) {
  const std::string writtenText = Utf8ToAnsi(written);
  for (size_t start = 0; start < output.size();) {
    const size_t end = std::min(output.find('\n', start), output.size());
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (written.find(line) != std::string::npos ||
        writtenText.find(Utf8ToAnsi(std::string(line))) != std::string::npos)
      return true;
    if (!cut) continue;
    for (size_t from = written.size() - std::min(written.size(), line.size() - 1); from < written.size();
         ++from) {
      const size_t tail = written.size() - from;
      if (line.compare(0, tail, std::string_view(written).substr(from)) == 0) return true;
    }
  }
  return false;
}

// The reason shown for a failure: the first line of standard error, unless
// there is none or it holds what was or could have been the secret. The line
// is searched as the command wrote it, before any conversion could change
// the secret's bytes.
std::string Reason(const std::string& errorText, const std::string& output, const std::string& otherwise) {
  const std::string written = FirstLine(errorText);
  const bool cut = errorText.find('\n') == std::string::npos && errorText.size() >= kKeptError;
  if (ShowsOutput(written, cut, output)) return otherwise;
  std::string line = Trim(Utf8ToAnsi(written));
  while (!line.empty() && line.back() == '.') line.pop_back();
  if (line.empty()) return otherwise;
  if (line.size() > kReasonCut) line = line.substr(0, kReasonCut) + "...";
  return line;
}

std::string DurationText(std::chrono::milliseconds duration) {
  const auto count = static_cast<int32_t>(duration.count());
  return count % 1000 == 0 ? IntToStr(count / 1000) + " seconds" : IntToStr(count) + " ms";
}

std::string ExitReason(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + IntToStr(WTERMSIG(status));
  return "exit status " + IntToStr(WEXITSTATUS(status));
}

// The controlling terminal while this process is in its foreground: a
// command that asks for a passphrase there (gpg's pinentry, pass) gets it for
// as long as it runs, and this process takes it back after. Without a
// terminal, or in the background, nothing changes.
class TTerminalHandOver {
 public:
  TTerminalHandOver() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (tcgetpgrp(fd) == getpgrp()) {
      FTerminal.Reset(fd);
    } else {
      close(fd);
    }
  }
  ~TTerminalHandOver() {
    if (FHandedOver) SetForeground(getpgrp());
  }
  TTerminalHandOver(const TTerminalHandOver&) = delete;
  TTerminalHandOver& operator=(const TTerminalHandOver&) = delete;

  // Gives the terminal to process group `group`, and wakes it should it have
  // touched the terminal (and been stopped) before it had it.
  void HandTo(pid_t group) {
    if (FTerminal.Get() < 0) return;
    FHandedOver = SetForeground(group);
    kill(-group, SIGCONT);
  }

 private:
  // A process in the background that sets the foreground gets SIGTTOU
  // unless it blocks it.
  bool SetForeground(pid_t group) const {
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    const bool set = tcsetpgrp(FTerminal.Get(), group) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return set;
  }

  TFileDescriptor FTerminal;
  bool FHandedOver = false;
};

}  // namespace

std::string RunPasswordCommand(const std::string& command, std::chrono::milliseconds timeLimit) {
  KeepSecretsOutOfCoreDumps();
  TTerminalHandOver terminal;
  TPipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.Get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a time-out ends everything the command
  // started; signals as a freshly started program has them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    errno = spawned;
    FailToStart("cannot start /bin/sh");
  }
  out.write.Reset();
  err.write.Reset();
  // The command's group is its shell's pid.
  terminal.HandTo(pid);
  fcntl(out.read.Get(), F_SETFL, O_NONBLOCK);
  fcntl(err.read.Get(), F_SETFL, O_NONBLOCK);
  // Becomes readable when the shell has ended, even while something it
  // started in the background still holds the pipes open.
  TFileDescriptor exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  // Declared before the wiper, which must wipe them before they are freed.
  std::string output, errorText, secret;
  output.reserve(kKeptOutput);
  TSecretWiper wiper;
  wiper.Add(output);
  wiper.Add(secret);
  bool outOpen = true, errOpen = true, timedOut = false;
  int status = 0;
  for (;;) {
    // A stopped command (one that asked a terminal it does not hold) runs
    // into the time limit like a hanging one.
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd fds[3] = {{outOpen ? out.read.Get() : -1, POLLIN, 0},
                     {errOpen ? err.read.Get() : -1, POLLIN, 0},
                     {exited.Get(), POLLIN, 0}};
    // Without a pidfd the end of the shell is looked for every 50 ms.
    const int wait = exited.Get() >= 0 ? static_cast<int>(left.count()) : std::min<int>(50, left.count());
    if (poll(fds, 3, wait) < 0 && errno != EINTR) break;
    if (outOpen && fds[0].revents != 0) outOpen = ReadSome(out.read.Get(), output, kKeptOutput);
    if (errOpen && fds[1].revents != 0) errOpen = ReadSome(err.read.Get(), errorText, kKeptError);
  }
  // What the command wrote before it ended is still in the pipes.
  if (outOpen) ReadSome(out.read.Get(), output, kKeptOutput);
  if (errOpen) ReadSome(err.read.Get(), errorText, kKeptError);

  secret = FirstLine(output);
  // A command that hangs may have said anything before; the time-out is the cause.
  if (timedOut) Fail("no answer within " + DurationText(timeLimit));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(Reason(errorText, output, ExitReason(status)));
  if (secret.empty()) Fail(Reason(errorText, output, "its first line of output is empty"));
  std::string result = secret;
  return result;
}
