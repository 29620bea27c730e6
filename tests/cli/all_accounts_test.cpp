// --check --accounts: every account of the settings file, each on its own
// connection, the output grouped by account, and the exit status of all.
#include "cli/all_accounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "settings/accounts.h"
#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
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

// What --accounts cannot do is a usage error before anything is sent.
TEST(AccountsOption, RefusesWhatCannotWorkForEveryAccount) {
  AccountsFolder folder;
  IdleListener listener;
  const std::string good = folder.Write({{"work", listener.port}});
  const std::string noCommand = good + ".2";
  WriteWholeFile(noCommand, "[account.work]\nserver = \"127.0.0.1:1\"\nuser = \"u\"\n");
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
      {{"--check", "--accounts", "--config", noCommand},
       noCommand + ":1: [account.work] has no password-command, which --accounts needs for every account"},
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
