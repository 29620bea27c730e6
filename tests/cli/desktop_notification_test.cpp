// --notify: the notification's texts, and what the program sends to a
// notification service of the test's own on a private session bus.
#include "cli/desktop_notification.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/check_script.h"
#include "tests/support/env_scope.h"
#include "tests/support/private_bus.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/waiting.h"

using namespace script;

namespace {

const char kPassword[] = "notify-pw-5";

// The texts as plain text, and as markup for a service that reads markup:
// the place (an account's or user's name) is treated as the subjects are.
TEST(DesktopNotification, SaysHowManyAndWhereAndListsTheFirstSubjectsAsTextOrMarkup) {
  const struct {
    std::string place;
    std::vector<std::string> subjects;
    bool onlyNew;
    std::string summary;
    std::string body;
    std::string markupSummary;
    std::string markupBody;
  } cases[] = {
      {"work",
       {"BUG REPORT: one"},
       true,
       "1 new bug report in work",
       "BUG REPORT: one",
       "1 new bug report in work",
       "BUG REPORT: one"},
      {"work",
       {"BUG REPORT: <b>& crash</b>", "BUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5"},
       false,
       "2 bug reports in work",
       "BUG REPORT: <b>& crash</b>\nBUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5",
       "2 bug reports in work",
       "BUG REPORT: &lt;b&gt;&amp; crash&lt;/b&gt;\nBUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5"},
      {"work",
       {"BUG REPORT: a\x1b[2J", "BUG REPORT: \xE2\x80\xAEtxet", "BUG REPORT: two\nlines"},
       true,
       "3 new bug reports in work",
       "BUG REPORT: a?[2J\nBUG REPORT: ?txet\nBUG REPORT: two?lines",
       "3 new bug reports in work",
       "BUG REPORT: a?[2J\nBUG REPORT: ?txet\nBUG REPORT: two?lines"},
      {"<i>me</i>&co",
       {"x"},
       true,
       "1 new bug report in <i>me</i>&co",
       "x",
       "1 new bug report in &lt;i&gt;me&lt;/i&gt;&amp;co",
       "x"},
      {"a\x1b]0;title\x07\nb\xE2\x80\xAE",
       {"x"},
       false,
       "1 bug report in a?]0;title??b?",
       "x",
       "1 bug report in a?]0;title??b?",
       "x"},
      {"work",
       {"1", "2", "3", "4", "5", "6", "7"},
       true,
       "7 new bug reports in work",
       "1\n2\n3\n4\n5\nand 2 more",
       "7 new bug reports in work",
       "1\n2\n3\n4\n5\nand 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const TDesktopNotification notification = BugReportNotification(c.place, c.subjects, c.onlyNew);
    EXPECT_EQ(c.summary, notification.Summary);
    EXPECT_EQ(c.body, notification.Body);
    const TDesktopNotification markup = AsNotificationMarkup(notification);
    EXPECT_EQ(c.markupSummary, markup.Summary);
    EXPECT_EQ(c.markupBody, markup.Body);
  }
}

// Records every Notify call as a line of JSON in the file it is given,
// answers GetCapabilities with the comma-separated list it is given, and says
// "ready" once it owns the name.
const char kServiceScript[] = R"(
import json, sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
calls = open(sys.argv[2], 'a')
NAME = 'org.freedesktop.Notifications'

class Service(dbus.service.Object):
    @dbus.service.method(NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        calls.write(json.dumps({'app': str(app), 'replaces': int(replaces), 'icon': str(icon),
                                'summary': str(summary), 'body': str(body),
                                'actions': [str(a) for a in actions],
                                'urgency': int(hints.get('urgency', -1)), 'timeout': int(timeout)}) + '\n')
        calls.flush()
        return 1

    @dbus.service.method(NAME, out_signature='as')
    def GetCapabilities(self):
        return sys.argv[3].split(',')

name = dbus.service.BusName(NAME, bus=bus)
Service(bus, '/org/freedesktop/Notifications')
print('ready', flush=True)
GLib.MainLoop().run()
)";

// A session bus of the test's own in a fresh folder,
// with or without a notification service on it, which has the capabilities
// given; DBUS_SESSION_BUS_ADDRESS points at it while it lives.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool withService, const std::string& capabilities = "body,body-markup")
      : FFolder(FBus.Folder()), FAddress("DBUS_SESSION_BUS_ADDRESS", FBus.Address().c_str()) {
    if (!withService) return;
    WriteWholeFile(FFolder + "/service.py", kServiceScript);
    FService =
        StartProcess({"/usr/bin/python3", FFolder + "/service.py", FBus.Address(), Calls(), capabilities},
                     FFolder + "/service.log");
    if (!WaitFor(
            [this] { return ReadWholeFile(FFolder + "/service.log").find("ready") != std::string::npos; }))
      throw std::runtime_error("the notification service did not start: " +
                               ReadWholeFile(FFolder + "/service.log"));
  }
  ~PrivateSessionBus() { Stop(FService); }
  const std::string& Folder() const { return FFolder; }
  std::string Calls() const { return FFolder + "/calls.jsonl"; }
  std::vector<nlohmann::json> Recorded() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(ReadWholeFile(Calls()));
    for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

 private:
  PrivateBus FBus;
  const std::string FFolder;
  EnvScope FAddress;
  pid_t FService = -1;
};

// A session bus that accepts connections and never says a word: each
// connection is accepted and held open until the bus ends.
class SilentSessionBus {
 public:
  SilentSessionBus() {
    char name[] = "/tmp/tallyfen_silent_XXXXXX";
    FFolder = mkdtemp(name);
    FListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = FFolder + "/bus";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(FListener, 4) != 0)
      throw std::runtime_error("cannot listen on " + path);
    if (pipe(FStop) != 0) throw std::runtime_error("no pipe");
    FThread = std::thread([this] {
      std::vector<int> held;
      for (;;) {
        pollfd watched[2] = {{FListener, POLLIN, 0}, {FStop[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0 || watched[1].revents != 0) break;
        const int connection = accept(FListener, nullptr, nullptr);
        if (connection >= 0) held.push_back(connection);
        FAccepted = FAccepted + 1;
      }
      for (const int fd : held) close(fd);
    });
    FAddress = std::make_unique<EnvScope>("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  }
  ~SilentSessionBus() {
    if (write(FStop[1], "x", 1) != 1) std::abort();
    FThread.join();
    close(FListener);
    close(FStop[0]);
    close(FStop[1]);
    RunProcess({"/bin/rm", "-rf", FFolder}, "");
  }
  const std::string& Folder() const { return FFolder; }
  int Accepted() const { return FAccepted; }

 private:
  std::string FFolder;
  int FListener = -1;
  int FStop[2] = {-1, -1};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
  std::unique_ptr<EnvScope> FAddress;
};

// Greets, refuses CAPA, logs `user` in, answers STAT (and UIDL, for --new)
// with three messages, and serves the headers of those asked for.
std::vector<PeerStep> MailboxScript(const std::vector<int>& fetched, const std::string& user = "u",
                                    bool uidl = true) {
  const char* subjects[] = {"", "BUG REPORT: <b>& crash", "hello", "BUG REPORT: second"};
  std::vector<PeerStep> steps = {Send("+OK ready\r\n"), ExpectLine("CAPA"),
                                 Send("-ERR\r\n"),      ExpectLine("USER " + user),
                                 Send("+OK\r\n"),       ExpectLine(std::string("PASS ") + kPassword),
                                 Send("+OK\r\n"),       ExpectLine("STAT"),
                                 Send("+OK 3 1000\r\n")};
  if (uidl) {
    steps.push_back(ExpectLine("UIDL"));
    steps.push_back(Send("+OK\r\n1 u-1\r\n2 u-2\r\n3 u-3\r\n.\r\n"));
  }
  for (const int number : fetched) {
    steps.push_back(ExpectLine("TOP " + std::to_string(number) + " 0"));
    steps.push_back(Send("+OK\r\nSubject: " + std::string(subjects[number]) + "\r\n\r\n.\r\n"));
  }
  steps.push_back(ExpectBytes("Quit\r\n"));
  steps.push_back(Drain());
  return steps;
}

// The check of the account "work" with --notify, its settings file written
// into `folder`.
std::vector<std::string> CheckWorkArguments(const std::string& folder, int port) {
  const std::string settings = folder + "/accounts.toml";
  WriteWholeFile(settings, "[account.work]\nserver = \"127.0.0.1:" + std::to_string(port) +
                               "\"\nuser = \"u\"\npassword-command = \"echo " + kPassword + "\"\nnew = \"" +
                               folder + "/work.uids\"\nnotify = true\n");
  return {TallyfenPath(), "--check", "--account", "work", "--config", settings};
}

ProcessResult CheckWork(const std::string& folder, int port) {
  return RunProcess(CheckWorkArguments(folder, port), "");
}

TEST(NotifyOption, SendsOneNotificationForNewBugReportsAndNoneWhenNothingIsNew) {
  PrivateSessionBus bus(true);
  {
    ScriptedPeer peer(MailboxScript({1, 2, 3}));
    const ProcessResult first = CheckWork(bus.Folder(), peer.Port());
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(0, first.exitStatus) << first.err;
    EXPECT_EQ("", first.err);
  }
  std::vector<nlohmann::json> calls = bus.Recorded();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("Tallyfen", calls[0]["app"]);
  EXPECT_EQ("tallyfen", calls[0]["icon"]);
  EXPECT_EQ(0, calls[0]["replaces"]);
  EXPECT_EQ("2 new bug reports in work", calls[0]["summary"]);
  EXPECT_EQ("BUG REPORT: &lt;b&gt;&amp; crash\nBUG REPORT: second", calls[0]["body"]);
  EXPECT_EQ(1, calls[0]["urgency"]) << "normal";
  EXPECT_EQ(-1, calls[0]["timeout"]);
  EXPECT_TRUE(calls[0]["actions"].empty());
  // Nothing new the second time: nothing is sent. (The second peer has a
  // port of its own, which the state file must name.)
  ScriptedPeer peer(MailboxScript({}));
  const std::string state = bus.Folder() + "/work.uids";
  std::string ids = ReadWholeFile(state);
  const size_t port = ids.find("127.0.0.1:") + 10;
  ids.replace(port, ids.find(' ', port) - port, std::to_string(peer.Port()));
  WriteWholeFile(state, ids);
  const ProcessResult second = CheckWork(bus.Folder(), peer.Port());
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(0, second.exitStatus) << second.err;
  EXPECT_EQ("", second.err);
  EXPECT_EQ(1u, bus.Recorded().size());
}

// The README's steps from nothing to a notification, in their order: the
// settings file of step 2, --print-config, the checks of step 4 (the first
// marks every message as seen, the second finds nothing new and says so),
// and step 5's check, which lists every bug report once and notifies.
TEST(NotifyOption, TheReadmeStepsInOrderEndWithANotification) {
  PrivateSessionBus bus(true);
  const std::string home = bus.Folder();
  ASSERT_EQ(0, mkdir((home + "/config").c_str(), 0700));
  ASSERT_EQ(0, mkdir((home + "/config/tallyfen").c_str(), 0700));
  const EnvScope config("XDG_CONFIG_HOME", (home + "/config").c_str());
  const EnvScope state("XDG_STATE_HOME", (home + "/state").c_str());
  const std::string settings = home + "/config/tallyfen/accounts.toml";
  const std::string ids = home + "/state/tallyfen/work.uids";
  // Step 2. Each later step meets a server on a port of its own: the
  // settings, and the state that names the server, follow it.
  const auto writeSettings = [&settings](const std::string& server) {
    WriteWholeFile(settings, "[defaults]\nnew = true\nnotify = true\n\n[account.work]\nserver = \"" + server +
                                 "\"\nuser = \"u\"\npassword-command = \"echo " + kPassword + "\"\n");
    chmod(settings.c_str(), 0600);
  };
  writeSettings("127.0.0.1:110");
  const auto step = [&](const std::vector<PeerStep>& script, const std::vector<std::string>& arguments) {
    ScriptedPeer peer(script);
    const std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    writeSettings(server);
    std::string kept = ReadWholeFile(ids);
    if (!kept.empty()) {
      const size_t at = kept.find("127.0.0.1:");
      kept.replace(at, kept.find(' ', at) - at, server);
      WriteWholeFile(ids, kept);
    }
    std::vector<std::string> argv = {TallyfenPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = RunProcess(argv, "");
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_EQ("", result.err);
    return result.out;
  };
  const ProcessResult shown =
      RunProcess({TallyfenPath(), "--print-config", "--account", "work", "--check"}, "");
  EXPECT_EQ(0, shown.exitStatus) << shown.err;
  EXPECT_NE(shown.out.find(ids + "  (" + settings + ":2, [defaults])"), std::string::npos) << shown.out;
  EXPECT_NE(step(MailboxScript({1, 2, 3}), {"--check", "--account", "work"})
                .find(" meldinger p\xC3\xA5 server, 3 new\n"),
            std::string::npos);
  const size_t afterFirst = bus.Recorded().size();
  EXPECT_NE(step(MailboxScript({}), {"--check", "--account", "work", "--timeout", "10", "--json"})
                .find("\"messages\":3,\"new\":0"),
            std::string::npos);
  EXPECT_EQ(afterFirst, bus.Recorded().size()) << "nothing new, nothing sent";
  const std::string listed =
      step(MailboxScript({1, 2, 3}, "u", false), {"--check", "--account", "work", "--no-new", "--notify"});
  EXPECT_NE(listed.find("#3  BUG REPORT: second"), std::string::npos) << listed;
  const std::vector<nlohmann::json> calls = bus.Recorded();
  ASSERT_EQ(afterFirst + 1, calls.size());
  EXPECT_EQ("BUG REPORT: &lt;b&gt;&amp; crash\nBUG REPORT: second", calls.back()["body"]);
}

// Without a bus, or with a bus but no notification service, the check
// still succeeds, with one warning line.
TEST(NotifyOption, WithoutABusOrAServiceTheCheckSucceedsWithOneWarning) {
  for (const bool withBus : {false, true}) {
    SCOPED_TRACE(withBus ? "a bus without a notification service" : "no bus");
    std::unique_ptr<PrivateSessionBus> bus;
    std::unique_ptr<EnvScope> noBus;
    if (withBus) {
      bus = std::make_unique<PrivateSessionBus>(false);
    } else {
      noBus = std::make_unique<EnvScope>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tallyfen-bus");
    }
    ScriptedPeer peer(MailboxScript({1, 2, 3}));
    char name[] = "/tmp/tallyfen_nobus_XXXXXX";
    const std::string folder = mkdtemp(name);
    const ProcessResult result = CheckWork(folder, peer.Port());
    peer.Finish();
    RunProcess({"/bin/rm", "-rf", folder}, "");
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_NE(std::string::npos, result.out.find("#1  BUG REPORT: <b>& crash\n#3  BUG REPORT: second\n"))
        << result.out;
    EXPECT_EQ(0u, result.err.rfind("tallyfen: warning: no desktop notification sent: ", 0)) << result.err;
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
  }
}

// The texts go as markup only to a service that says it reads markup in the
// body; the user's name in the summary is escaped as the subjects are.
TEST(NotifyOption, SendsMarkupOnlyToAServiceThatReadsIt) {
  const struct {
    std::string capabilities;
    std::string summary;
    std::string body;
  } cases[] = {
      {"body,body-markup", "2 bug reports in &lt;b&gt;me&lt;/b&gt;&amp;co",
       "BUG REPORT: &lt;b&gt;&amp; crash\nBUG REPORT: second"},
      {"body,actions", "2 bug reports in <b>me</b>&co", "BUG REPORT: <b>& crash\nBUG REPORT: second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    PrivateSessionBus bus(true, c.capabilities);
    const std::string user = "<b>me</b>&co";
    ScriptedPeer peer(MailboxScript({1, 2, 3}, user, false));
    const ProcessResult result =
        RunProcess({TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()),
                    "--user", user, "--password-command", std::string("echo ") + kPassword, "--notify"},
                   "");
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_EQ("", result.err);
    const std::vector<nlohmann::json> calls = bus.Recorded();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.summary, calls[0]["summary"]);
    EXPECT_EQ(c.body, calls[0]["body"]);
  }
}

// A session bus that accepts the connection and never answers costs the
// check a few seconds and a warning, not its result.
TEST(NotifyOption, ABusThatNeverAnswersGivesAWarningAndTheCheckSucceeds) {
  SilentSessionBus bus;
  ScriptedPeer peer(MailboxScript({1, 2, 3}));
  const ProcessResult result = CheckWork(bus.Folder(), peer.Port());
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(1, bus.Accepted());
  EXPECT_EQ(0, result.exitStatus) << "signal " << result.signal;
  EXPECT_NE(std::string::npos, result.out.find("#1  BUG REPORT: <b>& crash\n#3  BUG REPORT: second\n"))
      << result.out;
  EXPECT_EQ(
      "tallyfen: warning: no desktop notification sent: the session D-Bus did not answer within 5 seconds\n",
      result.err);
  EXPECT_LT(result.wallSeconds, 60) << "it did not hang";
}

// The command line links no window toolkit, and a check maps none, even
// while it sends a notification; the window module carries the toolkit.
TEST(CommandLineToolkit, TheProgramLinksAndMapsNoQtLibrary) {
  const std::string readelf = FindProgram("readelf");
  ASSERT_NE("", readelf) << "readelf is not installed (Debian package binutils)";
  const ProcessResult program = RunProcess({readelf, "-d", TallyfenPath()}, "");
  ASSERT_EQ(0, program.exitStatus) << program.err;
  EXPECT_NE(std::string::npos, program.out.find("(NEEDED)")) << program.out;
  EXPECT_EQ(std::string::npos, program.out.find("libQt")) << program.out;
  const std::string module =
      TallyfenPath().substr(0, TallyfenPath().rfind('/')) + "/lib/tallyfen/tallyfen-window.so";
  const ProcessResult window = RunProcess({readelf, "-d", module}, "");
  ASSERT_EQ(0, window.exitStatus) << window.err;
  EXPECT_NE(std::string::npos, window.out.find("[libQt6Widgets.so.6]")) << window.out;

  // The check waits on the silent bus after it has listed everything: what
  // it maps then is what a check maps at all.
  SilentSessionBus bus;
  ScriptedPeer peer(MailboxScript({1, 2, 3}));
  const pid_t check =
      StartProcess(CheckWorkArguments(bus.Folder(), peer.Port()), bus.Folder() + "/check.log");
  ASSERT_TRUE(WaitFor([&bus] { return bus.Accepted() > 0; })) << ReadWholeFile(bus.Folder() + "/check.log");
  const std::string maps = ReadWholeFile("/proc/" + std::to_string(check) + "/maps");
  int status = 0;
  waitpid(check, &status, 0);
  peer.Finish();
  EXPECT_NE(std::string::npos, maps.find("libsystemd.so")) << maps;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(std::string::npos, line.find("libQt")) << line;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(bus.Folder() + "/check.log");
}

}  // namespace
