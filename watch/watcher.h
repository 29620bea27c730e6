#pragma once

#include <functional>
#include <string>
#include <vector>

#include "check/status_check.h"
#include "platform/rtl/exception.h"
#include "settings/options.h"

// A sign-in that cannot succeed until the user does something (the OAuth
// sign-in ended, no password is kept, the keyring is locked with nobody
// there to unlock it): said once, and tried again as after any failure.
TALLYFEN_EXCEPTION(ESignInNeeded, Exception);

// One mailbox to watch: the name it is announced under (the account's, or
// the user's for plain server options), its settings, and where its secrets
// come from.
struct TWatchAccount {
  std::string Name;
  TCommandLine Line;
  // The password, or the OAuth access token, to sign in with: asked for at
  // each connection, so that a token is fresh and a password changed in the
  // keyring is taken. `renew` asks for a new access token after the server
  // refused the last one. Without it, Password is taken.
  std::function<std::string(bool renew)> Secret;
  // Whether Secret gives OAuth access tokens, which the server may refuse as
  // expired before their time.
  bool OAuth = false;
  std::string Password;
  std::string ProxyPassword;
};

// What the watcher does with a report; given by the command line.
class TWatchOutput {
 public:
  virtual ~TWatchOutput() = default;
  // A new bug report of `account`: written and flushed at once.
  virtual void Announce(const TWatchAccount& account, const TListedMessage& listed) = 0;
  // The report as one JSON object (with the account), for the standard
  // input of the account's program.
  virtual std::string JsonObject(const TWatchAccount& account, const TListedMessage& listed) = 0;
};

// Watches every account in one process until SIGTERM or SIGINT, then logs
// out, saves the state and gives 0; gives 1 when the watch cannot begin (a
// state file another run holds, say), after a line on standard error. Lines
// about outages, refused sign-ins and failed programs go to standard error.
//
// Test seams: SIGUSR1 stands for a resume from sleep (every session is
// closed and opened again at once); TALLYFEN_TEST_EXEC_LIMIT=SECONDS in the
// environment shortens the time a program may run.
int RunWatcher(std::vector<TWatchAccount> accounts, TWatchOutput& output);
