#pragma once

#include <string>

#include "check/safe_text.h"
#include "check/secret_memory.h"
#include "check/status_check.h"

// What both command-line views of the Status check share: the server, user
// and password are given, not typed, and there is no cursor.
class TCommandLineView : public TStatusCheckView {
 public:
  TCommandLineView(const std::string& server, const std::string& user, const std::string& password)
      : FServer(server), FUser(user), FPassword(password) {}
  ~TCommandLineView() override { WipeSecret(FPassword); }

  std::string PostserverText() override { return FServer; }
  std::string BrukernavnText() override { return FUser; }
  std::string PassordText() override { return FPassword; }
  void SetBusyCursor(bool) override {}
  std::string FolderText() override { return Folder; }
  // After a check that succeeded.
  virtual void Finish() {}

  // --folder: the IMAP mailbox, in UTF-8.
  std::string Folder = "INBOX";

 private:
  std::string FServer;
  std::string FUser;
  std::string FPassword;
};

// The Status check's log as lines on standard output, in UTF-8, each flushed
// as it comes so that a reader sees the scan progress and keeps what came
// before a failure.
class TTextView : public TCommandLineView {
 public:
  TTextView(const std::string& server, const std::string& user, const std::string& password);

  void AppendLogLine(const std::string& line) override;
  void AppendLogLineUtf8(const std::string& line) override;
  // With --new the count line ends with how many messages are new
  // (", 0 new"), so that a run with nothing new says so.
  void AppendCount(int32_t count, int64_t newCount) override;

 private:
  bool FToTerminal;
};

// Writes `text` to standard output and flushes it; a failure to write is an
// Exception, so that a lost line never ends in a report of success.
void WriteOutput(const std::string& text);

// The standard-error line for a failure's message (ANSI code page): the
// program's name, then `context` and ": " when given, then the error-box text
// as one line in UTF-8. A socket error reads "connection refused (Socket
// Error # 10061)"; control characters from outside are made safe
// (OneLineText, or TerminalSafeText for a terminal).
std::string FailureLine(const std::string& message, bool toTerminal = false, const std::string& context = "");
// The failure text for a reply that is neither "+OK" nor "-ERR".
std::string NotAReplyText(const std::string& reply);
// Whether a reply line begins as a POP3 status ("+OK" or "-ERR", any case).
bool IsStatusReply(const std::string& reply);
// The standard-error line for a failed name lookup (socket errors 11001 to
// 11004) of `host` (ANSI code page): where the stored message leaves its
// second line empty, the command line says what went wrong and for which
// name. Empty for any other code.
std::string ResolverFailureLine(int code, const std::string& host, bool toTerminal = false);
