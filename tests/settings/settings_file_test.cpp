// The settings file: accounts, [defaults], what the command line overrides,
// the errors with their FILE:LINE, and --print-config.
#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings/accounts.h"
#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"
#include "tests/support/idle_listener.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"

namespace {

// The password the scripted server expects. It is fed on standard input to the run that must stop
// before connecting, and it is printed by the password command in the run that signs in.
const char kPassword[] = "settings-pw-7";

// A fresh folder for the settings and the state, removed afterwards; the
// XDG folders point into it.
class SettingsFolder {
 public:
  // mkdtemp fills in the XXXXXX in place, so the name must be a writable array rather than a
  // string literal.
  SettingsFolder() {
    char name[] = "/tmp/tallyfen_settings_XXXXXX";
    FPath = mkdtemp(name);
  }
  // The whole tree goes, including any state folders the code under test made inside it.
  ~SettingsFolder() { RunProcess({"/bin/rm", "-rf", FPath}, ""); }
  const std::string& Path() const { return FPath; }
  std::string File() const { return FPath + "/accounts.toml"; }
  // Not created here: tests point XDG_STATE_HOME at it and then check whether the code made
  // "tallyfen" inside.
  std::string State() const { return FPath + "/state"; }
  // Writes the settings file (mode 0600 unless given) and gives its path.
  std::string Write(const std::string& text, mode_t mode = 0600) const {
    // Every call overwrites the same accounts.toml, so a loop over cases reuses one path.
    WriteWholeFile(File(), text, mode);
    return File();
  }

 private:
  std::string FPath;
};

// The trailing comments number the lines from 1 as the parser counts them. Errors and
// --print-config cite these numbers, for example server at :8 and auth at :4 from [defaults].
const char kTwoAccounts[] =
    "# Two mailboxes\n"                             // 1
    "[defaults]\n"                                  // 2
    "timeout = 20\n"                                // 3
    "auth = \"user\"\n"                             // 4
    "new = true\n"                                  // 5
    "\n"                                            // 6
    "[account.work]\n"                              // 7
    "server = \"pop3s://pop.example.com\"\n"        // 8
    "user = \"bugs@example.com\"\n"                 // 9
    "password-command = \"pass show mail/work\"\n"  // 10
    "notify = true\n"                               // 11
    "\n"                                            // 12
    "[account.home]\n"                              // 13
    "server = \"127.0.0.1:2110\"\n"                 // 14
    "user = \"me\"\n"                               // 15
    "auth = \"plain\"\n"                            // 16
    "new = false\n"                                 // 17
    "pipelining = false\n";                         // 18

// Precedence runs command line, then the account table, then [defaults]. "work" inherits timeout
// 20, auth user and new=true, which selects the default state file. "home" turns new and
// pipelining off and chooses plain. In the fourth case, a bare "--new" restores the default file
// despite new=false, and "--pipelining auto" gives true.
TEST(Settings, AnAccountInheritsTheDefaultsAndTheCommandLineOverridesBoth) {
  SettingsFolder folder;
  const std::string file = folder.Write(kTwoAccounts);
  EnvScope state("XDG_STATE_HOME", folder.State().c_str());
  const struct {
    std::vector<std::string> arguments;
    std::string server, user, newFile, passwordCommand;
    TIdPOP3AuthType auth;
    int32_t timeout;
    bool pipelining, notify;
  } cases[] = {
      {{"--check", "--account", "work"},
       "pop3s://pop.example.com",
       "bugs@example.com",
       folder.State() + "/tallyfen/work.uids",
       "pass show mail/work",
       atUserPass,
       20,
       true,
       true},
      {{"--check", "--account", "home"}, "127.0.0.1:2110", "me", "", "", atPlain, 20, false, false},
      {{"--check", "--account", "work", "--user", "other", "--timeout", "5", "--new", "/tmp/x.ids", "--auth",
        "auto"},
       "pop3s://pop.example.com",
       "other",
       "/tmp/x.ids",
       "pass show mail/work",
       atAuto,
       5,
       true,
       true},
      {{"--account=home", "--check", "--new", "--pipelining", "auto", "--server", "pop.example.org"},
       "pop.example.org",
       "me",
       folder.State() + "/tallyfen/home.uids",
       "",
       atPlain,
       20,
       true,
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // --config goes last, so the options' order in each row is free. arguments[2] only labels the
    // row in the trace.
    arguments.insert(arguments.end(), {"--config", file});
    SCOPED_TRACE(arguments[2]);
    const TCommandLine line = ResolveCommandLine(arguments);
    // The error is streamed so a refused case shows why it was refused.
    ASSERT_EQ(TCommandLine::caCheck, line.Action) << line.Error;
    EXPECT_EQ(c.server, line.Server);
    EXPECT_EQ(c.user, line.User);
    EXPECT_EQ(!c.newFile.empty(), line.HaveNewFile);
    EXPECT_EQ(c.newFile, line.NewFile);
    EXPECT_EQ(c.passwordCommand, line.PasswordCommand);
    EXPECT_EQ(c.auth, line.Auth);
    EXPECT_EQ(c.timeout, line.TimeoutSeconds);
    EXPECT_EQ(c.pipelining, line.Pipelining);
    EXPECT_EQ(c.notify, line.Notify);
  }
  // The account's state folder was made for the check, open to nobody else.
  struct stat info {};
  // Resolving a --check created <state>/tallyfen with mode 0700.
  ASSERT_EQ(0, stat((folder.State() + "/tallyfen").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
}

// Without --check the action is the window. It takes server, user, password command and auth from
// the account, but not new or notify, even though [defaults] sets new=true and [account.work] sets
// notify=true.
TEST(Settings, TheWindowTakesTheAccountsServerUserAndSignInButNotTheChecksOptions) {
  SettingsFolder folder;
  const TCommandLine line = ResolveCommandLine({"--account", "work", "--config", folder.Write(kTwoAccounts)});
  ASSERT_EQ(TCommandLine::caWindow, line.Action) << line.Error;
  EXPECT_EQ("pop3s://pop.example.com", line.Server);
  EXPECT_EQ("bugs@example.com", line.User);
  EXPECT_EQ("pass show mail/work", line.PasswordCommand);
  EXPECT_EQ(atUserPass, line.Auth);
  EXPECT_FALSE(line.HaveNewFile);
  EXPECT_FALSE(line.Notify);
}

// Each error starts with the file path, then ":LINE: " and the text. A missing server or user is
// blamed on the table header's line, and a missing account has no line at all. The last row, an
// unterminated string, pins only the ":2: " prefix.
TEST(Settings, WhatIsWrongInTheFileIsNamedWithItsLine) {
  const struct {
    std::string text;
    std::string account;
    std::string error;  // after "FILE"
  } cases[] = {
      {"[account.work]\nserver = \"s\"\ncolour = \"red\"\n", "work",
       ":3: unknown key 'colour' in [account.work]"},
      {"[defaults]\nsever = \"s\"\n[account.work]\nserver = \"s\"\n", "work",
       ":2: unknown key 'sever' in [defaults]"},
      {"server = \"s\"\n", "work",
       ":1: unknown key 'server': the file holds a [defaults] table and [account.NAME] tables"},
      {"[account.work]\nserver = \"s\"\ntimeout = \"30\"\n", "work",
       ":3: timeout in [account.work] must be a whole number"},
      {"[account.work]\nserver = 110\n", "work", ":2: server in [account.work] must be text in quotes"},
      {"[account.work]\nserver = \"s\"\nnotify = \"yes\"\n", "work",
       ":3: notify in [account.work] must be true or false"},
      {"[account.work]\nserver = \"s\"\nnew = 1\n", "work",
       ":3: new in [account.work] must be true, false or text in quotes"},
      {"[account.work]\nserver = \"s\"\ntls = \"maybe\"\n", "work",
       ":3: --tls must be auto, required or off ([account.work])"},
      {"[defaults]\ntimeout = -4\n[account.work]\nserver = \"s\"\n", "work",
       ":2: --timeout: SECONDS must be a whole number from 0 to 2147483 ([defaults])"},
      {"[account.work]\nuser = \"u\"\n", "work", ":1: [account.work] has no server"},
      {"[account.work]\nserver = \"s\"\n", "work", ":1: [account.work] has no user"},
      {"[account.work]\nserver = \"s\"\nuser = \"u\"\n", "play", ": no account 'play' (the file has: work)"},
      {"[defaults]\nuser = \"u\"\n", "work", ": no account 'work' (the file has no [account.NAME] table)"},
      {"[account.work]\nserver = \"s\"\npassword = \"hunter2\"\n", "work",
       ":3: a password is never kept in the settings file; give password-command a command that prints it "
       "(for example password-command = \"pass show mail/bugs\")"},
      {"[account.\"my work\"]\nserver = \"s\"\n", "my work",
       ":1: the account name 'my work' may hold only letters, digits, '.', '_' and '-'"},
      {"[account.work]\nserver = \"s\nuser = \"u\"\n", "work", ":2: "},
  };
  SettingsFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = folder.Write(c.text);
    const TCommandLine line = ResolveCommandLine({"--check", "--account", c.account, "--config", file});
    ASSERT_EQ(TCommandLine::caError, line.Action);
    // rfind with position 0 returns 0 only when Error starts with the expected prefix, so anything
    // after it is left free.
    EXPECT_EQ(0u, line.Error.rfind(file + c.error, 0)) << line.Error;
    // The value of the rejected password line must not appear in any message.
    EXPECT_EQ(std::string::npos, line.Error.find("hunter2")) << "a secret is never quoted back";
  }
}

// The rule ssh applies to its own files: the file names commands that are
// run, so nobody else may be able to change it.
TEST(Settings, AFileOthersMayChangeIsRefused) {
  SettingsFolder folder;
  const std::string text = "[account.work]\nserver = \"s\"\nuser = \"u\"\n";
  const struct {
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: accepted
  } cases[] = {
      {0600, getuid(), ""},
      {0644, getuid(), ""},
      {0664, getuid(),
       ": others may change the settings file (mode 0664); it names commands that are run, so make it "
       "writable "
       "by you alone: chmod go-w "},
      {0602, getuid(), ": others may change the settings file (mode 0602)"},
      {0600, getuid() + 1, ": the settings file belongs to another user (uid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
    const std::string file = folder.Write(text, c.mode);
    // Giving the file to uid+1 keeps its group, since gid -1 means unchanged.
    if (c.owner != getuid()) {
      // GTEST_FAIL returns from the test, so a non-root run fails here instead of silently
      // skipping the owner check.
      if (getuid() != 0) GTEST_FAIL() << "giving the file to another user needs root";
      ASSERT_EQ(0, chown(file.c_str(), c.owner, static_cast<gid_t>(-1)));
    }
    const TCommandLine line = ResolveCommandLine({"--check", "--account", "work", "--config", file});
    if (c.error.empty()) {
      EXPECT_EQ(TCommandLine::caCheck, line.Action) << line.Error;
    } else {
      ASSERT_EQ(TCommandLine::caError, line.Action);
      EXPECT_EQ(0u, line.Error.rfind(file + c.error, 0)) << line.Error;
    }
  }
}

// The default file is $XDG_CONFIG_HOME/tallyfen/accounts.toml. A relative XDG_CONFIG_HOME is
// ignored in favour of $HOME/.config. "~/" expands to HOME, and without XDG_STATE_HOME the state
// goes under $HOME/.local/state.
TEST(Settings, TheDefaultFileIsInTheConfigFolder) {
  SettingsFolder folder;
  EnvScope config("XDG_CONFIG_HOME", folder.Path().c_str());
  ASSERT_EQ(0, mkdir((folder.Path() + "/tallyfen").c_str(), 0700));
  WriteWholeFile(folder.Path() + "/tallyfen/accounts.toml", "[account.a]\nserver = \"s\"\nuser = \"u\"\n");
  EXPECT_EQ(folder.Path() + "/tallyfen/accounts.toml", DefaultSettingsPath());
  // With no --config, the account is found in the default file.
  EXPECT_EQ(TCommandLine::caCheck, ResolveCommandLine({"--check", "--account", "a"}).Action);
  EnvScope relative("XDG_CONFIG_HOME", "not/absolute");
  EnvScope home("HOME", "/home/kari");
  EXPECT_EQ("/home/kari/.config/tallyfen/accounts.toml", DefaultSettingsPath());
  EXPECT_EQ("/home/kari/c.pem", ExpandHome("~/c.pem"));
  EnvScope stateHome("XDG_STATE_HOME", nullptr);
  EXPECT_EQ("/home/kari/.local/state/tallyfen/a.uids", DefaultStatePath("a"));
}

TEST(Settings, TheProgramStopsWithStatus2AndSendsNothingOnABadFile) {
  SettingsFolder folder;
  IdleListener listener;
  const std::string file =
      folder.Write("[account.work]\nserver = \"127.0.0.1:" + std::to_string(listener.port) +
                   "\"\nuser = \"u\"\npassword = \"x\"\n");
  const ProcessResult result = RunProcess({TallyfenPath(), "--check", "--account", "work", "--config", file},
                                          std::string(kPassword) + "\n");
  EXPECT_EQ(2, result.exitStatus);
  EXPECT_EQ(0u, result.err.rfind("tallyfen: " + file + ":4: a password is never kept", 0)) << result.err;
  EXPECT_EQ("", result.out);
  EXPECT_FALSE(listener.Pending());
}

// password-command in [defaults] is inherited by the account. "echo" prints the password the
// scripted login expects, and pipelining=false keeps the exchange to the scripted sequence of
// login, STAT and Quit. With --json the output must open with a count record for "work" and hold a
// done record.
TEST(Settings, TheProgramChecksAnAccountWithItsPasswordCommand) {
  SettingsFolder folder;
  ScriptedPeer peer(check_script::Then(check_script::LoginAndStat(kPassword, 0),
                                       {script::ExpectBytes("Quit\r\n"), script::Drain()}));
  const std::string file =
      folder.Write("[defaults]\npassword-command = \"echo " + std::string(kPassword) +
                   "\"\n[account.work]\nserver = \"127.0.0.1:" + std::to_string(peer.Port()) +
                   "\"\nuser = \"u\"\npipelining = false\n");
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--check", "--account", "work", "--config", file, "--json"}, "");
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ(0u, result.out.rfind("{\"type\":\"count\",\"account\":\"work\",", 0)) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("{\"type\":\"done\",\"account\":\"work\"}\n")) << result.out;
}

// Each line gives a setting, its value and its source: command line, FILE:LINE with the table, or
// default. --timeout 7 beats timeout 20 from [defaults]. The password command shows only "(set;
// not shown)". Unlike --check, printing must not create the state folder.
TEST(Settings, PrintConfigShowsEachSettingAndWhereItComesFromButNoSecret) {
  SettingsFolder folder;
  EnvScope state("XDG_STATE_HOME", folder.State().c_str());
  const std::string file = folder.Write(kTwoAccounts);
  const ProcessResult result = RunProcess(
      {TallyfenPath(), "--print-config", "--config", file, "--account", "work", "--check", "--timeout", "7"},
      "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  const std::string expected = "settings file      " + file +
                               "  (command line)\n"
                               "account            work  (command line)\n"
                               "server             pop3s://pop.example.com  (" +
                               file +
                               ":8, [account.work])\n"
                               "user               bugs@example.com  (" +
                               file +
                               ":9, [account.work])\n"
                               "auth               user  (" +
                               file +
                               ":4, [defaults])\n"
                               "password-command   (set; not shown)  (" +
                               file +
                               ":10, [account.work])\n"
                               "proxy              (none)  (default)\n"
                               "tls                auto  (default)\n"
                               "cafile             (the system's trust store)  (default)\n"
                               "pin                (none)  (default)\n"
                               "timeout            7  (command line)\n"
                               "pipelining         auto  (default)\n"
                               "new                " +
                               folder.State() + "/tallyfen/work.uids  (" + file +
                               ":5, [defaults])\n"
                               "notify             true  (" +
                               file + ":11, [account.work])\n";
  EXPECT_EQ(expected, result.out);
  EXPECT_EQ(std::string::npos, result.out.find("pass show")) << "the password command is not shown";
  struct stat info {};
  EXPECT_NE(0, stat(folder.State().c_str(), &info)) << "printing makes no state folder";
}

}  // namespace
