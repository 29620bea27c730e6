#include "cli/desktop_notification.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>
#include <exception>
#include <iostream>

#include "check/status_check.h"

namespace {

// How many subjects the body lists; the rest are counted.
constexpr size_t kSubjectsShown = 5;
// How long the notification service may take to answer.
constexpr int kCallTimeoutMs = 10000;

QString Text(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// QtDBus wants an application object; the check has none of its own, and
// the one made here lives as long as the process.
//
// QtDBus reads the bus in a thread of its own, which stops only when the
// process's statics are torn down, in the reverse order of their making. The
// table of Qt's own types that thread reads messages with is made here, ahead
// of that thread, so that it is torn down after it: made later, it went first,
// and a message still arriving at the end printed warnings on stderr.
void EnsureApplication() {
  static int argc = 1;
  static char name[] = "tallyfen";
  static char* argv[] = {name, nullptr};
  qRegisterMetaType<QDBusObjectPath>();
  qRegisterMetaType<QDBusSignature>();
  qRegisterMetaType<QDBusVariant>();
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

}  // namespace

TDesktopNotification BugReportNotification(const std::string& place, const std::vector<std::string>& subjects,
                                           bool onlyNew) {
  TDesktopNotification notification;
  const size_t count = subjects.size();
  notification.Summary = std::to_string(count) + (onlyNew ? " new" : "") +
                         (count == 1 ? " bug report in " : " bug reports in ") + place;
  for (size_t i = 0; i < count && i < kSubjectsShown; ++i)
    notification.Body += (i == 0 ? "" : "\n") + EscapeNotificationMarkup(subjects[i]);
  if (count > kSubjectsShown)
    notification.Body += "\nand " + std::to_string(count - kSubjectsShown) + " more";
  return notification;
}

std::string EscapeNotificationMarkup(const std::string& text) {
  std::string escaped;
  for (const char c : TerminalSafeUtf8(text)) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\n':
      case '\t':
        escaped += ' ';
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string SendDesktopNotification(const TDesktopNotification& notification) {
  EnsureApplication();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    return "no session D-Bus" + (why.isEmpty() ? std::string() : " (" + why.toStdString() + ")");
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
  QVariantMap hints;
  hints["urgency"] = QVariant::fromValue<uchar>(1);
  hints["desktop-entry"] = QString("tallyfen");
  call << QString("Tallyfen") << 0u << QString("tallyfen") << Text(notification.Summary)
       << Text(notification.Body) << QStringList() << hints << -1;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) return reply.errorMessage().toStdString();
  return "";
}

TNotifyingView::TNotifyingView(std::unique_ptr<TCommandLineView> inner, std::string place)
    : TCommandLineView(inner->PostserverText(), inner->BrukernavnText(), inner->PassordText()),
      FInner(std::move(inner)),
      FPlace(std::move(place)) {}

void TNotifyingView::AppendLogLine(const std::string& line) {
  FInner->AppendLogLine(line);
}

void TNotifyingView::AppendLogLineUtf8(const std::string& line) {
  FInner->AppendLogLineUtf8(line);
}

std::string TNotifyingView::CurrentDateTimeText() {
  return FInner->CurrentDateTimeText();
}

void TNotifyingView::AppendCount(int32_t count, int64_t newCount) {
  FOnlyNew = newCount >= 0;
  FInner->AppendCount(count, newCount);
}

void TNotifyingView::AppendListed(const TListedMessage& listed) {
  FSubjects.push_back(listed.UnicodeSubject);
  FInner->AppendListed(listed);
}

void TNotifyingView::Finish() {
  FInner->Finish();
  if (FSubjects.empty()) return;
  std::string problem;
  try {
    problem = SendDesktopNotification(BugReportNotification(FPlace, FSubjects, FOnlyNew));
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) return;
  std::fflush(stdout);
  const bool toTerminal = isatty(STDERR_FILENO) == 1;
  std::cerr << "tallyfen: warning: no desktop notification sent: "
            << (toTerminal ? TerminalSafeUtf8(problem) : problem) << "\n"
            << std::flush;
}
