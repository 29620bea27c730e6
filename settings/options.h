#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/socks_info.h"
#include "pop3/pop3.h"
#include "pop3/sasl.h"

// The proxy named by "--proxy URL". Its password is never part of the URL: it
// is read from standard input like the mailbox password.
struct TProxySetting {
  TSocksVersion Version = svNoSocks;
  std::string Host;
  int32_t Port = 0;
  // socks5://USER@HOST:PORT: the user name, and a password to be read.
  std::string User;
  bool HaveUser = false;
};

// The default limit of a whole check: long enough for a mailbox of 100,000
// messages one header at a time through a link with 10 ms each way (20 to
// 60 ms a message, 35 to 100 minutes; pipelined, about 2 minutes).
inline constexpr int32_t kCheckDeadlineSeconds = 3 * 60 * 60;

// --watch's defaults, and the shortest interval it takes: a server is not
// asked more often than that. TALLYFEN_TEST_SHORT_INTERVALS=1 in the
// environment lets the tests go down to one second.
inline constexpr int32_t kWatchIntervalSeconds = 300;
inline constexpr int32_t kIdleRenewSeconds = 600;
inline constexpr int32_t kShortestWatchInterval = 30;
// Longer than this, an idle session may be dropped by the server unnoticed
// (RFC 2177 asks for a renewal at least every 29 minutes).
inline constexpr int32_t kLongestIdleRenew = 29 * 60;

// What the command line asks for. Every option is declared once, in
// options.cpp, where it is bound to its field here.
struct TCommandLine {
  enum TAction {
    caWindow,
    caHelp,
    caVersion,
    caCheck,
    caServerInfo,
    caPrintConfig,
    // --store-password and --forget-password: the account's password in the
    // desktop keyring.
    caStorePassword,
    caForgetPassword,
    caWatch,
    caSignIn,
    caError
  };
  TAction Action = caWindow;
  // The server and user arguments, converted to the ANSI code page; for
  // caWindow only those given replace the window's default texts.
  std::string Server;
  std::string User;
  bool HaveServer = false;
  bool HaveUser = false;
  // --auth: how to log in, in the window and the check alike.
  TIdPOP3AuthType Auth = atAuto;
  // --password-command: the password or token is the first line this
  // command prints, run anew before each check, instead of being typed or read
  // from standard input.
  std::string PasswordCommand;
  bool HavePasswordCommand = false;
  // Only with caCheck and caServerInfo.
  TProxySetting Proxy;
  // For the window and the check: when TLS is used, a file of certificates
  // to trust, and the "sha256//BASE64" pins of keys to accept.
  TTLSUse TLS = tuAuto;
  std::string CAFile;
  std::string Pin;
  // --folder NAME: the IMAP mailbox to check, in UTF-8.
  std::string Folder = "INBOX";
  // --json: JSON Lines on standard output instead of the log lines.
  bool Json = false;
  // "--timeout SECONDS": the limit for connecting and for each whole reply,
  // in seconds, 0 for none; -1 keeps the defaults (30 s and 120 s).
  int32_t TimeoutSeconds = -1;
  // "--deadline SECONDS": the limit for the whole check, 0 for none.
  int32_t DeadlineSeconds = kCheckDeadlineSeconds;
  // "--pipelining auto|off": whether the header scan may pipeline its
  // commands when the server offers it.
  bool Pipelining = true;
  // --new FILE: only messages whose unique id FILE does not hold are
  // scanned; FILE is the path as given.
  std::string NewFile;
  bool HaveNewFile = false;
  // --config FILE: the settings file instead of the default one.
  std::string ConfigFile;
  bool HaveConfigFile = false;
  // --account NAME: the settings of [account.NAME] in the settings file, under
  // what the command line gives; --accounts: every account, with --check.
  std::string Account;
  bool HaveAccount = false;
  bool AllAccounts = false;
  // --notify: a desktop notification when the check lists a bug report.
  bool Notify = false;
  // --watch: how often a POP3 mailbox (or an IMAP one without IDLE) is asked,
  // and how often IDLE is renewed, in seconds; --exec: a program (and its
  // arguments, from the settings file) run once per new bug report.
  int32_t IntervalSeconds = kWatchIntervalSeconds;
  int32_t IdleRenewSeconds = kIdleRenewSeconds;
  std::vector<std::string> Exec;
  // OAuth 2 (--auth oauth). --sign-in (caSignIn) signs the account in once
  // and keeps its tokens; --device does it through the device flow.
  bool Device = false;
  // "google", "microsoft" or "discover" (the mail server names its
  // authorization server); empty when not set.
  std::string OAuthProvider;
  // The client registered with the provider, the Microsoft tenant, and
  // certificates to trust for the authorization server.
  std::string ClientId;
  std::string Tenant;
  std::string OAuthCAFile;
  // From the settings file only: a client secret is never given on a
  // command line.
  std::string ClientSecret;
  bool HaveClientSecret = false;
  // Every option given, by its long name, with the text of its last value
  // (empty for a flag): what the command line set.
  std::map<std::string, std::string> Given;
  // For caError: what is wrong, in UTF-8.
  std::string Error;
};

// Reads the arguments after the program name. "--check" with "--server" and
// "--user" asks for the check; without "--check" (no arguments at all, or
// only "--server" and "--user") the window is asked for. Options that only
// the check knows are usage errors without "--check".
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The help: a synopsis naming every option, then the options by group
// (window, check, connection, output), all in lines of at most 80 columns.
std::string UsageText();
std::string VersionText();
// The long name of every option, in the order of the help.
std::vector<std::string> OptionNames();
// Whether the window takes the option (by its long name, "--cafile"), and
// whether it takes a value.
bool WindowTakesOption(const std::string& name);
bool OptionTakesValue(const std::string& name);
