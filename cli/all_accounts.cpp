#include "cli/all_accounts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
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
// including its socket errors, its --new lock and its output; a crash stays
// in its account.
//
// One account at a time holds the outputs: the first in the file's order
// whose block is not yet complete. Its lines go out as they come; the others
// keep theirs in a spool, in memory up to a cap and past that in an unlinked
// temporary file, until their turn. So a reader sees each account's block
// whole and in order, and memory stays the same whatever an account prints.

namespace {

// What a running account may keep in memory, per output, before the rest
// goes to a file; a finished account waiting for its turn keeps less, so
// that many of them cost little.
constexpr size_t kRunningCap = 1 << 20;
constexpr size_t kWaitingCap = 64 << 10;
constexpr size_t kChunk = 64 << 10;

// An unlinked file in $TMPDIR (or /tmp), readable by this user only.
int TemporaryFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  int lastError = 0;
  for (const std::string& folder : {std::string(tmpdir && *tmpdir ? tmpdir : "/tmp"), std::string("/tmp")}) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string path = folder + "/tallyfen-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    lastError = errno;
  }
  throw Exception(std::string("Cannot make a temporary file for an account's output: ") +
                  std::strerror(lastError));
}

// Bytes kept for later, in order: in memory while they are few, else all in
// a file.
class TSpool {
 public:
  TSpool() = default;
  TSpool(const TSpool&) = delete;
  TSpool& operator=(const TSpool&) = delete;
  ~TSpool() {
    if (FFile >= 0) ::close(FFile);
  }

  void Append(const char* data, size_t size, size_t cap) {
    if (FFile < 0 && FMemory.size() + size <= cap) {
      FMemory.append(data, size);
      return;
    }
    Spill();
    Write(data, size);
  }
  // Moves what memory holds to the file when it is more than `cap`.
  void Shrink(size_t cap) {
    if (FMemory.size() > cap) Spill();
  }
  // Hands everything kept to `take`, in order, a chunk at a time, and forgets it.
  void Replay(const std::function<void(const char*, size_t)>& take) {
    if (!FMemory.empty()) take(FMemory.data(), FMemory.size());
    std::string().swap(FMemory);
    if (FFile < 0) return;
    std::string chunk(kChunk, '\0');
    for (off_t at = 0; at < FFileSize;) {
      const ssize_t got = ::pread(FFile, chunk.data(), chunk.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        throw Exception(std::string("Cannot read an account's output back: ") +
                        (got == 0 ? "the file is shorter than written" : std::strerror(errno)));
      take(chunk.data(), static_cast<size_t>(got));
      at += got;
    }
    ::close(FFile);
    FFile = -1;
    FFileSize = 0;
  }

 private:
  void Spill() {
    if (FFile >= 0) return;
    FFile = TemporaryFile();
    Write(FMemory.data(), FMemory.size());
    std::string().swap(FMemory);
  }
  void Write(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t put = ::pwrite(FFile, data, size, FFileSize);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw Exception(std::string("Cannot keep an account's output: ") + std::strerror(errno));
      data += put;
      size -= static_cast<size_t>(put);
      FFileSize += put;
    }
  }

  std::string FMemory;
  int FFile = -1;
  off_t FFileSize = 0;
};

// One output of an account's check: kept while another account holds the
// outputs, else cut into lines and written.
struct TStream {
  int Fd = -1;
  TSpool Kept;
  // The holder's line so far, when a read ended inside it.
  std::string Tail;
  bool Seen = false;  // whether the check wrote anything here
};

struct TAccountRun {
  std::string Name;
  pid_t Pid = -1;
  TStream Out;
  TStream Err;
  int Status = 0;  // as waitpid gives it
  bool Done = false;
  bool Holding = false;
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
  run.Out.Fd = out[0];
  run.Err.Fd = err[0];
  if (spawned != 0) {
    ::close(run.Out.Fd);
    ::close(run.Err.Fd);
    run.Out.Fd = run.Err.Fd = -1;
    run.Pid = -1;
    const std::string text =
        std::string("tallyfen: cannot start the check: ") + std::strerror(spawned) + "\n";
    run.Err.Kept.Append(text.data(), text.size(), kRunningCap);
    run.Err.Seen = true;
    run.Status = 1 << 8;
    run.Done = true;
  }
}

bool Succeeded(const TAccountRun& run) {
  return WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0;
}

// Writes the checks' output: the holder's lines as they come, under its
// name, the others' kept until their turn.
class TPrinter {
 public:
  explicit TPrinter(bool json)
      : FJson(json), FOutToTerminal(isatty(STDOUT_FILENO) == 1), FErrToTerminal(isatty(STDERR_FILENO) == 1) {}

  void Take(TAccountRun& run, TStream& stream, const char* data, size_t size) {
    stream.Seen = stream.Seen || size > 0;
    if (run.Holding) {
      Write(run, stream, data, size);
    } else {
      stream.Kept.Append(data, size, kRunningCap);
    }
  }

  // Gives `run` the outputs: its name, then what it kept.
  void Hold(TAccountRun& run) {
    run.Holding = true;
    if (!FJson) WriteOutput("== " + run.Name + " ==\n");
    for (TStream* stream : {&run.Out, &run.Err})
      stream->Kept.Replay([&](const char* data, size_t size) { Write(run, *stream, data, size); });
  }

  // Ends the block of `run`, whose check is done: a last line without its
  // line end, and why the check failed when it said nothing.
  void Close(TAccountRun& run) {
    for (TStream* stream : {&run.Out, &run.Err}) {
      if (stream->Tail.empty()) continue;
      std::string lines;
      AddLine(run, *stream, stream->Tail, lines);
      stream->Tail.clear();
      Put(stream == &run.Out, lines);
    }
    if (Succeeded(run) || run.Err.Seen) return;
    std::string lines;
    AddLine(run, run.Err,
            "the check " + (WIFSIGNALED(run.Status)
                                ? "was ended by signal " + std::to_string(WTERMSIG(run.Status))
                                : "ended with status " + std::to_string(WEXITSTATUS(run.Status))),
            lines);
    Put(false, lines);
  }

 private:
  // Writes the whole lines of `data` after the stream's tail; a line longer
  // than the cap is written in pieces, so that no line costs more memory.
  void Write(const TAccountRun& run, TStream& stream, const char* data, size_t size) {
    std::string lines;
    for (size_t start = 0; start < size;) {
      const char* end = static_cast<const char*>(std::memchr(data + start, '\n', size - start));
      const size_t stop = end ? static_cast<size_t>(end - data) : size;
      stream.Tail.append(data + start, stop - start);
      start = end ? stop + 1 : size;
      if (end || stream.Tail.size() >= kRunningCap) {
        AddLine(run, stream, stream.Tail, lines);
        stream.Tail.clear();
      }
    }
    Put(&stream == &run.Out, lines);
  }

  // One line as it goes out: standard error's name their account.
  void AddLine(const TAccountRun& run, const TStream& stream, std::string line, std::string& lines) const {
    const bool out = &stream == &run.Out;
    if (!out) {
      if (line.rfind("tallyfen: ", 0) == 0) line.erase(0, 10);
      line = "tallyfen: " + run.Name + ": " + line;
    }
    lines += (out ? FOutToTerminal : FErrToTerminal) ? TerminalSafeUtf8(line) : line;
    lines += '\n';
  }

  static void Put(bool out, const std::string& lines) {
    if (lines.empty()) return;
    if (out) {
      WriteOutput(lines);
    } else {
      std::cerr << lines << std::flush;
    }
  }

  bool FJson;
  bool FOutToTerminal;
  bool FErrToTerminal;
};

// Waits for output from any running check and hands it on; reaps those whose
// output ended.
void Collect(std::vector<TAccountRun>& runs, size_t& running, TPrinter& printer) {
  std::vector<pollfd> fds;
  std::vector<std::pair<TAccountRun*, TStream*>> owners;
  for (TAccountRun& run : runs) {
    if (run.Done || run.Pid < 0) continue;
    for (TStream* stream : {&run.Out, &run.Err}) {
      if (stream->Fd < 0) continue;
      fds.push_back({stream->Fd, POLLIN, 0});
      owners.push_back({&run, stream});
    }
  }
  if (!fds.empty() && ::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
    throw Exception(std::string("Cannot wait for the checks: ") + std::strerror(errno));
  char buffer[kChunk];
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    auto [run, stream] = owners[i];
    const ssize_t got = ::read(stream->Fd, buffer, sizeof buffer);
    if (got > 0) {
      printer.Take(*run, *stream, buffer, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(stream->Fd);
      stream->Fd = -1;
    }
  }
  for (TAccountRun& run : runs) {
    if (run.Done || run.Pid < 0 || run.Out.Fd >= 0 || run.Err.Fd >= 0) continue;
    while (::waitpid(run.Pid, &run.Status, 0) < 0 && errno == EINTR) {
    }
    run.Done = true;
    --running;
    if (!run.Holding) {
      run.Out.Kept.Shrink(kWaitingCap);
      run.Err.Kept.Shrink(kWaitingCap);
    }
  }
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
    TPrinter printer(json);
    size_t next = 0, printed = 0, running = 0;
    while (printed < runs.size()) {
      for (; running < AccountsAtOnce && next < runs.size(); ++next) {
        Start(runs[next], program, shared);
        if (!runs[next].Done) ++running;
      }
      TAccountRun& holder = runs[printed];
      if (!holder.Holding) printer.Hold(holder);
      if (holder.Done) {
        printer.Close(holder);
        allSucceeded = allSucceeded && Succeeded(holder);
        ++printed;
        continue;
      }
      Collect(runs, running, printer);
    }
  } catch (const Exception& e) {
    std::fflush(stdout);
    std::cerr << FailureLine(e.Message()) << std::flush;
    return 1;
  }
  return allSucceeded ? 0 : 1;
}
