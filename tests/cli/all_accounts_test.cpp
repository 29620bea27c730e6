// --check --accounts: every account of the settings file, each on its own
// connection, the output grouped by account, and the exit status of all.
#include "cli/all_accounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/accounts.h"
#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
#include "tests/harness/loopback.h"
#include "tests/harness/whole_file.h"
#include "tests/support/idle_listener.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"

using namespace script;
using check_script::Then;

namespace {

const char kPassword[] = "accounts-pw-3";
const char kCountTail[] = " meldinger p\xC3\xA5 server";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A mailbox whose user logs in and holds `subjects`, or one that refuses the
// login.
std::vector<PeerStep> Mailbox(const std::vector<std::string>& subjects) {
  std::vector<PeerStep> steps = check_script::LoginAndStat(kPassword, static_cast<int>(subjects.size()));
  for (size_t i = 0; i < subjects.size(); ++i) {
    steps.push_back(ExpectLine("TOP " + std::to_string(i + 1) + " 0"));
    steps.push_back(Send("+OK\r\nSubject: " + subjects[i] + "\r\n\r\n.\r\n"));
  }
  return Then(steps, {ExpectBytes("Quit\r\n"), Drain()});
}

std::vector<PeerStep> RefusedLogin() {
  return {Send("+OK ready\r\n"),
          ExpectLine("CAPA"),
          Send("-ERR\r\n"),
          ExpectLine("USER u"),
          Send("+OK\r\n"),
          ExpectLine("PASS " + std::string(kPassword)),
          Send("-ERR [AUTH] Authentication failed.\r\n"),
          Drain()};
}

class AccountsFolder {
 public:
  AccountsFolder() {
    char name[] = "/tmp/tallyfen_accounts_XXXXXX";
    FPath = mkdtemp(name);
  }
  ~AccountsFolder() { RunProcess({"/bin/rm", "-rf", FPath}, ""); }
  // A settings file with one account per peer, named as given.
  std::string Write(const std::vector<std::pair<std::string, int>>& accounts) const {
    std::string text =
        "[defaults]\nuser = \"u\"\npassword-command = \"echo " + std::string(kPassword) + "\"\n";
    for (const auto& [name, port] : accounts)
      text += "\n[account." + name + "]\nserver = \"127.0.0.1:" + std::to_string(port) + "\"\n";
    WriteWholeFile(FPath + "/accounts.toml", text);
    return FPath + "/accounts.toml";
  }

 private:
  std::string FPath;
};

struct Peers {
  std::vector<std::unique_ptr<ScriptedPeer>> all;
  void Finish() {
    for (auto& peer : all) {
      peer->Finish();
      EXPECT_EQ("", peer->Problems());
    }
  }
};

// Three accounts, the second refusing the login: the others are still
// checked, each account's lines come under its name in the file's order,
// the failure names its account, and the status is 1.
TEST(AccountsOption, GroupsEachAccountsLinesAndFailsWhenAnyAccountFails) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    AccountsFolder folder;
    Peers peers;
    peers.all.push_back(std::make_unique<ScriptedPeer>(Mailbox({"BUG REPORT: alpha one", "other"})));
    peers.all.push_back(std::make_unique<ScriptedPeer>(RefusedLogin()));
    peers.all.push_back(std::make_unique<ScriptedPeer>(Mailbox({})));
    const std::string file = folder.Write(
        {{"zulu", peers.all[0]->Port()}, {"beta", peers.all[1]->Port()}, {"alpha", peers.all[2]->Port()}});
    std::vector<std::string> argv = {TallyfenPath(), "--check", "--accounts", "--config", file};
    if (json) argv.push_back("--json");
    const ProcessResult result = RunProcess(argv, "");
    peers.Finish();
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ("tallyfen: beta: -ERR [AUTH] Authentication failed.\n", result.err);
    const std::vector<std::string> lines = Lines(result.out);
    if (!json) {
      ASSERT_EQ(6u, lines.size()) << result.out;
      EXPECT_EQ("== zulu ==", lines[0]);
      EXPECT_NE(std::string::npos, lines[1].find(std::string(" 2") + kCountTail)) << lines[1];
      EXPECT_EQ("#1  BUG REPORT: alpha one", lines[2]);
      EXPECT_EQ("== beta ==", lines[3]);
      EXPECT_EQ("== alpha ==", lines[4]);
      EXPECT_NE(std::string::npos, lines[5].find(std::string(" 0") + kCountTail)) << lines[5];
      continue;
    }
    std::vector<std::string> seen;
    for (const std::string& line : lines) {
      const nlohmann::json object = nlohmann::json::parse(line);
      ASSERT_TRUE(object.contains("account")) << line;
      seen.push_back(object["account"].get<std::string>() + " " + object["type"].get<std::string>());
    }
    EXPECT_EQ(
        (std::vector<std::string>{"zulu count", "zulu bug_report", "zulu done", "alpha count", "alpha done"}),
        seen);
  }
}

TEST(AccountsOption, SucceedsWhenEveryAccountSucceeds) {
  AccountsFolder folder;
  Peers peers;
  for (int i = 0; i < 5; ++i) peers.all.push_back(std::make_unique<ScriptedPeer>(Mailbox({"BUG REPORT: x"})));
  std::vector<std::pair<std::string, int>> accounts;
  for (size_t i = 0; i < peers.all.size(); ++i)
    accounts.push_back({"a" + std::to_string(i), peers.all[i]->Port()});
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--check", "--accounts", "--config", folder.Write(accounts)}, "");
  peers.Finish();
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("", result.err);
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(15u, lines.size()) << result.out;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ("== a" + std::to_string(i) + " ==", lines[3 * i]);
}

// A POP3 mailbox of `count` messages whose headers are made as they are
// asked for, so that tens of megabytes cost the test nothing to hold. It
// refuses CAPA (one TOP at a time) and takes user "u" with kPassword;
// `beforeLast` runs before the last header is sent.
class GeneratedMailbox {
 public:
  GeneratedMailbox(int count, std::function<std::string(int)> header, std::function<void()> beforeLast = {})
      : FCount(count), FHeader(std::move(header)), FBeforeLast(std::move(beforeLast)) {
    FListener = LoopbackListener(1, FPort);
    FThread = std::thread([this] { Serve(); });
  }
  ~GeneratedMailbox() { Finish(); }
  int Port() const { return FPort; }
  // Waits for the conversation to end; what went wrong, or "".
  std::string Finish() {
    if (FThread.joinable()) FThread.join();
    return FProblem;
  }

 private:
  void Serve() {
    pollfd ready = {FListener, POLLIN, 0};
    const int client = ::poll(&ready, 1, 60000) == 1 ? ::accept(FListener, nullptr, nullptr) : -1;
    ::close(FListener);
    if (client < 0) {
      FProblem = "no client came";
      return;
    }
    const timeval limit = {60, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string pending;
    bool open = SendAll(client, "+OK ready\r\n");
    while (open) {
      size_t end;
      while ((end = pending.find("\r\n")) == std::string::npos) {
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
          FProblem = "the client went away";
          ::close(client);
          return;
        }
        pending.append(buffer, static_cast<size_t>(got));
      }
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      int number = 0;
      if (line == "CAPA") {
        open = SendAll(client, "-ERR\r\n");
      } else if (line == "USER u" || line == "PASS " + std::string(kPassword)) {
        open = SendAll(client, "+OK\r\n");
      } else if (line == "STAT") {
        open = SendAll(client, "+OK " + std::to_string(FCount) + " 1000\r\n");
      } else if (std::sscanf(line.c_str(), "TOP %d 0", &number) == 1 && number >= 1 && number <= FCount) {
        if (number == FCount && FBeforeLast) FBeforeLast();
        open = SendAll(client, "+OK\r\n" + FHeader(number) + "\r\n\r\n.\r\n");
      } else if (line == "Quit") {
        SendAll(client, "+OK\r\n");
        break;
      } else {
        FProblem = "unexpected: " + line.substr(0, 80);
        break;
      }
    }
    ::close(client);
  }
  static bool SendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return false;
      sent += static_cast<size_t>(put);
    }
    return true;
  }

  int FCount;
  std::function<std::string(int)> FHeader;
  std::function<void()> FBeforeLast;
  int FListener = -1;
  int FPort = 0;
  std::string FProblem;
  std::thread FThread;
};

// Something one thread waits for and another makes true; the wait ends
// after a minute regardless, saying whether it came.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> lock(FMutex);
    FRaised = true;
    FChanged.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::minutes(1), [this] { return FRaised; });
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FRaised = false;
};

// tallyfen with `arguments`, its standard output handed to `onOut` piece by
// piece as it comes (and not kept). Gives its peak memory too, its own or a
// child's, whichever is larger; a program started from this process starts
// from this process's peak, so the test keeps that small.
// With a pseudo-terminal (`terminal` open on its `master`), standard output
// is that terminal.
ProcessResult RunReading(const std::vector<std::string>& arguments,
                         const std::function<void(const char*, size_t)>& onOut, int master = -1,
                         int terminal = -1) {
  std::vector<std::string> texts = {TallyfenPath()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int out[2] = {master, terminal}, err[2];
  if (terminal < 0) {
    EXPECT_EQ(0, ::pipe2(out, O_CLOEXEC));
  }
  EXPECT_EQ(0, ::pipe2(err, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::vector<char> buffer(65536);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t got = ::read(fd.fd, buffer.data(), buffer.size());
      if (got <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
      } else if (&fd == &fds[0]) {
        onOut(buffer.data(), static_cast<size_t>(got));
      } else {
        result.err.append(buffer.data(), static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

std::string Times(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Two accounts whose checks list thousands of bug reports with long fields at
// the same time. The first account's lines reach standard output while its
// check still runs (its server holds back its last header until the test has
// read one of them); the second's, all made meanwhile, wait and follow as one
// block, every line whole and in order; and the program's memory stays far
// below what either account prints.
TEST(AccountsOption, StreamsTheFirstAccountAndKeepsEveryBlockWholeInFlatMemory) {
  // Four-byte characters, so that a subject is as long as a line gets.
  const std::string wide = "\xF0\x9D\x94\x98";
  const std::string marker = "BUG REPORT: ";
  const auto subject = [&](int number) { return marker + std::to_string(number) + " " + Times(wide, 300); };
  const auto listed = [&](int number) {
    const std::string text = subject(number);
    size_t characters = 0, at = 0;
    for (; at < text.size() && characters < 255; ++characters) at += (text[at] & 0x80) ? 4 : 1;
    return text.substr(0, at);
  };
  // Over 2 KiB of From and Message-ID a message: tens of megabytes of headers.
  const auto header = [&](int number) {
    return "Subject: " + subject(number) + "\r\nFrom: " + Times("\xE9", 1500) +
           " <kari@example.com>\r\nMessage-ID: <" + std::to_string(number) + Times("m", 600) +
           "@example.com>";
  };
  const std::vector<std::string> accounts = {"first", "second"};
  const struct {
    bool json;
    int messages;  // each account's
  } cases[] = {{true, 9000}, {false, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? "json" : "text");
    // The lines expected, in order: each account's block, the count line and
    // the listing, under its name in text, between count and done in JSON.
    const size_t block = static_cast<size_t>(c.messages) + 2;
    const auto expectedLine = [&](size_t index) -> std::string {
      const std::string& account = accounts[index / block];
      const size_t at = index % block;
      if (c.json) {
        if (at == 0) return account + " count";
        return account + " " + (at == block - 1 ? "done" : listed(static_cast<int>(at)));
      }
      if (at == 0) return "== " + account + " ==";
      if (at == 1) return "count";
      return "#" + std::to_string(at - 1) + "  " + listed(static_cast<int>(at - 1));
    };
    // What each line says, for comparing.
    const auto lineSays = [&](const std::string& line) -> std::string {
      if (!c.json) return line.find(kCountTail) != std::string::npos ? "count" : line;
      const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
      if (object.is_discarded() || !object.contains("account")) return "not an account's JSON: " + line;
      const std::string type = object["type"];
      return object["account"].get<std::string>() + " " +
             (type == "bug_report" ? object["subject"].get<std::string>() : type);
    };

    AccountsFolder folder;
    Signal secondDone, firstSeen;
    std::atomic<bool> streamed{false};
    GeneratedMailbox second(c.messages, header, [&] { secondDone.Raise(); });
    GeneratedMailbox first(c.messages, header, [&] {
      streamed = firstSeen.Wait();
      secondDone.Wait();
    });
    const std::string file = folder.Write({{"first", first.Port()}, {"second", second.Port()}});
    std::vector<std::string> arguments = {"--check", "--accounts", "--config", file};
    if (c.json) arguments.push_back("--json");
    std::string partial, mismatch;
    size_t lines = 0, printed = 0;
    const ProcessResult result = RunReading(arguments, [&](const char* data, size_t size) {
      printed += size;
      partial.append(data, size);
      size_t start = 0;
      for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string says = lineSays(partial.substr(start, end - start));
        if (lines == (c.json ? 1 : 2)) firstSeen.Raise();
        if (mismatch.empty() && (lines >= 2 * block || says != expectedLine(lines)))
          mismatch = "line " + std::to_string(lines + 1) + ": " + says.substr(0, 300);
        ++lines;
      }
      partial.erase(0, start);
    });
    firstSeen.Raise();
    EXPECT_EQ("", first.Finish());
    EXPECT_EQ("", second.Finish());
    EXPECT_TRUE(streamed) << "the first account's lines came only after its check";
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_EQ("", mismatch);
    EXPECT_EQ("", partial) << "the output ends inside a line";
    EXPECT_EQ(2 * block, lines);
    EXPECT_GT(printed, 2u * c.messages * 900);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed memory aside, so there peak memory tells
    // nothing.) Each account alone prints 3 to 17 MiB.
    EXPECT_LT(result.maxRssKiB, 48 * 1024) << "peak memory in KiB";
#endif
    std::printf("[ figures  ] %s: %zu bytes printed, peak memory %ld KiB\n", c.json ? "json" : "text",
                printed, result.maxRssKiB);
  }
}

// On a terminal every line stays a line of its own, and what a subject holds
// that could steer the terminal (controls, a right-to-left override) shows
// as "?", in the first account's lines as in those that waited.
TEST(AccountsOption, ATerminalGetsEachLineApartAndSafe) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  AccountsFolder folder;
  Peers peers;
  for (int i = 0; i < 2; ++i)
    peers.all.push_back(
        std::make_unique<ScriptedPeer>(Mailbox({"BUG REPORT: left\xE2\x80\xAEright \xC2\x9B"
                                                "2J",
                                                "BUG REPORT: two"})));
  const std::string file = folder.Write({{"one", peers.all[0]->Port()}, {"two", peers.all[1]->Port()}});
  std::string shown;
  const ProcessResult result = RunReading(
      {"--check", "--accounts", "--config", file},
      [&](const char* data, size_t size) { shown.append(data, size); }, master, terminal);
  peers.Finish();
  EXPECT_EQ(0, result.exitStatus) << result.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = shown.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(shown.substr(start, end - start));
  ASSERT_EQ(8u, lines.size()) << shown;
  for (size_t i : {0u, 4u}) {
    EXPECT_EQ(i == 0 ? "== one ==" : "== two ==", lines[i]);
    EXPECT_NE(std::string::npos, lines[i + 1].find(std::string(" 2") + kCountTail)) << lines[i + 1];
    EXPECT_EQ("#1  BUG REPORT: left?right ?2J", lines[i + 2]);
    EXPECT_EQ("#2  BUG REPORT: two", lines[i + 3]);
  }
}

// What --accounts cannot do is a usage error before anything is sent.
TEST(AccountsOption, RefusesWhatCannotWorkForEveryAccount) {
  AccountsFolder folder;
  IdleListener listener;
  const std::string good = folder.Write({{"work", listener.port}});
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--accounts", "--config", good}, "--accounts works only with --check"},
      {{"--check", "--accounts", "--account", "work", "--config", good},
       "--accounts does not go with --account"},
      {{"--check", "--accounts", "--server", "s", "--config", good},
       "--server does not go with --accounts: each account names its own"},
      {{"--check", "--accounts", "--new", "/tmp/ids", "--config", good},
       "--new FILE does not go with --accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {TallyfenPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(argv, "");
    EXPECT_EQ(2, result.exitStatus);
    EXPECT_EQ(0u, result.err.rfind("tallyfen: " + c.error, 0)) << result.err;
    EXPECT_EQ("", result.out);
  }
  EXPECT_FALSE(listener.Pending());
}

}  // namespace
