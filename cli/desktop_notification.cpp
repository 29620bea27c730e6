#include "cli/desktop_notification.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "check/status_check.h"

namespace {

// How many subjects the body lists; the rest are counted.
constexpr size_t kSubjectsShown = 5;
// How long connecting to the session bus may take, up to the bus's answer
// to Hello: a bus that accepts and never answers must not hold a timer's
// check for ever.
constexpr uint64_t kConnectSeconds = 5;
// How long the notification service may take to answer both calls.
constexpr uint64_t kCallSeconds = 10;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";

uint64_t NowMicroseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string EscapeMarkup(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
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
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A session bus address for a folder: a D-Bus address writes every byte
// outside a small set as %XX.
std::string BusPathAddress(const std::string& path) {
  std::string address = "unix:path=";
  for (const char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_/.\\*", c) != nullptr) {
      address += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(c));
      address += hex;
    }
  }
  return address;
}

// Where the session bus is, as D-Bus clients find it: its address in the
// environment, else the user's bus in the runtime folder.
std::string SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return BusPathAddress(std::string(runtime) + "/bus");
  return "";
}

std::string ErrnoText(int negativeErrno) {
  return std::strerror(-negativeErrno);
}

struct TBus {
  sd_bus* Bus = nullptr;
  TBus() = default;
  TBus(const TBus&) = delete;
  TBus& operator=(const TBus&) = delete;
  // Closing does not wait for anything still to be written: a bus that reads
  // nothing must not hold the check at its end.
  ~TBus() { sd_bus_close_unref(Bus); }
};

struct TBusMessage {
  sd_bus_message* Message = nullptr;
  TBusMessage() = default;
  TBusMessage(const TBusMessage&) = delete;
  TBusMessage& operator=(const TBusMessage&) = delete;
  ~TBusMessage() { sd_bus_message_unref(Message); }
};

struct TBusError {
  sd_bus_error Error = SD_BUS_ERROR_NULL;
  TBusError() = default;
  TBusError(const TBusError&) = delete;
  TBusError& operator=(const TBusError&) = delete;
  ~TBusError() { sd_bus_error_free(&Error); }
};

// Connects to the session bus and waits, until `deadline`, for its answer to
// Hello. Gives the empty text when the bus is ready, else why it is not.
std::string OpenSessionBus(TBus& bus, uint64_t deadline) {
  const std::string address = SessionBusAddress();
  if (address.empty())
    return "no session D-Bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)";
  int r = sd_bus_new(&bus.Bus);
  if (r >= 0) r = sd_bus_set_address(bus.Bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus.Bus, 1);
  if (r >= 0) r = sd_bus_start(bus.Bus);
  while (r >= 0 && (r = sd_bus_is_ready(bus.Bus)) == 0) {
    r = sd_bus_process(bus.Bus, nullptr);
    if (r != 0) continue;
    const uint64_t now = NowMicroseconds();
    if (now >= deadline)
      return "the session D-Bus did not answer within " + std::to_string(kConnectSeconds) + " seconds";
    r = sd_bus_wait(bus.Bus, deadline - now);
    if (r == -EINTR) r = 0;
  }
  if (r < 0) return "no session D-Bus (" + ErrnoText(r) + ")";
  return "";
}

// Calls `member` of the notification service with the arguments `append`
// adds, and waits until `deadline` for its reply.
template <typename Append>
std::string CallService(sd_bus* bus, const char* member, uint64_t deadline, const Append& append,
                        TBusMessage& reply, std::string* errorName = nullptr) {
  TBusMessage call;
  int r = sd_bus_message_new_method_call(bus, &call.Message, kService, kPath, kService, member);
  if (r >= 0) r = append(call.Message);
  if (r < 0) return "cannot make the " + std::string(member) + " call (" + ErrnoText(r) + ")";
  const uint64_t now = NowMicroseconds();
  TBusError error;
  r = now >= deadline ? -ETIMEDOUT
                      : sd_bus_call(bus, call.Message, deadline - now, &error.Error, &reply.Message);
  if (r >= 0) return "";
  if (r == -ETIMEDOUT)
    return "the notification service did not answer within " + std::to_string(kCallSeconds) + " seconds";
  if (errorName != nullptr && error.Error.name != nullptr) *errorName = error.Error.name;
  if (error.Error.message != nullptr) return error.Error.message;
  return ErrnoText(r);
}

// Whether the service reads markup in the body (its capability
// "body-markup"); a service without GetCapabilities gets plain text.
std::string ServiceReadsMarkup(sd_bus* bus, uint64_t deadline, bool& markup) {
  markup = false;
  TBusMessage reply;
  std::string errorName;
  const std::string problem = CallService(
      bus, "GetCapabilities", deadline, [](sd_bus_message*) { return 0; }, reply, &errorName);
  if (errorName == "org.freedesktop.DBus.Error.UnknownMethod") return "";
  if (!problem.empty()) return problem;
  int r = sd_bus_message_enter_container(reply.Message, 'a', "s");
  const char* capability = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply.Message, "s", &capability)) > 0)
    if (std::strcmp(capability, "body-markup") == 0) markup = true;
  if (r < 0) return "the notification service's capabilities cannot be read (" + ErrnoText(r) + ")";
  return "";
}

}  // namespace

TDesktopNotification BugReportNotification(const std::string& place, const std::vector<std::string>& subjects,
                                           bool onlyNew) {
  TDesktopNotification notification;
  const size_t count = subjects.size();
  notification.Summary = std::to_string(count) + (onlyNew ? " new" : "") +
                         (count == 1 ? " bug report in " : " bug reports in ") + TerminalSafeUtf8(place);
  for (size_t i = 0; i < count && i < kSubjectsShown; ++i)
    notification.Body += (i == 0 ? "" : "\n") + TerminalSafeUtf8(subjects[i]);
  if (count > kSubjectsShown)
    notification.Body += "\nand " + std::to_string(count - kSubjectsShown) + " more";
  return notification;
}

TDesktopNotification AsNotificationMarkup(const TDesktopNotification& notification) {
  return {EscapeMarkup(notification.Summary), EscapeMarkup(notification.Body)};
}

std::string SendDesktopNotification(const TDesktopNotification& notification) {
  TBus bus;
  std::string problem = OpenSessionBus(bus, NowMicroseconds() + kConnectSeconds * kMicrosecondsPerSecond);
  if (!problem.empty()) return problem;
  const uint64_t deadline = NowMicroseconds() + kCallSeconds * kMicrosecondsPerSecond;
  bool markup = false;
  problem = ServiceReadsMarkup(bus.Bus, deadline, markup);
  if (!problem.empty()) return problem;
  const TDesktopNotification texts = markup ? AsNotificationMarkup(notification) : notification;
  TBusMessage reply;
  return CallService(
      bus.Bus, "Notify", deadline,
      [&texts](sd_bus_message* call) {
        return sd_bus_message_append(call, "susssasa{sv}i", "Tallyfen", 0u, "tallyfen", texts.Summary.c_str(),
                                     texts.Body.c_str(), 0, 2, "urgency", "y", 1, "desktop-entry", "s",
                                     "tallyfen", -1);
      },
      reply);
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
