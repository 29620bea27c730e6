#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// `tallyfen --watch` running in the background for a test: its password goes
// in on standard input, its output is read as it comes.
class WatchProcess {
 public:
  WatchProcess(const std::vector<std::string>& arguments, const std::string& input);
  // Kills it when the test did not stop it.
  ~WatchProcess();
  WatchProcess(const WatchProcess&) = delete;
  WatchProcess& operator=(const WatchProcess&) = delete;

  // Waits until standard output holds `count` lines (or `limit` passed);
  // gives the lines so far.
  std::vector<std::string> WaitForLines(size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until standard output holds `text` `times` times (or `limit`
  // passed); gives whether it does.
  bool WaitForOutput(const std::string& text, size_t times,
                     std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until standard error holds `text` (or `limit` passed).
  bool WaitForError(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  void Signal(int signal);
  pid_t Pid() const { return FPid; }
  // SIGTERM, then its exit status (-1 when a signal ended it, or it had to
  // be killed after a generous wait).
  int Stop();
  std::string Out();
  std::string Err();

 private:
  void Read();
  pid_t FPid = -1;
  int FOut = -1;
  int FErr = -1;
  std::string FOutText;
  std::string FErrText;
};

// Delivers a message with `subject` into the Maildir as a mail server would
// (written in tmp/, moved to new/), owned as the Maildir is.
void Deliver(const std::string& maildir, const std::string& subject);

// Whether the writable memory of process `pid` holds `secret`; `readable`
// turns false when its memory cannot be searched: it is not dumpable, and
// this process may not look into it without root's rights, or this is a
// sanitizer build.
bool MemoryHolds(pid_t pid, const std::string& secret, bool& readable);
