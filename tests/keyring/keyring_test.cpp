// Passwords in the desktop keyring: --store-password, --forget-password, and
// a check that takes the kept password, against a Secret Service of the
// test's own (gnome-keyring-daemon on a private session bus, with a private
// home), so that the real keyring is never touched.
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/support/check_script.h"
#include "tests/support/env_scope.h"
#include "tests/support/private_bus.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/waiting.h"
#include "tests/support/watch_process.h"

namespace {

// Drives the tallyfen program as a child process against a session bus and home of the test's own,
// so the real keyring is never touched. PrivateSecretService sets up that bus and, when asked, an
// unlocked gnome-keyring-daemon on it. Scripted peers or a Dovecot server stand in for the
// mailbox. The tests store, replace and forget a password and use it in checks, print-config,
// accounts and a watcher, and they check the single-line errors for a locked keyring or a missing
// service. One last test checks that store and forget name exactly one mailbox.
const char kFirst[] = "kept-pw-first-7";
const char kSecond[] = "kept-pw-second-8";

// A session bus of the test's own, whose folder is also the home,
// the data folder and the runtime folder of everything started on it; with a
// Secret Service (gnome-keyring-daemon, its login keyring unlocked) or
// without. DBUS_SESSION_BUS_ADDRESS and the folders point there while it
// lives.
class PrivateSecretService {
 public:
  // FFolder is set from FBus in the initializer list, which only works because FBus is declared
  // before FFolder; members are built in declaration order, not list order. Every variable is set
  // before the daemon is started.
  explicit PrivateSecretService(bool withService) : FFolder(FBus.Folder()) {
    FHome = std::make_unique<EnvScope>("HOME", FFolder.c_str());
    FData = std::make_unique<EnvScope>("XDG_DATA_HOME", (FFolder + "/data").c_str());
    FRuntime = std::make_unique<EnvScope>("XDG_RUNTIME_DIR", FFolder.c_str());
    FAddress = std::make_unique<EnvScope>("DBUS_SESSION_BUS_ADDRESS", FBus.Address().c_str());
    // Without a service the bus still exists, so callers see a bus on which nobody owns
    // org.freedesktop.secrets.
    if (!withService) return;
    const std::string keyring = FindProgram("gnome-keyring-daemon");
    if (keyring.empty()) throw std::runtime_error("gnome-keyring-daemon is not installed (gnome-keyring)");
    // The login keyring's own password comes on standard input.
    WriteWholeFile(FFolder + "/unlock", "keyring-unlock-pw", 0600);
    // The daemon path and the unlock file are passed as $0 and $1, not pasted into the shell text,
    // so quoting in the folder name cannot break the command. exec replaces the shell, so the
    // returned pid is the daemon's own and the destructor's Stop reaches it.
    FKeyring =
        StartProcess({"/bin/sh", "-c", "exec \"$0\" --foreground --unlock --components=secrets < \"$1\"",
                      keyring, FFolder + "/unlock"},
                     FFolder + "/keyring.log");
    // Polls until the secrets name has an owner on the bus. The daemon's log goes into the
    // exception so a failed start shows why.
    if (!WaitFor([] {
          return Bus("NameHasOwner", "string:org.freedesktop.secrets").find("true") != std::string::npos;
        }))
      throw std::runtime_error("gnome-keyring-daemon did not start: " +
                               ReadWholeFile(FFolder + "/keyring.log"));
  }
  // The body runs before the members are destroyed, so the daemon is stopped while the bus still
  // exists. The EnvScopes, declared last, are then undone before FBus goes away.
  ~PrivateSecretService() { Stop(FKeyring); }
  const std::string& Folder() const { return FFolder; }

  // Locks the login keyring, as a screen locker or a timeout would.
  static void Lock() {
    // ASSERT_EQ inside a void helper returns only from Lock, so a failed lock is recorded but the
    // calling test keeps running.
    const ProcessResult result =
        RunProcess({FindProgram("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"},
                   "");
    ASSERT_EQ(0, result.exitStatus) << result.err;
  }

  // How many items of ours the keyring holds (their secrets are not shown).
  static int Items() {
    // --unlock lets the search see items even in a locked collection. The count is taken from the
    // text, not from the exit status, so a failing search simply counts as 0.
    const ProcessResult result = RunProcess(
        {FindProgram("secret-tool"), "search", "--all", "--unlock", "application", "tallyfen"}, "");
    int count = 0;
    // Counts each "\nlabel = " line, one per item found. The next search starts at at + 1 so the
    // same hit is not counted twice.
    for (size_t at = result.out.find("\nlabel = "); at != std::string::npos;
         at = result.out.find("\nlabel = ", at + 1))
      ++count;
    return count;
  }

 private:
  // Calls a method of the bus daemon itself and returns only standard output. A failed call yields
  // text without "true", which the constructor's wait treats as not yet started.
  static std::string Bus(const std::string& method, const std::string& argument) {
    return RunProcess({FindProgram("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus." + method, argument},
                      "")
        .out;
  }

  // The bus's folder, where the keyring keeps its files too.
  PrivateBus FBus;
  const std::string FFolder;
  // Stays -1 when no daemon was started.
  pid_t FKeyring = -1;
  // Held by pointer so they can be made in the constructor body, once FFolder is known.
  std::unique_ptr<EnvScope> FHome, FData, FRuntime, FAddress;
};

// Takes the arguments by value so the program path can be put in front without touching the
// caller's vector.
ProcessResult Tallyfen(std::vector<std::string> arguments, const std::string& input) {
  arguments.insert(arguments.begin(), TallyfenPath());
  return RunProcess(arguments, input);
}

// A server that takes user "u" with `password` and holds no message.
std::vector<PeerStep> Mailbox(const std::string& password) {
  // Logs in, reports zero messages, then expects the client's Quit and reads whatever follows.
  return check_script::Then(check_script::LoginAndStat(password, 0),
                            {script::ExpectBytes("Quit\r\n"), script::Drain()});
}

// Both kept passwords are checked on both streams, so a leak of either password anywhere fails the
// test.
void ExpectNoSecret(const ProcessResult& result) {
  for (const char* secret : {kFirst, kSecond}) {
    EXPECT_EQ(std::string::npos, result.out.find(secret));
    EXPECT_EQ(std::string::npos, result.err.find(secret));
  }
}

TEST(Keyring, StoresReplacesAndForgetsThePasswordACheckTakes) {
  PrivateSecretService service(true);
  ScriptedPeer first(Mailbox(kFirst)), second(Mailbox(kSecond));
  // The same mailbox on two ports is two mailboxes: each port its own key.
  const auto mailbox = [](const ScriptedPeer& peer) {
    return std::vector<std::string>{"--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"};
  };
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string name = "u on 127.0.0.1:" + std::to_string(first.Port());

  // The first store is given a wrong password on purpose. The next store must replace it, and the
  // check below shows which one was kept.
  ProcessResult result = Tallyfen(with({"--store-password"}, mailbox(first)), "wrong-one\n");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("The password of " + name + " is kept in the keyring.\n", result.out);
  // The CRLF ending must be stripped; otherwise the login with kFirst on the scripted peer would
  // not match.
  result = Tallyfen(with({"--store-password"}, mailbox(first)), std::string(kFirst) + "\r\n");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ(1, PrivateSecretService::Items()) << "a second store replaces the item";

  // Nothing on standard input: the kept password; a line there wins over it.
  result = Tallyfen(with({"--check", "--pipelining", "off"}, mailbox(first)), "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_NE(std::string::npos, result.out.find(" 0 meldinger p")) << result.out;
  // The peer accepted only kFirst, so an empty Problems() shows that the replacing store won over
  // "wrong-one".
  first.Finish();
  EXPECT_EQ("", first.Problems());
  ExpectNoSecret(result);
  // No password is stored for the second port, so this check can only log in with the line given
  // on standard input.
  result = Tallyfen(with({"--check", "--pipelining", "off"}, mailbox(second)), std::string(kSecond) + "\n");
  EXPECT_EQ(0, result.exitStatus) << result.err;

  // The source column "(keyring)" is shown, but the secret itself is not.
  result = Tallyfen(with({"--print-config", "--check"}, mailbox(first)), "");
  EXPECT_NE(std::string::npos,
            result.out.find("password           (kept in the keyring; not shown)  (keyring)\n"))
      << result.out;
  ExpectNoSecret(result);

  result = Tallyfen(with({"--forget-password"}, mailbox(first)), "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("The password of " + name + " is removed from the keyring.\n", result.out);
  EXPECT_EQ(0, PrivateSecretService::Items());
  // Forgetting twice is not an error: exit 0 with a different message.
  result = Tallyfen(with({"--forget-password"}, mailbox(first)), "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("The keyring kept no password of " + name + ".\n", result.out);
  // With the item gone and nothing on standard input, the check exits 2 before it connects.
  result = Tallyfen(with({"--check"}, mailbox(first)), "");
  EXPECT_EQ(2, result.exitStatus);
  EXPECT_EQ(
      "tallyfen: no password: nothing on standard input, and none is kept in the keyring for this mailbox "
      "(tallyfen --store-password): nothing checked\n",
      result.err);
}

// The account has no stored password at first, and print-config warns that the timer's unattended
// check would have none.
TEST(Keyring, AnAccountKeepsItsPasswordForTheCheckTheTimerAndPrintConfig) {
  PrivateSecretService service(true);
  ScriptedPeer peer(Mailbox(kFirst));
  const std::string file = service.Folder() + "/accounts.toml";
  // pipelining = false in the file plays the part of --pipelining off in the first test.
  WriteWholeFile(file,
                 "[account.work]\nserver = \"127.0.0.1:" + std::to_string(peer.Port()) +
                     "\"\nuser = \"u\"\npipelining = false\n",
                 0600);
  const std::vector<std::string> account = {"--account", "work", "--config", file};
  const auto with = [&account](std::vector<std::string> head) {
    head.insert(head.end(), account.begin(), account.end());
    return head;
  };

  ProcessResult result = Tallyfen(with({"--print-config"}), "");
  EXPECT_NE(std::string::npos, result.out.find("password           (none kept in the keyring: read from "
                                               "standard input or typed)  (default)\n"
                                               "note: the timer's check (--check --accounts) of this account "
                                               "has no password"))
      << result.out;
  result = Tallyfen(with({"--store-password"}), std::string(kFirst) + "\n");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("The password of account work is kept in the keyring.\n", result.out);
  result = Tallyfen(with({"--print-config"}), "");
  EXPECT_NE(std::string::npos, result.out.find("(kept in the keyring; not shown)  (keyring)\n"))
      << result.out;
  // Once the password is stored, the warning note disappears.
  EXPECT_EQ(std::string::npos, result.out.find("note:")) << result.out;

  // Each account of --accounts runs with nothing on standard input.
  result = Tallyfen({"--check", "--accounts", "--config", file}, "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  // The peer served kFirst, so a clean finish shows the account's kept password was used with an
  // empty standard input.
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  ExpectNoSecret(result);
}

// Each case builds a fresh setting. Store and forget fail with 1, while a check without a service
// fails with 2 because it has no password at all.
TEST(Keyring, ALockedKeyringOrNoSecretServiceGivesOneLineAndNoRetry) {
  const std::string locked =
      "tallyfen: The keyring is locked and nobody is here to unlock it; unlock it (log in to the desktop) or "
      "use --password-command.\n";
  const std::string noServiceHead =
      "tallyfen: There is no Secret Service (desktop keyring) in this session (";
  const std::string noServiceTail = "); use --password-command to give the password.\n";
  const std::string checkWithoutService =
      "tallyfen: no password: nothing on standard input, and there is no desktop keyring to take one from "
      "(use "
      "--password-command): nothing checked\n";
  // kLocked gets a daemon whose keyring is locked after one store, kBusWithoutService gets a bus
  // with no daemon, and kNoBus points the bus address at a path that does not exist.
  enum TSetting { kLocked, kBusWithoutService, kNoBus };
  const struct {
    const char* situation;
    TSetting setting;
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string err;
    bool errIsNoService;
  } cases[] = {
      {"store, locked", kLocked, {"--store-password"}, "x-pw\n", 1, locked, false},
      {"check, locked", kLocked, {"--check"}, "", 1, locked, false},
      {"forget, locked", kLocked, {"--forget-password"}, "", 1, locked, false},
      {"store, bus without a service", kBusWithoutService, {"--store-password"}, "x-pw\n", 1, "", true},
      {"forget, bus without a service", kBusWithoutService, {"--forget-password"}, "", 1, "", true},
      {"check, bus without a service", kBusWithoutService, {"--check"}, "", 2, checkWithoutService, false},
      {"store, no bus", kNoBus, {"--store-password"}, "x-pw\n", 1, "", true},
      {"check, no bus", kNoBus, {"--check"}, "", 2, checkWithoutService, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // Both are destroyed at the end of each pass, so no bus, daemon or variable carries over into
    // the next case.
    std::unique_ptr<PrivateSecretService> service;
    std::unique_ptr<EnvScope> noBus;
    if (c.setting == kNoBus) {
      noBus = std::make_unique<EnvScope>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tallyfen-bus");
    } else {
      // A daemon is started only for kLocked.
      service = std::make_unique<PrivateSecretService>(c.setting == kLocked);
    }
    std::vector<std::string> arguments = c.arguments;
    for (const char* argument : {"--server", "127.0.0.1:1", "--user", "u"}) arguments.push_back(argument);
    // A password for the same mailbox is stored first, so the locked keyring holds an item that
    // the case then cannot reach.
    if (c.setting == kLocked) {
      ASSERT_EQ(
          0, Tallyfen({"--store-password", "--server", "127.0.0.1:1", "--user", "u"}, "x-pw\n").exitStatus);
      PrivateSecretService::Lock();
    }
    const ProcessResult result = Tallyfen(arguments, c.input);
    EXPECT_EQ(c.status, result.exitStatus);
    EXPECT_EQ("", result.out);
    if (c.errIsNoService) {
      // rfind with position 0 only matches at the start, so this is a prefix test. The part
      // between head and tail is the varying reason and is not compared.
      EXPECT_EQ(0u, result.err.rfind(noServiceHead, 0)) << result.err;
      // Guards the substr below: a shorter err would make the start position wrap past the end and
      // throw. Being an ASSERT, it ends the whole test, including the remaining cases.
      ASSERT_GT(result.err.size(), noServiceTail.size()) << result.err;
      EXPECT_EQ(noServiceTail, result.err.substr(result.err.size() - noServiceTail.size())) << result.err;
      // Exactly one newline proves the error is a single line, with no retries repeated.
      EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    } else {
      EXPECT_EQ(c.err, result.err);
    }
    // Said at once, not after a wait for a person or a round of retries.
    EXPECT_LT(result.wallSeconds, 15.0);
  }
}

// A watcher takes each account's kept password at each connection, with
// nothing on standard input: an account with none, or a keyring locked after
// the start, is said once and the watch goes on.
TEST(Keyring, AWatcherTakesTheKeptPasswordAtEachConnection) {
  // Both accounts point at the same Dovecot mailbox holding one message, but only work gets a
  // stored password.
  PrivateSecretService service(true);
  DovecotServer server("u", kFirst);
  MailboxBuilder mailbox;
  mailbox.Add(subjects::Plain("BUG REPORT: kept"));
  mailbox.WriteMaildir(server.MaildirPath());
  server.EnableImap();
  server.Start();
  const std::string file = service.Folder() + "/accounts.toml";
  std::string settings;
  for (const char* name : {"work", "other"})
    settings += std::string("[account.") + name +
                "]\nserver = \"imap://127.0.0.1:" + std::to_string(server.ImapPort()) +
                "\"\nuser = \"u\"\ntls = \"off\"\n";
  WriteWholeFile(file, settings, 0600);
  // The watcher's state goes under the private folder, so nothing lands in the real state home.
  mkdir((service.Folder() + "/state").c_str(), 0700);
  EnvScope stateHome("XDG_STATE_HOME", (service.Folder() + "/state").c_str());
  ASSERT_EQ(0,
            Tallyfen({"--store-password", "--account", "work", "--config", file}, std::string(kFirst) + "\n")
                .exitStatus);

  // Nothing is given on standard input, so every password must come from the keyring at each
  // connection.
  WatchProcess watch({"--watch", "--accounts", "--config", file}, "");
  ASSERT_TRUE(watch.WaitForOutput("#1  BUG REPORT: kept\n", 1)) << watch.Err();
  const std::string none =
      "tallyfen: other: no password is kept in the keyring for account other (tallyfen --store-password, or "
      "--password-command); trying again\n";
  // The account without a password is reported while the watch keeps running.
  EXPECT_TRUE(watch.WaitForError(none)) << watch.Err();
  // Locked now: the resume's new connection finds it so.
  PrivateSecretService::Lock();
  // The keyring was unlocked when work first connected, so the locked error can only come from the
  // connection made after this signal.
  watch.Signal(SIGUSR1);
  const std::string locked =
      "tallyfen: work: The keyring is locked and nobody is here to unlock it; unlock it (log in to the "
      "desktop) "
      "or use --password-command; trying again\n";
  EXPECT_TRUE(watch.WaitForError(locked)) << watch.Err();
  // Stopping is a clean exit with status 0, even after both errors.
  EXPECT_EQ(0, watch.Stop());
  // Only work shows its message; other never logged in. Each error appears exactly once in order,
  // with no repeats between the signal and the stop.
  EXPECT_EQ("== work ==\n#1  BUG REPORT: kept\n", watch.Out());
  EXPECT_EQ(none + locked, watch.Err());
}

}  // namespace

namespace {

// Which mailbox's password is meant must be plain before the keyring is
// asked anything.
TEST(Keyring, StoreAndForgetNeedOneMailboxAndNothingElse) {
  // Every case exits 2 with the usage hint, before any bus or keyring is asked. A password line is
  // given anyway, so the failure comes from the arguments, not from missing input.
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--store-password"},
       "--store-password needs --account NAME, or --server HOST[:PORT] and --user USER"},
      {{"--forget-password", "--server", "s"},
       "--forget-password needs --account NAME, or --server HOST[:PORT] and --user USER"},
      {{"--store-password", "--check", "--server", "s", "--user", "u"},
       "--check does not go with --store-password"},
      {{"--forget-password", "--server", "s", "--user", "u", "--timeout", "5"},
       "--timeout does not go with --forget-password"},
      {{"--store-password", "--forget-password", "--server", "s", "--user", "u"},
       "--forget-password does not go with --store-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ProcessResult result = Tallyfen(c.arguments, "x-pw\n");
    EXPECT_EQ(2, result.exitStatus);
    EXPECT_EQ("tallyfen: " + c.error + "\nTry 'tallyfen --help'.\n", result.err);
  }
}

}  // namespace
