#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/text_view.h"

// A desktop notification's texts, in UTF-8 and as plain text: the summary
// is one line, the body one line per entry, and no control character is
// left in either. SendDesktopNotification writes them as markup for a
// service that reads markup.
struct TDesktopNotification {
  std::string Summary;
  std::string Body;
};

// The notification about bug reports with `subjects` (UTF-8) found in
// `place` (an account's or user's name): "2 new bug reports in work" (without
// "new" when every message was scanned), and the first few subjects, one a
// line.
TDesktopNotification BugReportNotification(const std::string& place, const std::vector<std::string>& subjects,
                                           bool onlyNew);
// The texts as a service that reads markup needs them: the characters the
// markup gives a meaning (&, <, >) written as entities. Such a service may
// read the summary as markup too, so it is escaped as well.
TDesktopNotification AsNotificationMarkup(const TDesktopNotification& notification);
// Sends the notification through org.freedesktop.Notifications on the
// session D-Bus, from "Tallyfen" with its icon, urgency normal; as markup
// when the service's capabilities list "body-markup", else as plain text.
// Connecting to the bus has a limit of a few seconds, and the service's
// answers another. Gives the empty text when it was sent, else why it was
// not.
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
