// tallyfen --watch against the suite's own Dovecot: IDLE, outages, restarts,
// POP3 polling, the per-report program and a simulated resume from sleep.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"
#include "tests/support/port_forwarder.h"
#include "tests/support/private_bus.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/watch_process.h"

namespace {

const char kUser[] = "watcher";
const char kPassword[] = "watch secret";

class DovecotWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tallyfen-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    state = folder + "/state.uids";
    MailboxBuilder mailbox;
    mailbox.Add(subjects::Plain("BUG REPORT: before the watch"));
    mailbox.Add(subjects::Plain("an ordinary message"));
    mailbox.WriteMaildir(server.MaildirPath());
    server.EnableImap();
    server.Start();
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

  std::vector<std::string> Watch(int port, const std::string& scheme = "imap",
                                 std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments = {
        "--watch", "--server", scheme + "://127.0.0.1:" + std::to_string(port),
        "--user",  kUser,      "--tls",
        "off",     "--new",    state};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  // Reads the memory of the watch once it has announced what it caught up
  // with.
  static void ExpectNoCopyOnceSignedIn(WatchProcess& watch);

  DovecotServer server{kUser, kPassword};
  std::string folder;
  std::string state;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// The first start lists what --new's first run would; a delivery during IDLE
// is announced once, and a message that is no bug report not at all.
TEST_F(DovecotWatchTest, ADeliveryDuringIdleIsAnnouncedOnce) {
  WatchProcess watch(Watch(server.ImapPort()), std::string(kPassword) + "\n");
  EXPECT_EQ(watch.WaitForLines(1), std::vector<std::string>{"#1  BUG REPORT: before the watch"})
      << watch.Err();
  Deliver(server.MaildirPath(), "not a report");
  Deliver(server.MaildirPath(), "BUG REPORT: during IDLE");
  const std::vector<std::string> lines = watch.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << watch.Err();
  EXPECT_EQ(lines[1], "#4  BUG REPORT: during IDLE");
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  EXPECT_EQ(watch.Out(), "#1  BUG REPORT: before the watch\n#4  BUG REPORT: during IDLE\n");
  EXPECT_EQ(watch.Err(), "");
}

// Dovecot stopped mid-IDLE, reports delivered while it is down, Dovecot back
// (on another port, behind the same address): each is announced once.
TEST_F(DovecotWatchTest, ReportsDeliveredDuringAnOutageAreAnnouncedOnceAfterIt) {
  PortForwarder forwarder(server.ImapPort());
  WatchProcess watch(Watch(forwarder.Port()), std::string(kPassword) + "\n");
  ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
  server.Stop();
  ASSERT_TRUE(watch.WaitForError("cannot watch the mailbox")) << watch.Err();
  for (const char* subject : {"BUG REPORT: one", "BUG REPORT: two", "BUG REPORT: three"})
    Deliver(server.MaildirPath(), subject);
  server.Start();
  forwarder.SetTarget(server.ImapPort());
  const std::vector<std::string> lines = watch.WaitForLines(4);
  ASSERT_EQ(lines.size(), 4u) << watch.Err();
  EXPECT_TRUE(watch.WaitForError("back after")) << watch.Err();
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  for (const char* subject :
       {"BUG REPORT: before the watch", "BUG REPORT: one", "BUG REPORT: two", "BUG REPORT: three"})
    EXPECT_EQ(Count(watch.Out(), subject), 1u) << watch.Out();
  EXPECT_EQ(Count(watch.Err(), "cannot watch the mailbox"), 1u) << watch.Err();
  EXPECT_EQ(Count(watch.Err(), "back after"), 1u) << watch.Err();
}

// SIGTERM ends the watch with 0 after saving what was announced; the next
// watch announces what came in between, and nothing twice.
TEST_F(DovecotWatchTest, ARestartAnnouncesWhatCameInBetweenAndNothingTwice) {
  {
    WatchProcess first(Watch(server.ImapPort()), std::string(kPassword) + "\n");
    ASSERT_EQ(first.WaitForLines(1).size(), 1u) << first.Err();
    Deliver(server.MaildirPath(), "BUG REPORT: while the first ran");
    ASSERT_EQ(first.WaitForLines(2).size(), 2u) << first.Err();
    EXPECT_EQ(first.Stop(), 0) << first.Err();
  }
  Deliver(server.MaildirPath(), "BUG REPORT: between the two");
  Deliver(server.MaildirPath(), "BUG REPORT: also between");
  WatchProcess second(Watch(server.ImapPort()), std::string(kPassword) + "\n");
  ASSERT_EQ(second.WaitForLines(2).size(), 2u) << second.Err();
  Deliver(server.MaildirPath(), "BUG REPORT: while the second ran");
  ASSERT_EQ(second.WaitForLines(3).size(), 3u) << second.Err();
  EXPECT_EQ(second.Stop(), 0) << second.Err();
  EXPECT_EQ(second.Out(),
            "#4  BUG REPORT: between the two\n#5  BUG REPORT: also between\n#6  BUG REPORT: while the second "
            "ran\n");
}

// A UIDVALIDITY change (the folder made anew) announces its reports again:
// a watcher cannot tell them from new ones, and none may be lost.
TEST_F(DovecotWatchTest, ANewUidValidityAnnouncesTheReportsAgain) {
  PortForwarder forwarder(server.ImapPort());
  {
    WatchProcess first(Watch(forwarder.Port()), std::string(kPassword) + "\n");
    ASSERT_EQ(first.WaitForLines(1).size(), 1u) << first.Err();
    EXPECT_EQ(first.Stop(), 0) << first.Err();
  }
  server.Stop();
  std::system(("rm -f '" + server.MaildirPath() + "'/dovecot-uidlist").c_str());
  server.Start();
  forwarder.SetTarget(server.ImapPort());
  WatchProcess second(Watch(forwarder.Port()), std::string(kPassword) + "\n");
  EXPECT_EQ(second.WaitForLines(1), std::vector<std::string>{"#1  BUG REPORT: before the watch"})
      << second.Err();
  EXPECT_EQ(second.Stop(), 0) << second.Err();
}

// A POP3 mailbox is checked anew every --interval.
TEST_F(DovecotWatchTest, APop3MailboxIsPolled) {
  EnvScope shortIntervals("TALLYFEN_TEST_SHORT_INTERVALS", "1");
  WatchProcess watch(Watch(server.Port(), "pop3", {"--interval", "1"}), std::string(kPassword) + "\n");
  ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
  Deliver(server.MaildirPath(), "BUG REPORT: polled");
  const std::vector<std::string> lines = watch.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << watch.Err();
  EXPECT_EQ(lines[1], "#3  BUG REPORT: polled");
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  EXPECT_EQ(Count(watch.Out(), "BUG REPORT: polled"), 1u) << watch.Out();
}

// SIGUSR1 stands for a resume from sleep: the session is opened anew at once.
TEST_F(DovecotWatchTest, AResumeReconnectsAtOnce) {
  WatchProcess watch(Watch(server.ImapPort()), std::string(kPassword) + "\n");
  ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
  ASSERT_EQ(server.Logins(1, "imap").size(), 1u);
  watch.Signal(SIGUSR1);
  EXPECT_EQ(server.Logins(2, "imap").size(), 2u);
  Deliver(server.MaildirPath(), "BUG REPORT: after the resume");
  EXPECT_EQ(watch.WaitForLines(2).size(), 2u) << watch.Err();
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  EXPECT_EQ(watch.Err(), "");
}

// The program of --exec gets the --json object on its standard input and
// the report in its environment; nothing a sender wrote is run.
TEST_F(DovecotWatchTest, TheExecProgramGetsTheReportAndRunsNothingOfTheSender) {
  const std::string hook = folder + "/hook";
  {
    std::ofstream script(hook);
    script << "#!/bin/sh\ncat > \"$HOOK_DIR/input\"\nprintf '%s|%s|%s|%s' \"$TALLYFEN_ACCOUNT\" "
              "\"$TALLYFEN_SUBJECT\" \"$TALLYFEN_NUMBER\" \"$TALLYFEN_UID\" > \"$HOOK_DIR/environment\"\n";
  }
  chmod(hook.c_str(), 0700);
  EnvScope hookDir("HOOK_DIR", folder.c_str());
  const std::string marker = folder + "/ran";
  const std::string subject =
      "BUG REPORT: $(touch " + marker + ") `touch " + marker + "`; touch " + marker + " \"quoted\" 'single'";
  WatchProcess watch(Watch(server.ImapPort(), "imap", {"--json", "--exec", hook}),
                     std::string(kPassword) + "\n");
  ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
  // The first report's program may still be writing.
  for (int i = 0; i < 100 && access((folder + "/environment").c_str(), F_OK) != 0; ++i) usleep(100000);
  std::remove((folder + "/environment").c_str());
  Deliver(server.MaildirPath(), subject);
  const std::vector<std::string> lines = watch.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << watch.Err();
  for (int i = 0; i < 100 && access((folder + "/environment").c_str(), F_OK) != 0; ++i) usleep(100000);
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  EXPECT_EQ(ReadWholeFile(folder + "/input"), lines[1] + "\n");
  const nlohmann::json object = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(object["account"], kUser);
  EXPECT_EQ(object["subject"], subject);
  EXPECT_EQ(ReadWholeFile(folder + "/environment"),
            std::string(kUser) + "|" + subject + "|3|" + object["uid"].get<std::string>());
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a command in the subject ran";
}

// A program that hangs is stopped at its limit, said once, and the watch
// goes on.
TEST_F(DovecotWatchTest, AHangingProgramIsStopped) {
  const std::string hook = folder + "/hang";
  {
    std::ofstream script(hook);
    script << "#!/bin/sh\nexec sleep 600\n";
  }
  chmod(hook.c_str(), 0700);
  EnvScope limit("TALLYFEN_TEST_EXEC_LIMIT", "1");
  WatchProcess watch(Watch(server.ImapPort(), "imap", {"--exec", hook}), std::string(kPassword) + "\n");
  ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
  EXPECT_TRUE(watch.WaitForError("did not end within 1 s and was stopped")) << watch.Err();
  Deliver(server.MaildirPath(), "BUG REPORT: still watched");
  EXPECT_EQ(watch.WaitForLines(2).size(), 2u) << watch.Err();
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  EXPECT_EQ(Count(watch.Out(), "BUG REPORT: still watched"), 1u) << watch.Out();
}

// One watcher serves many accounts: each catches up, idles, and hears of a
// delivery, with its own state file.
TEST_F(DovecotWatchTest, OneWatcherServesFiftyAccounts) {
  constexpr int kAccounts = 50;
  const std::string passwordFile = folder + "/password";
  WriteWholeFile(passwordFile, kPassword, 0600);
  std::string settings;
  for (int i = 0; i < kAccounts; ++i)
    settings += "[account.a" + std::to_string(i) +
                "]\nserver = \"imap://127.0.0.1:" + std::to_string(server.ImapPort()) + "\"\nuser = \"" +
                kUser + "\"\ntls = \"off\"\npassword-command = \"cat " + passwordFile + "\"\n";
  WriteWholeFile(folder + "/accounts.toml", settings, 0600);
  mkdir((folder + "/state").c_str(), 0700);
  EnvScope stateHome("XDG_STATE_HOME", (folder + "/state").c_str());
  WatchProcess watch({"--watch", "--accounts", "--config", folder + "/accounts.toml"}, "");
  const std::chrono::seconds limit(180);
  ASSERT_TRUE(watch.WaitForOutput("#1  BUG REPORT: before the watch\n", kAccounts, limit)) << watch.Err();
  Deliver(server.MaildirPath(), "BUG REPORT: to everyone");
  ASSERT_TRUE(watch.WaitForOutput("#3  BUG REPORT: to everyone\n", kAccounts, limit)) << watch.Err();
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
  EXPECT_EQ(watch.Err(), "");
  EXPECT_EQ(Count(watch.Out(), "BUG REPORT: before the watch"), size_t{kAccounts});
  EXPECT_EQ(Count(watch.Out(), "BUG REPORT: to everyone"), size_t{kAccounts});
  for (int i = 0; i < kAccounts; ++i) {
    EXPECT_NE(watch.Out().find("== a" + std::to_string(i) + " ==\n"), std::string::npos) << i;
    EXPECT_NE(ReadWholeFile(folder + "/state/tallyfen/a" + std::to_string(i) + ".uids").find(".3"),
              std::string::npos)
        << i;
  }
}

// logind's PrepareForSleep on the system bus (here a bus of the test's own,
// where the test owns logind's name): before sleep the session is closed,
// and after it the watcher connects again at once, well before its fallback
// clock check would.
TEST_F(DovecotWatchTest, LogindsSleepSignalClosesAndReopensTheSession) {
  const PrivateBus bus;
  const std::string address = bus.Address();
  sd_bus* login = nullptr;
  ASSERT_GE(sd_bus_new(&login), 0);
  sd_bus_set_address(login, address.c_str());
  sd_bus_set_bus_client(login, 1);
  ASSERT_GE(sd_bus_start(login), 0) << ReadWholeFile(bus.Folder() + "/daemon.log");
  ASSERT_GE(sd_bus_request_name(login, "org.freedesktop.login1", 0), 0);
  const auto prepareForSleep = [login](bool sleeping) {
    ASSERT_GE(sd_bus_emit_signal(login, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", static_cast<int>(sleeping)),
              0);
    sd_bus_flush(login);
  };
  {
    EnvScope systemBus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    WatchProcess watch(Watch(server.ImapPort()), std::string(kPassword) + "\n");
    ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
    prepareForSleep(true);
    // The session is closed before the machine sleeps.
    const std::string closed = "Disconnected: Connection closed (IDLE finished";
    for (int i = 0; i < 200 && server.LogText().find(closed) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(server.LogText().find(closed), std::string::npos) << server.LogText();
    Deliver(server.MaildirPath(), "BUG REPORT: during the sleep");
    prepareForSleep(false);
    EXPECT_TRUE(watch.WaitForOutput("#3  BUG REPORT: during the sleep\n", 1, std::chrono::seconds(30)))
        << watch.Err();
    EXPECT_EQ(server.Logins(2, "imap").size(), 2u);
    EXPECT_EQ(watch.Stop(), 0) << watch.Err();
    EXPECT_EQ(watch.Err(), "");
  }
  sd_bus_flush_close_unref(login);
}

// Once the session is signed in and idles, no copy of the password is left
// in the watcher's memory: it is asked for anew at each connection, and each
// copy is wiped after the sign-in.
TEST_F(DovecotWatchTest, AnIdlingWatcherHoldsNoCopyOfThePassword) {
  const std::string passwordFile = folder + "/password";
  WriteWholeFile(passwordFile, kPassword, 0600);
  for (const std::string scheme : {"imap", "pop3"}) {
    SCOPED_TRACE(scheme);
    const int port = scheme == "imap" ? server.ImapPort() : server.Port();
    WatchProcess watch(
        Watch(port, scheme, {"--password-command", "cat " + passwordFile, "--new", state + scheme}), "");
    ExpectNoCopyOnceSignedIn(watch);
  }
}

void DovecotWatchTest::ExpectNoCopyOnceSignedIn(WatchProcess& watch) {
  ASSERT_EQ(watch.WaitForLines(1).size(), 1u) << watch.Err();
  // The first line comes during the catch-up, before the session idles.
  bool readable = false;
  bool holds = MemoryHolds(watch.Pid(), kPassword, readable);
  if (!readable)
    GTEST_SKIP() << "the watcher's memory cannot be searched here (not root, or a sanitizer build)";
  for (int i = 0; i < 100 && holds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holds = MemoryHolds(watch.Pid(), kPassword, readable);
  }
  EXPECT_FALSE(holds);
  EXPECT_EQ(watch.Stop(), 0) << watch.Err();
}

// A renewal whose DONE goes unanswered (or, on a server without IDLE, a
// NOOP) is waited for in the loop: another account hears of a delivery
// meanwhile, long before the reply limit, and the first goes on once its
// path is back.
TEST_F(DovecotWatchTest, AnUnansweredRenewalOrNoopHoldsNoOtherAccountBack) {
  EnvScope shortIntervals("TALLYFEN_TEST_SHORT_INTERVALS", "1");
  for (const bool withIdle : {true, false}) {
    SCOPED_TRACE(withIdle ? "IDLE" : "NOOP");
    if (!withIdle) {
      server.Stop();
      server.ListNoIdle();
      server.Start();
    }
    PortForwarder forwarder(server.ImapPort());
    const std::string passwordFile = folder + "/password";
    WriteWholeFile(passwordFile, kPassword, 0600);
    const auto account = [&](const std::string& name, int port, const std::string& more) {
      return "[account." + name + "]\nserver = \"imap://127.0.0.1:" + std::to_string(port) + "\"\nuser = \"" +
             kUser + "\"\ntls = \"off\"\npassword-command = \"cat " + passwordFile + "\"\n" + more;
    };
    // The slow account renews (or asks) every second, the quick one asks
    // every second when it must.
    WriteWholeFile(folder + "/accounts.toml",
                   account("slow", forwarder.Port(), "idle-renew = 1\ninterval = 1\ntimeout = 90\n") +
                       account("quick", server.ImapPort(), "interval = 1\n"),
                   0600);
    const std::string states = folder + "/state-" + (withIdle ? "idle" : "noop");
    mkdir(states.c_str(), 0700);
    EnvScope stateHome("XDG_STATE_HOME", states.c_str());
    WatchProcess watch({"--watch", "--accounts", "--config", folder + "/accounts.toml"}, "");
    ASSERT_TRUE(watch.WaitForOutput("#1  BUG REPORT: before the watch\n", 2)) << watch.Err();
    forwarder.Pause(true);
    // Long enough for the slow account's next renewal to go into the dead
    // path.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string subject = std::string("BUG REPORT: while one waits, ") + (withIdle ? "IDLE" : "NOOP");
    Deliver(server.MaildirPath(), subject);
    EXPECT_TRUE(watch.WaitForOutput(subject + "\n", 1, std::chrono::seconds(45))) << watch.Err();
    EXPECT_EQ(watch.Err(), "");
    forwarder.Pause(false);
    EXPECT_TRUE(watch.WaitForOutput(subject + "\n", 2)) << watch.Err();
    EXPECT_EQ(watch.Stop(), 0) << watch.Err();
    EXPECT_EQ(watch.Err(), "");
  }
}

}  // namespace
