/*
 * Runs other programs for the tests, feeding them their input and collecting both outputs, the
 * exit status and their own CPU time and peak memory. RunProcess wires three close-on-exec pipes
 * to the child and polls them until both outputs close, then reaps the child with wait4.
 * ProcessLauncher forks a helper once at construction and sends each request over a Unix socket as
 * raw, length-prefixed values; the helper runs RunProcess and writes the result fields back in a
 * fixed order. StartProcess starts a background program with its output appended to a log, and
 * FindProgram searches PATH plus two system folders.
 */
#include "tests/harness/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// errno is read when the exception is built, so this must be called straight after the failing
// call.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The pointers point into `argv`'s strings and stay valid only while `argv` lives unchanged. The
// trailing null is the terminator execv needs.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const std::vector<char*>& argv) {
  // RunProcess ignores SIGPIPE while it runs, and an ignored disposition survives exec; resetting
  // it gives the child normal pipe behaviour.
  signal(SIGPIPE, SIG_DFL);
  execv(argv[0], argv.data());
  // Reached only when execv fails. Status 127 reports it, and _exit skips the forked copy's atexit
  // handlers and stdio buffers.
  _exit(127);
}

void SendAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // Loops over partial writes and retries EINTR; a zero or failed write throws.
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write to the launcher");
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// Returns false on end of file or error, which is how each end notices the other has gone.
bool ReceiveAll(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sends the value's raw bytes in host layout. Both ends are forks of one program, so sizes and
// byte order agree.
template <typename T>
void SendValue(int fd, const T& value) {
  SendAll(fd, &value, sizeof value);
}

void SendText(int fd, const std::string& text) {
  SendValue(fd, text.size());
  SendAll(fd, text.data(), text.size());
}

template <typename T>
bool ReceiveValue(int fd, T& value) {
  return ReceiveAll(fd, &value, sizeof value);
}

// A zero size gives an empty string, and ReceiveAll returns true without reading.
bool ReceiveText(int fd, std::string& text) {
  size_t size;
  if (!ReceiveValue(fd, size)) return false;
  text.resize(size);
  return ReceiveAll(fd, text.data(), size);
}

// The helper's loop: a request is the argument count, the arguments and the
// input; the answer is the result's fields in order.
[[noreturn]] void ServeLaunches(int fd) {
  for (;;) {
    size_t count;
    if (!ReceiveValue(fd, count)) _exit(0);
    std::vector<std::string> argv(count);
    std::string input;
    for (std::string& arg : argv) {
      if (!ReceiveText(fd, arg)) _exit(1);
    }
    if (!ReceiveText(fd, input)) _exit(1);
    ProcessResult result;
    try {
      result = RunProcess(argv, input);
    } catch (const std::exception& failure) {
      result.err = failure.what();
    }
    // This order must match the reads in ProcessLauncher::Run field by field.
    SendValue(fd, result.exitStatus);
    SendValue(fd, result.signal);
    SendText(fd, result.out);
    SendText(fd, result.err);
    SendValue(fd, result.wallSeconds);
    SendValue(fd, result.cpuSeconds);
    SendValue(fd, result.maxRssKiB);
  }
}

}  // namespace

ProcessLauncher::ProcessLauncher() {
  int pair[2];
  // SOCK_CLOEXEC keeps the socket out of programs the helper executes.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  FHelper = fork();
  if (FHelper < 0) Fail("fork");
  if (FHelper == 0) {
    // Each side closes the other's end, so closing FSocket later is the only thing keeping the
    // helper's socket open and it then sees end of file.
    close(pair[0]);
    ServeLaunches(pair[1]);
  }
  close(pair[1]);
  FSocket = pair[0];
}

ProcessLauncher::~ProcessLauncher() {
  // Closing the socket makes the helper exit; waitpid then reaps it.
  close(FSocket);
  waitpid(FHelper, nullptr, 0);
}

ProcessResult ProcessLauncher::Run(const std::vector<std::string>& argv, const std::string& input) {
  SendValue(FSocket, argv.size());
  for (const std::string& arg : argv) SendText(FSocket, arg);
  SendText(FSocket, input);
  ProcessResult result;
  // Any short read means the helper died mid-answer.
  if (!ReceiveValue(FSocket, result.exitStatus) || !ReceiveValue(FSocket, result.signal) ||
      !ReceiveText(FSocket, result.out) || !ReceiveText(FSocket, result.err) ||
      !ReceiveValue(FSocket, result.wallSeconds) || !ReceiveValue(FSocket, result.cpuSeconds) ||
      !ReceiveValue(FSocket, result.maxRssKiB)) {
    throw std::runtime_error("the launcher process ended");
  }
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    Fail("pipe");
  }
  // The pointers are built before fork so the child allocates nothing before exec.
  std::vector<char*> pointers = ArgvPointers(argv);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    // dup2 gives the child's 0, 1 and 2 without close-on-exec, while every pipe end itself closes
    // at exec.
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    ExecChild(pointers);
  }
  // The parent must drop the child's ends, or reading the outputs would never see end of file
  // while the parent still held a write end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);

  // A child that exits without reading its input must not kill us by SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // The disposition is process-wide and is restored after the child is reaped.
  sigaction(SIGPIPE, &ignore, &previous);

  ProcessResult result;
  size_t written = 0;
  int inFd = inPipe[1];
  // Empty input is closed at once so the child sees end of file immediately. Otherwise
  // non-blocking writes stop a large input from blocking while the child waits for its full output
  // pipe to drain.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  char buffer[65536];
  while (outFd >= 0 || errFd >= 0) {
    // poll skips entries whose descriptor is negative, so closed streams stay in the array
    // harmlessly.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    int* readFds[2] = {&outFd, &errFd};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (*readFds[i] < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(*readFds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(*readFds[i]);
        *readFds[i] = -1;
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Input closes once fully written or on a hard error such as EPIPE.
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  // The loop ends when both outputs close, which may leave input unwritten.
  if (inFd >= 0) close(inFd);

  int status = 0;
  rusage usage{};
  // wait4 reports this child's own usage only, not the process's or its other children's.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail("wait4");
  }
  sigaction(SIGPIPE, &previous, nullptr);
  result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Seconds and microseconds are added separately. For example, 1 s 500000 µs of user time plus 0
  // s 250000 µs of system time gives 1 + 750000 / 1e6 = 1.75.
  result.cpuSeconds =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.maxRssKiB = usage.ru_maxrss;
  // On a signal, exitStatus keeps its -1 and `signal` is set.
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The caller owns the returned pid and must reap it.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) Fail("open " + logPath);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) Fail("open /dev/null");
  std::vector<char*> pointers = ArgvPointers(argv);
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    ExecChild(pointers);
  }
  close(log);
  close(null);
  return pid;
}

std::string FindProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  // Empty entries are skipped rather than taken as the current folder. The loop ends when `start`
  // passes the end: with PATH "/bin", the folders "/bin", "/usr/sbin" and "/sbin" are tried in
  // order.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string ExecutableDirectory() {
  char buffer[4096];
  // readlink writes no terminating null, so the length it returns bounds the string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) Fail("readlink /proc/self/exe");
  std::string path(buffer, static_cast<size_t>(n));
  // Cuts at the last slash, giving the folder without a trailing slash.
  return path.substr(0, path.rfind('/'));
}
