/*
 * Runs the program under test as a child with pipes on all three standard streams, so a test can
 * wait for what it prints. The constructor forks and execs, writes the whole input and closes the
 * child's standard input. Read gathers whatever arrives on either output pipe within 100 ms, and
 * the WaitFor methods call it in a loop until their condition or deadline is met. Stop ends the
 * child and drains its pipes. Deliver drops a message into a maildir, and MemoryHolds searches a
 * process's writable memory for a string.
 */
#include "tests/support/watch_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string_view>

#include "tests/support/tallyfen_program.h"

WatchProcess::WatchProcess(const std::vector<std::string>& arguments, const std::string& input) {
  int in[2], out[2], err[2];
  // Unless all three pipes open, no child is started.
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
  const std::string program = TallyfenPath();
  FPid = fork();
  // In the child the pipe ends become descriptors 0, 1 and 2 and every original pipe descriptor is
  // closed, so the child sees end of input once the parent closes its write end; if execv returns,
  // _exit(127) ends the child without running exit handlers.
  if (FPid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // execv needs writable char pointers, so the arguments are kept in `texts` for the pointers to
    // point into.
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes the ends it does not use; closing in[1] after the write gives the child end
  // of input, and closing out[1] and err[1] lets reads see end of file when the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  FOut = out[0];
  FErr = err[0];
}

WatchProcess::~WatchProcess() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  if (FOut >= 0) close(FOut);
  if (FErr >= 0) close(FErr);
}

void WatchProcess::Read() {
  pollfd fds[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
  // Waits at most 100 ms and returns with nothing read when nothing is ready or poll fails; each
  // ready stream gets one read of up to 4096 bytes.
  if (poll(fds, 2, 100) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) (i == 0 ? FOutText : FErrText).append(buffer, static_cast<size_t>(got));
  }
}

std::vector<std::string> WatchProcess::WaitForLines(size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines;
    // Rebuilds the complete lines from all output so far on each pass; text after the last newline
    // is not counted until its newline arrives.
    for (size_t at = 0, end; (end = FOutText.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(FOutText.substr(at, end - at));
    // At the deadline it returns whatever lines there are, possibly fewer than count.
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    Read();
  }
}

bool WatchProcess::WaitForOutput(const std::string& text, size_t times, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t count = 0;
    // Counts non-overlapping matches: "aa" in "aaaa" counts 2.
    for (size_t at = 0; (at = FOutText.find(text, at)) != std::string::npos; at += text.size()) ++count;
    if (count >= times) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    Read();
  }
}

bool WatchProcess::WaitForError(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (FErrText.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Read();
  }
  return true;
}

void WatchProcess::Signal(int signal) {
  kill(FPid, signal);
}

int WatchProcess::Stop() {
  kill(FPid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Keeps reading while waiting, so the child is not blocked on a full pipe while trying to
    // exit.
    Read();
    const pid_t done = waitpid(FPid, &status, WNOHANG);
    if (done == FPid) break;
    // After 60 seconds the child is killed and the result is -1.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
      FPid = -1;
      return -1;
    }
  }
  FPid = -1;
  // A few more reads collect output still in the pipes after the exit.
  for (int i = 0; i < 5; ++i) Read();
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WatchProcess::Out() {
  return FOutText;
}

std::string WatchProcess::Err() {
  return FErrText;
}

void Deliver(const std::string& maildir, const std::string& subject) {
  static int serial = 0;
  // The time, the process ID and a rising counter keep names distinct within and across test
  // processes.
  const std::string name = std::to_string(time(nullptr)) + ".watch" + std::to_string(getpid()) + "_" +
                           std::to_string(++serial) + ".test";
  const std::string temporary = maildir + "/tmp/" + name;
  {
    // The message is written in tmp first and then renamed into new, so a reader of new never sees
    // a half-written file.
    std::ofstream file(temporary, std::ios::binary);
    file << "From: Reporter <reporter@example.org>\r\nTo: bugs@example.org\r\nSubject: " << subject
         << "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" << name
         << "@example.org>\r\n\r\nbody\r\n";
  }
  struct stat owner {};
  stat(maildir.c_str(), &owner);
  // Gives the file the maildir's owner, for a test running as another user than the mailbox's
  // owner.
  if (chown(temporary.c_str(), owner.st_uid, owner.st_gid) != 0) {
  }
  rename(temporary.c_str(), (maildir + "/new/" + name).c_str());
}

bool MemoryHolds(pid_t pid, const std::string& secret, bool& readable) {
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build keeps freed memory as it was (its quarantine) and maps
  // terabytes of shadow memory: there is nothing to learn here.
  (void)pid;
  (void)secret;
  readable = false;
  return false;
#else
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  readable = memory >= 0;
  // readable tells whether the process's memory could be opened at all; an empty secret is never
  // reported found.
  if (!readable || secret.empty()) return false;
  // Read a piece at a time; each piece starts with the end of the one
  // before, so that a secret across the seam is found too.
  constexpr size_t kPiece = 1 << 20;
  std::string piece(kPiece + secret.size(), '\0');
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char permissions[5] = {};
    // Only regions that are both readable and writable are searched.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, permissions) != 3 || permissions[0] != 'r' ||
        permissions[1] != 'w')
      continue;
    size_t kept = 0;
    for (unsigned long at = from; at < to && !found; at += kPiece) {
      const size_t want = std::min<size_t>(kPiece, to - at);
      const ssize_t got = pread(memory, piece.data() + kept, want, static_cast<off_t>(at));
      // A piece that cannot be read ends the search of that region only.
      if (got <= 0) break;
      const size_t size = kept + static_cast<size_t>(got);
      found = std::string_view(piece.data(), size).find(secret) != std::string_view::npos;
      // Carries the last secret.size() - 1 bytes to the front for the next read: with an 8-byte
      // secret, 7 bytes carry over, enough for a match across the seam without finding an
      // already-seen whole one again.
      kept = std::min(size, secret.size() - 1);
      std::memmove(piece.data(), piece.data() + size - kept, kept);
    }
  }
  close(memory);
  return found;
#endif
}
