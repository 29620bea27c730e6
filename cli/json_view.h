#pragma once

#include <string>

#include "cli/text_view.h"
#include "platform/locale/date_time.h"

// The Status check as JSON Lines on standard output, one object a line in
// UTF-8, each flushed as it comes: {"type":"count",...}, one
// {"type":"bug_report",...} per listed message, and {"type":"done"} after a
// check that succeeded.
class TJsonView : public TCommandLineView {
 public:
  TJsonView(const std::string& server, const std::string& user, const std::string& password);

  void AppendCount(int32_t count, int64_t newCount) override;
  void AppendListed(const TListedMessage& listed) override;
  // Any other log line, as {"type":"log","text":...}.
  void AppendLogLine(const std::string& line) override;
  void Finish() override;
  // With an account's name, every object names it in an "account" member.
  void SetAccount(const std::string& account) { FAccount = account; }
  bool ShowsMessageDetails() override { return true; }

 private:
  bool FToTerminal;
  std::string FAccount;
};

// A listed message's {"type":"bug_report",...} object as one line with its
// line end, naming `account` when one is given.
std::string BugReportJsonLine(const TListedMessage& listed, const std::string& account, bool toTerminal);
// A local date and time as ISO 8601 with its offset from UTC in minutes:
// "2026-12-17T10:20:30+01:00".
std::string IsoDateTime(TDateTime local, int32_t offsetMinutes);
// The current local date and time, as IsoDateTime gives it.
std::string IsoLocalNow();
// A message's date as IsoDateTime gives it, with the offset the message model
// applied to it; the empty text when the Date header is missing or cannot be
// read.
std::string MessageDateText(TIdMessage& message);
