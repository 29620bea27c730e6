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

#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/env_scope.h"
#include "tests/support/tallyfen_program.h"

namespace {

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
  // Waits until standard error holds `text` (or `limit` passed).
  bool WaitForError(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  void Signal(int signal);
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

// Passes every connection on its port to 127.0.0.1:Target, which may change
// between connections: a server that comes back on another port.
class PortForwarder {
 public:
  explicit PortForwarder(int target);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;
  int Port() const { return FPort; }
  void SetTarget(int target) { FTarget = target; }

 private:
  void Run();
  std::atomic<int> FTarget;
  std::atomic<bool> FStop{false};
  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
  std::vector<std::thread> FPumps;
};

// Delivers a message with `subject` into the Maildir as a mail server would
// (written in tmp/, moved to new/), owned as the Maildir is.
void Deliver(const std::string& maildir, const std::string& subject);

WatchProcess::WatchProcess(const std::vector<std::string>& arguments, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
  const std::string program = TallyfenPath();
  FPid = fork();
  if (FPid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  FOut = out[0];
  FErr = err[0];
}

WatchProcess::~WatchProcess() {
  if (FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  if (FOut >= 0) close(FOut);
  if (FErr >= 0) close(FErr);
}

void WatchProcess::Read() {
  pollfd fds[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
  if (poll(fds, 2, 100) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) (i == 0 ? FOutText : FErrText).append(buffer, static_cast<size_t>(got));
  }
}

std::vector<std::string> WatchProcess::WaitForLines(size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = FOutText.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(FOutText.substr(at, end - at));
    if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
    Read();
  }
}

bool WatchProcess::WaitForError(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (FErrText.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Read();
  }
  return true;
}

void WatchProcess::Signal(int signal) {
  kill(FPid, signal);
}

int WatchProcess::Stop() {
  kill(FPid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Read();
    const pid_t done = waitpid(FPid, &status, WNOHANG);
    if (done == FPid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
      FPid = -1;
      return -1;
    }
  }
  FPid = -1;
  for (int i = 0; i < 5; ++i) Read();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WatchProcess::Out() {
  return FOutText;
}

std::string WatchProcess::Err() {
  return FErrText;
}

PortForwarder::PortForwarder(int target) : FTarget(target) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  listen(FListener, 16);
  FThread = std::thread([this] { Run(); });
}

PortForwarder::~PortForwarder() {
  FStop = true;
  shutdown(FListener, SHUT_RDWR);
  FThread.join();
  close(FListener);
  for (std::thread& pump : FPumps) pump.join();
}

void PortForwarder::Run() {
  while (!FStop) {
    pollfd listening{FListener, POLLIN, 0};
    if (poll(&listening, 1, 100) <= 0) continue;
    const int client = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(FTarget.load()));
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      close(client);
      continue;
    }
    FPumps.emplace_back([this, client, server] {
      char buffer[16384];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!FStop) {
        if (poll(fds, 2, 100) <= 0) continue;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
          ended = got <= 0 || write(fds[1 - i].fd, buffer, static_cast<size_t>(got)) != got;
        }
        if (ended) break;
      }
      close(client);
      close(server);
    });
  }
}

void Deliver(const std::string& maildir, const std::string& subject) {
  static int serial = 0;
  const std::string name = std::to_string(time(nullptr)) + ".watch" + std::to_string(getpid()) + "_" +
                           std::to_string(++serial) + ".test";
  const std::string temporary = maildir + "/tmp/" + name;
  {
    std::ofstream file(temporary, std::ios::binary);
    file << "From: Reporter <reporter@example.org>\r\nTo: bugs@example.org\r\nSubject: " << subject
         << "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" << name
         << "@example.org>\r\n\r\nbody\r\n";
  }
  struct stat owner {};
  stat(maildir.c_str(), &owner);
  if (chown(temporary.c_str(), owner.st_uid, owner.st_gid) != 0) {
  }
  rename(temporary.c_str(), (maildir + "/new/" + name).c_str());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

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

}  // namespace
