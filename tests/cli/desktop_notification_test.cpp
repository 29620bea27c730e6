// --notify: the notification's texts, and what the program sends to a
// notification service of the test's own on a private session bus.
#include "cli/desktop_notification.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"

using namespace script;
using check_script::Then;

namespace {

const char kPassword[] = "notify-pw-5";

TEST(DesktopNotification, SaysHowManyAndWhereAndListsTheFirstSubjectsAsText) {
  const struct {
    std::vector<std::string> subjects;
    bool onlyNew;
    std::string summary;
    std::string body;
  } cases[] = {
      {{"BUG REPORT: one"}, true, "1 new bug report in work", "BUG REPORT: one"},
      {{"BUG REPORT: <b>& crash</b>", "BUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5"},
       false,
       "2 bug reports in work",
       "BUG REPORT: &lt;b&gt;&amp; crash&lt;/b&gt;\nBUG REPORT: \xC3\xA6\xC3\xB8\xC3\xA5"},
      {{"BUG REPORT: a\x1b[2J", "BUG REPORT: \xE2\x80\xAEtxet"},
       true,
       "2 new bug reports in work",
       "BUG REPORT: a?[2J\nBUG REPORT: ?txet"},
      {{"1", "2", "3", "4", "5", "6", "7"}, true, "7 new bug reports in work", "1\n2\n3\n4\n5\nand 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const TDesktopNotification notification = BugReportNotification("work", c.subjects, c.onlyNew);
    EXPECT_EQ(c.summary, notification.Summary);
    EXPECT_EQ(c.body, notification.Body);
  }
}

// Records every Notify call as a line of JSON in the file it is given, and
// says "ready" once it owns the name.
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
        return ['body', 'body-markup']

name = dbus.service.BusName(NAME, bus=bus)
Service(bus, '/org/freedesktop/Notifications')
print('ready', flush=True)
GLib.MainLoop().run()
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A session bus of the test's own (dbus-daemon --session) in a fresh folder,
// with or without a notification service on it; DBUS_SESSION_BUS_ADDRESS
// points at it while it lives.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool withService) {
    char name[] = "/tmp/tallyfen_bus_XXXXXX";
    FFolder = mkdtemp(name);
    const std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) throw std::runtime_error("dbus-daemon is not installed (Debian package dbus)");
    FDaemon = StartProcess({daemon, "--session", "--nofork", "--address=unix:path=" + FFolder + "/bus"},
                           FFolder + "/daemon.log");
    struct stat info {};
    if (!WaitFor([this, &info] { return stat((FFolder + "/bus").c_str(), &info) == 0; }))
      throw std::runtime_error("dbus-daemon did not start: " + ReadFile(FFolder + "/daemon.log"));
    FAddress =
        std::make_unique<EnvScope>("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + FFolder + "/bus").c_str());
    if (!withService) return;
    WriteWholeFile(FFolder + "/service.py", kServiceScript);
    FService =
        StartProcess({"/usr/bin/python3", FFolder + "/service.py", "unix:path=" + FFolder + "/bus", Calls()},
                     FFolder + "/service.log");
    if (!WaitFor([this] { return ReadFile(FFolder + "/service.log").find("ready") != std::string::npos; }))
      throw std::runtime_error("the notification service did not start: " +
                               ReadFile(FFolder + "/service.log"));
  }
  ~PrivateSessionBus() {
    Stop(FService);
    Stop(FDaemon);
    RunProcess({"/bin/rm", "-rf", FFolder}, "");
  }
  const std::string& Folder() const { return FFolder; }
  std::string Calls() const { return FFolder + "/calls.jsonl"; }
  std::vector<nlohmann::json> Recorded() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(ReadFile(Calls()));
    for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

 private:
  std::string FFolder;
  pid_t FDaemon = -1;
  pid_t FService = -1;
  std::unique_ptr<EnvScope> FAddress;
};

// Logs in, answers UIDL with three messages, and serves the headers of
// those asked for.
std::vector<PeerStep> MailboxScript(const std::vector<int>& fetched) {
  const char* subjects[] = {"", "BUG REPORT: <b>& crash", "hello", "BUG REPORT: second"};
  std::vector<PeerStep> steps = Then(check_script::LoginAndStat(kPassword, 3),
                                     {ExpectLine("UIDL"), Send("+OK\r\n1 u-1\r\n2 u-2\r\n3 u-3\r\n.\r\n")});
  for (const int number : fetched) {
    steps.push_back(ExpectLine("TOP " + std::to_string(number) + " 0"));
    steps.push_back(Send("+OK\r\nSubject: " + std::string(subjects[number]) + "\r\n\r\n.\r\n"));
  }
  steps.push_back(ExpectBytes("Quit\r\n"));
  steps.push_back(Drain());
  return steps;
}

ProcessResult CheckWork(const std::string& folder, int port) {
  const std::string settings = folder + "/accounts.toml";
  WriteWholeFile(settings, "[account.work]\nserver = \"127.0.0.1:" + std::to_string(port) +
                               "\"\nuser = \"u\"\npassword-command = \"echo " + kPassword + "\"\nnew = \"" +
                               folder + "/work.uids\"\nnotify = true\n");
  return RunProcess({TallyfenPath(), "--check", "--account", "work", "--config", settings}, "");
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
  std::string ids = ReadFile(state);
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

}  // namespace
