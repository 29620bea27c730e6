#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/text_view.h"

// A desktop notification's texts, in UTF-8; the body is in the
// notification service's markup, so text from outside is escaped.
struct TDesktopNotification {
  std::string Summary;
  std::string Body;
};

// The notification about bug reports with `subjects` (UTF-8) found in
// `place` (an account's or user's name): "2 new bug reports in work" (without
// "new" when every message was scanned), and the first few subjects, one a
// line, as plain text.
TDesktopNotification BugReportNotification(const std::string& place, const std::vector<std::string>& subjects,
                                           bool onlyNew);
// `text` with the characters the notification markup gives a meaning (&, <,
// >) written as entities, and control characters as "?".
std::string EscapeNotificationMarkup(const std::string& text);
// Sends the notification through org.freedesktop.Notifications on the
// session D-Bus, from "Tallyfen" with its icon, urgency normal. Gives the
// empty text when it was sent, else why it was not.
std::string SendDesktopNotification(const TDesktopNotification& notification);

// A check's view that passes everything on to `inner` and, after a check that
// succeeded and listed a bug report, sends one notification about them. Not
// being able to send it is a warning line on standard error, never a failure.
class TNotifyingView : public TCommandLineView {
 public:
  TNotifyingView(std::unique_ptr<TCommandLineView> inner, std::string place);

  void AppendLogLine(const std::string& line) override;
  void AppendLogLineUtf8(const std::string& line) override;
  std::string CurrentDateTimeText() override;
  void AppendCount(int32_t count, int64_t newCount) override;
  void AppendListed(const TListedMessage& listed) override;
  void Finish() override;

 private:
  std::unique_ptr<TCommandLineView> FInner;
  std::string FPlace;
  bool FOnlyNew = false;
  std::vector<std::string> FSubjects;
};
