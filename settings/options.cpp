/*
 * Declares every command-line option once, in TOptionSet, bound to the fields of one TCommandLine,
 * and builds from that one list the parse (ParseCommandLine), the help (UsageText through Synopsis
 * and GroupText) and the queries OptionNames, WindowTakesOption and OptionTakesValue. Each TEntry
 * carries its CLI11 option, a TScope that says which actions may use it, and an optional Finish
 * that checks and converts the option's raw text after parsing. ParseCommandLine gives CLI11 the
 * arguments reversed and turns leftover arguments into errors. It then applies the rules between
 * options in a fixed order, where the first error wins and the Finish checks come last. Only a
 * successful parse fills Given with the options as given. Each query builds a fresh TOptionSet on
 * a throwaway TCommandLine.
 */
#include "settings/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "check/status_check.h"
#include "net/tls_intercept.h"
#include "platform/locale/code_page.h"
#include "platform/rtl/text.h"

#ifndef TALLYFEN_VERSION
// Used when the build defines no version.
#define TALLYFEN_VERSION "1.0"
#endif

namespace {

// The groups of the help, in their order.
const char kWindow[] = "Window (and the mailbox to check)";
const char kCheck[] = "Check";
const char kConnection[] = "Connection";
const char kAccounts[] = "Accounts (the settings file)";
const char kSignIn[] = "Signing in with OAuth 2";
const char kOutput[] = "Output";
// The help prints the groups in this order, not in the order the options are declared.
const char* const kGroups[] = {kWindow, kCheck, kAccounts, kSignIn, kConnection, kOutput};

// Wrap breaks a line before it would pass this width.
constexpr size_t kHelpWidth = 80;

// Anybody on the machine can read a process's arguments.
const char kPasswordRefused[] =
    "--password is not taken: other users could read it on the command line; give the password on "
    "standard input, or with --password-command CMD, or from the keyring (--store-password)";

// Where an option may appear: it picks what to do (--check, --help,
// --version), it serves the window and the check alike, it may be added to
// either, it serves only the check, or only --sign-in.
enum TScope { osAction, osShared, osSharedOptional, osCheckOnly, osSignInOnly };

// The options that --serverinfo takes: where and how to connect.
const char* const kServerInfoOptions[] = {"--server", "--proxy", "--tls", "--cafile", "--pin", "--timeout"};

// The options that --store-password and --forget-password take: which
// account's password.
const char* const kKeyringOptions[] = {"--server", "--user", "--account", "--config"};

// The two actions that only touch the keyring and take kKeyringOptions alone.
bool IsKeyringAction(const std::string& name) {
  return name == "--store-password" || name == "--forget-password";
}

// Whether the option is in kServerInfoOptions.
bool GoesWithServerInfo(const std::string& name) {
  return std::find(std::begin(kServerInfoOptions), std::end(kServerInfoOptions), name) !=
         std::end(kServerInfoOptions);
}

// Reads "--tls auto|required|off". Gives what is wrong, or the empty text.
std::string ParseTlsUse(const std::string& text, TTLSUse& use) {
  // Case is ignored: "Required" reads as required.
  const std::string mode = LowerCase(text);
  if (mode == "auto") {
    use = tuAuto;
  } else if (mode == "required") {
    use = tuRequired;
  } else if (mode == "off") {
    use = tuOff;
  } else {
    return "--tls must be auto, required or off";
  }
  return "";
}

// Reads "--proxy" URLs: socks4://HOST:PORT, socks4a://HOST:PORT,
// socks5://HOST:PORT or socks5://USER@HOST:PORT. Gives what is wrong, or the
// empty text. The URL is never quoted back: a mistyped one may hold a password.
std::string ParseProxyUrl(const std::string& url, TProxySetting& proxy) {
  // The scheme separator is required: "host:1080" alone is refused.
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return "--proxy needs a URL such as socks5://HOST:PORT";
  // Only the scheme is lowercased; the host keeps its case.
  const std::string scheme = LowerCase(url.substr(0, schemeEnd));
  if (scheme == "socks4") {
    proxy.Version = svSocks4;
  } else if (scheme == "socks4a") {
    proxy.Version = svSocks4A;
  } else if (scheme == "socks5") {
    proxy.Version = svSocks5;
  } else {
    return "--proxy: the URL scheme must be socks4, socks4a or socks5";
  }
  std::string authority = url.substr(schemeEnd + 3);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  // A path, query or fragment after the port is refused.
  if (authority.find_first_of("/?#") != std::string::npos) return "--proxy: the URL must end after the port";
  // Split at the last '@', so anything before it is the user.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string user = authority.substr(0, at);
    // A colon in the user part would be a password; the message does not quote the URL.
    if (user.find(':') != std::string::npos) {
      return "--proxy: the URL must not hold a password; it is read from standard input";
    }
    if (proxy.Version != svSocks5) return "--proxy: only a socks5:// URL takes a user name";
    if (user.empty()) return "--proxy: the user name before '@' is empty";
    proxy.User = Utf8ToAnsi(user);
    proxy.HaveUser = true;
    // The user and its '@' are removed, leaving HOST:PORT.
    authority.erase(0, at + 1);
  }
  // The last colon splits off the port, so "[::1]:1080" gives host "[::1]" and port "1080".
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return "--proxy: the URL needs a port after the host (HOST:PORT)";
  std::string host = authority.substr(0, colon);
  const std::string port = authority.substr(colon + 1);
  // An IPv6 address is written in brackets: socks5://[::1]:1080.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return "--proxy: the URL names no host";
  int32_t number = 0;
  // At most five digits, so stoi cannot overflow; "65536" passes this test and fails the range
  // below, and "0" fails too.
  const bool digitsOnly =
      !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (digitsOnly) number = std::stoi(port);
  if (!digitsOnly || number < 1 || number > 65535)
    return "--proxy: the port must be a number from 1 to 65535";
  proxy.Host = Utf8ToAnsi(host);
  proxy.Port = number;
  return "";
}

// Reads "--timeout SECONDS" and "--deadline SECONDS" (named by `option`): a
// whole number of seconds that fits the millisecond limits. Gives what is
// wrong, or the empty text.
std::string ParseSeconds(const char* option, const std::string& text, int32_t& seconds) {
  // INT32_MAX / 1000 is 2147483, so the seconds times 1000 still fit an int32_t.
  constexpr int32_t kMaxSeconds = INT32_MAX / 1000;
  // At most seven digits keeps stoi within int32_t; 9999999 is read and then refused by the range
  // test.
  const bool digitsOnly =
      !text.empty() && text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos;
  // -1 marks text that is not all digits, so it fails the range test.
  const int32_t value = digitsOnly ? std::stoi(text) : -1;
  if (value < 0 || value > kMaxSeconds)
    return std::string(option) + ": SECONDS must be a whole number from 0 to " + std::to_string(kMaxSeconds);
  seconds = value;
  return "";
}

// Reads --interval and --idle-renew: whole seconds from the shortest the
// watcher takes (one second for the tests) to `longest`.
std::string ParseWatchSeconds(const char* option, const std::string& text, int32_t longest,
                              int32_t& seconds) {
  // With TALLYFEN_TEST_SHORT_INTERVALS set to "1" the shortest is one second, else
  // kShortestWatchInterval.
  const char* test = std::getenv("TALLYFEN_TEST_SHORT_INTERVALS");
  const int32_t shortest = test && std::string(test) == "1" ? 1 : kShortestWatchInterval;
  const bool digitsOnly =
      !text.empty() && text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos;
  const int32_t value = digitsOnly ? std::stoi(text) : -1;
  // For example "--interval 86401" is refused, since the longest --interval is 24 * 60 * 60 =
  // 86400.
  if (value < shortest || value > longest)
    return std::string(option) + ": SECONDS must be a whole number from " + std::to_string(shortest) +
           " to " + std::to_string(longest);
  seconds = value;
  return "";
}

// Reads "--pipelining auto|off".
std::string ParsePipelining(const std::string& text, bool& pipelining) {
  // Case is ignored; anything but auto or off is refused.
  const std::string mode = LowerCase(text);
  if (mode != "auto" && mode != "off") return "--pipelining must be auto or off";
  pipelining = mode == "auto";
  return "";
}

// Reads "--auth" names. Gives what is wrong, or the empty text.
std::string ParseAuth(const std::string& name, TIdPOP3AuthType& authType) {
  // An unknown name gives no value and is refused.
  const std::optional<TIdPOP3AuthType> known = AuthTypeFromName(name);
  if (!known) return "--auth must be one of auto, user, plain, xoauth2, oauthbearer, oauth";
  authType = *known;
  return "";
}

// The parser with every option declared, bound to one TCommandLine.
class TOptionSet {
 public:
  // One declared option, in declaration order.
  struct TEntry {
    // Owned by App.
    CLI::Option* Option;
    // Which actions may use the option, checked in ParseCommandLine; the help's synopsis is built
    // from it too.
    TScope Scope;
    // Run when the option was given to a check: reads its value further and
    // gives what is wrong, or the empty text.
    std::function<std::string()> Finish;
  };

  // Declares every option on `line`, which must outlive the set, since the options write into it.
  explicit TOptionSet(TCommandLine& line);

  // The one list of options. To add one: declare it here, bound to its field
  // in TCommandLine (through a callback when its text needs converting).
  void Declare(TCommandLine& line) {
    // The order here is the order within each help group, of OptionNames, and of the Finish
    // checks.
    Add(App.add_flag("--check", Check,
                     "log in, print the number of messages and the bug reports, and log out, "
                     "here instead of in the window"),
        kCheck, osAction);
    Add(App.add_flag("--watch", Watch,
                     "stay logged in and announce each new bug report as it arrives, one line (or "
                     "JSON object) each, until SIGTERM or SIGINT: IMAP IDLE, or a check of a POP3 "
                     "mailbox every --interval; keeps the seen messages as --new does"),
        kCheck, osAction);
    Add(App.add_flag("--serverinfo", ServerInfo,
                     "connect to the server, print its greeting, its capabilities and its TLS "
                     "certificate, and log out without logging in: the first thing to run when a "
                     "server does not work"),
        kCheck, osAction);
    // Kept in the ANSI code page, as the window's field holds it.
    Add(AnsiText("--server", "HOST[:PORT]",
                 "the POP3 server (port 110 unless given), pop3s://HOST[:PORT] (995), or an IMAP server: "
                 "imap://HOST[:PORT] (143) or imaps://HOST[:PORT] (993)",
                 line.Server, line.HaveServer),
        kWindow, osShared);
    Add(AnsiText("--user", "USER", "the mailbox's user name", line.User, line.HaveUser), kWindow, osShared);
    // A check-only option: the window refuses it, and an empty name is refused.
    Add(App.add_option("--folder", line.Folder,
                       "the IMAP mailbox to check (INBOX unless given; ignored for POP3)")
            ->type_name("NAME"),
        kCheck, osCheckOnly, [&line] {
          return line.Folder.empty() ? std::string("--folder needs a mailbox name") : std::string();
        });
    // The help text of --new; expected(0, 1) below also accepts a bare --new, which leaves NewFile
    // empty.
    Add(Text("--new", "FILE",
             "list only bug reports that are new since the last check that used FILE, which "
             "keeps the unique ids of the messages on the server; a missing FILE is a first run; "
             "without FILE, the account's own (--account)",
             line.NewFile, line.HaveNewFile)
            // Without FILE: the state file the account keeps (--account).
            ->expected(0, 1),
        kCheck, osCheckOnly, [&line] {
          // "--new false" reads as a switch; taken as a file name it would
          // quietly keep the state in ./false.
          const std::string lower = LowerCase(line.NewFile);
          // Compared without case, so "--new FALSE" is refused too, while "--new ./false" passes.
          if (lower == "false" || lower == "true")
            return "--new takes a file name, not " + line.NewFile + " (--no-new turns it off; ./" +
                   line.NewFile + " names a file)";
          // A bare --new has no file to use unless an account gives one.
          return line.NewFile.empty() && !line.HaveAccount && !line.AllAccounts
                     ? std::string("--new needs a file name (or an account: --account NAME)")
                     : std::string();
        });
    // Stored in FNoNew and applied by ParseCommandLine after every rule.
    Add(App.add_flag("--no-new", FNoNew,
                     "list every bug report, also when the settings file says new = true"),
        kCheck, osCheckOnly);
    // --watch's own options; a check takes them too (and leaves them), so that
    // an account may set them for the watcher alone.
    Add(App.add_option("--interval", FInterval,
                       "with --watch: check a POP3 mailbox, or an IMAP one without IDLE, every "
                       "SECONDS (at least 30; default 300)")
            ->type_name("SECONDS"),
        kCheck, osCheckOnly, [this, &line] {
          // --interval runs from the shortest to one day.
          return ParseWatchSeconds("--interval", FInterval, 24 * 60 * 60, line.IntervalSeconds);
        });
    Add(App.add_option("--idle-renew", FIdleRenew,
                       "with --watch: end and begin IMAP IDLE again every SECONDS, which also shows "
                       "that the session still works (at least 30, at most 1740; default 600)")
            ->type_name("SECONDS"),
        kCheck, osCheckOnly, [this, &line] {
          // --idle-renew runs from the shortest to kLongestIdleRenew.
          return ParseWatchSeconds("--idle-renew", FIdleRenew, kLongestIdleRenew, line.IdleRenewSeconds);
        });
    // Sets only the program; ResolveAccount may replace it with the file's whole list.
    Add(App.add_option_function<std::string>(
               "--exec", [&line](const std::string& program) { line.Exec = {program}; },
               "with --watch: run PROGRAM (never through a shell) once per new bug report, with "
               "the report as a JSON object on its standard input and TALLYFEN_ACCOUNT, "
               "TALLYFEN_SUBJECT, TALLYFEN_NUMBER and TALLYFEN_UID in its environment")
            ->type_name("PROGRAM"),
        kCheck, osCheckOnly, [&line] {
          // Runs only when --exec was given, after the callback set Exec, so front() exists.
          return line.Exec.front().empty() ? std::string("--exec needs a program") : std::string();
        });
    // The text waits in FAuth until ParseAuth converts it.
    Add(App.add_option("--auth", FAuth,
                       "how to log in: auto (the default: USER and PASS, or AUTH PLAIN over TLS when "
                       "the server offers it), user, plain, xoauth2 or oauthbearer (an OAuth 2 access "
                       "token in place of the password), or oauth (the token of --sign-in, by "
                       "OAUTHBEARER or XOAUTH2, whichever the server offers)")
            ->type_name("MECHANISM"),
        kConnection, osSharedOptional, [this, &line] { return ParseAuth(FAuth, line.Auth); });
    // The command is kept as given, and HavePasswordCommand is set.
    Add(App.add_option_function<std::string>(
               "--password-command",
               [&line](const std::string& command) {
                 line.PasswordCommand = command;
                 line.HavePasswordCommand = true;
               },
               "run CMD with /bin/sh before each check and take the first line it prints as "
               "the password or token, instead of reading or typing one")
            ->type_name("CMD"),
        kConnection, osSharedOptional, [&line] {
          // An empty command, as from "--password-command=", is refused.
          return line.PasswordCommand.empty() ? std::string("--password-command needs a command") : "";
        });
    // The URL is read only by the Finish check, which fills line.Proxy.
    Add(App.add_option("--proxy", FProxyUrl,
                       "reach the server through a SOCKS proxy: socks4://HOST:PORT, socks4a://HOST:PORT, "
                       "socks5://HOST:PORT or socks5://USER@HOST:PORT")
            ->type_name("URL"),
        kConnection, osCheckOnly, [this, &line] { return ParseProxyUrl(FProxyUrl, line.Proxy); });
    // The text waits in FTlsUse until ParseTlsUse converts it.
    Add(App.add_option("--tls", FTlsUse,
                       "auto (the default): TLS when the server offers STLS; without it the password "
                       "goes in plain text only to a server on this machine; required: fail before "
                       "the login unless the connection is encrypted; off: neither CAPA nor STLS, and "
                       "the password in plain text")
            ->type_name("MODE"),
        kConnection, osSharedOptional, [this, &line] { return ParseTlsUse(FTlsUse, line.TLS); });
    // Taken for the window as well as the check; its text is kept as given.
    Add(App.add_option("--cafile", line.CAFile,
                       "trust the certificates in FILE (a private authority, or a self-signed "
                       "server) instead of the system's")
            ->type_name("FILE"),
        kConnection, osSharedOptional);
    // IsValidPin decides; an invalid pin gives this message, whatever is wrong with it.
    Add(App.add_option("--pin", line.Pin,
                       "accept the server's key whose SHA-256 is BASE64, whatever its certificate "
                       "chain (several joined by ;)")
            ->type_name("sha256//BASE64"),
        kConnection, osSharedOptional,
        [&line] { return IsValidPin(line.Pin) ? "" : "--pin must be sha256// and the base64 of 32 bytes"; });
    // Kept as given, not converted, since it names a file.
    Add(Text("--config", "FILE",
             "read the accounts from FILE instead of $XDG_CONFIG_HOME/tallyfen/accounts.toml "
             "(~/.config/tallyfen/accounts.toml)",
             line.ConfigFile, line.HaveConfigFile),
        kAccounts, osSharedOptional, [&line] {
          return line.ConfigFile.empty() ? std::string("--config needs a file name") : std::string();
        });
    // Kept as given, since it names a table in the settings file.
    Add(Text("--account", "NAME",
             "take the settings of [account.NAME] in the settings file; an option given here "
             "overrides the file's",
             line.Account, line.HaveAccount),
        kAccounts, osSharedOptional,
        [&line] { return line.Account.empty() ? std::string("--account needs a name") : std::string(); });
    // Check-only: the window refuses --accounts.
    Add(App.add_flag("--accounts", line.AllAccounts,
                     "check every account in the settings file, at most four at a time, each "
                     "account's lines under a line with its name"),
        kAccounts, osCheckOnly);
    // An action; the other actions' rules skip their checks when it is given.
    Add(App.add_flag("--print-config", PrintConfig,
                     "print the settings in force (with --account, the account's), where each comes "
                     "from, and exit; never a secret"),
        kAccounts, osAction);
    // The keyring: an account's password kept in the desktop's Secret Service.
    Add(App.add_flag("--store-password", StorePassword,
                     "read the password of the account (--account NAME, or --server and --user) "
                     "without echo, or as one line from standard input, and keep it in the desktop "
                     "keyring, replacing the one kept before; a check with no other password takes it"),
        kAccounts, osAction);
    // Takes only the keyring options; anything else is refused.
    Add(App.add_flag("--forget-password", ForgetPassword,
                     "remove the account's password from the desktop keyring"),
        kAccounts, osAction);
    // Needs --account; it does not go with --check or --serverinfo.
    Add(App.add_flag("--sign-in", SignIn,
                     "sign the account (--account NAME, with auth = \"oauth\") in with OAuth 2 in the "
                     "browser, keep its tokens for the checks, and exit"),
        kSignIn, osAction);
    // Refused unless --sign-in or --print-config is given.
    Add(App.add_flag("--device", line.Device,
                     "with --sign-in: sign in on another device instead (print an address and a code "
                     "to enter there), for a machine without a browser"),
        kSignIn, osSignInOnly);
    // Exact lowercase names only: "Google" is refused.
    Add(App.add_option("--oauth-provider", line.OAuthProvider,
                       "google, microsoft, or discover: the mail server names its authorization server, "
                       "and tallyfen registers itself there when it may")
            ->type_name("NAME"),
        kSignIn, osSharedOptional, [&line] {
          return line.OAuthProvider == "google" || line.OAuthProvider == "microsoft" ||
                         line.OAuthProvider == "discover"
                     ? std::string()
                     : std::string("--oauth-provider must be google, microsoft or discover");
        });
    // Taken for the window as well, with no check of its value.
    Add(App.add_option("--client-id", line.ClientId,
                       "the client id registered with the provider for tallyfen (a client secret, where "
                       "the provider wants one, goes in the settings file as client-secret)")
            ->type_name("ID"),
        kSignIn, osSharedOptional);
    // Taken as given; the help names common as the default.
    Add(App.add_option("--tenant", line.Tenant,
                       "the Microsoft 365 tenant (its domain or id; common unless given)")
            ->type_name("TENANT"),
        kSignIn, osSharedOptional);
    // Taken for the window as well, with no check of its value.
    Add(App.add_option("--oauth-cafile", line.OAuthCAFile,
                       "trust the certificates in FILE for the authorization server instead of the "
                       "system's")
            ->type_name("FILE"),
        kSignIn, osSharedOptional);
    // Not in the help: only the settings file sets it (client-secret).
    App.add_option_function<std::string>("--client-secret", [&line](const std::string& secret) {
      // Declared without Add, so it has no entry: no help, no Given, no Finish, not in
      // OptionNames, and WindowTakesOption is false for it; the parser still takes it.
      line.ClientSecret = secret;
      line.HaveClientSecret = true;
    });
    // Check-only: the window refuses it.
    Add(App.add_flag("--notify", line.Notify,
                     "send a desktop notification when the check lists a bug report (with --new: a "
                     "new one)"),
        kOutput, osCheckOnly);
    // Check-only: the window refuses it.
    Add(App.add_flag("--json", line.Json,
                     "print JSON Lines instead of the log: a count object, one object per bug "
                     "report, and a done object after a check that succeeded"),
        kOutput, osCheckOnly);
    // The text waits in FTimeout until ParseSeconds reads it into TimeoutSeconds.
    Add(App.add_option("--timeout", FTimeout,
                       "give up when connecting takes longer than SECONDS, or when a reply (a status "
                       "line, or a whole header or list) has not come whole within SECONDS (0: no "
                       "limit; default 30 to connect, 120 for a reply)")
            ->type_name("SECONDS"),
        kConnection, osCheckOnly,
        [this, &line] { return ParseSeconds("--timeout", FTimeout, line.TimeoutSeconds); });
    // The help gives the default in whole minutes, from kCheckDeadlineSeconds.
    Add(App.add_option("--deadline", FDeadline,
                       "give up when the whole check, from connecting to logging out, takes longer "
                       "than SECONDS (0: no limit; default " +
                           std::to_string(kCheckDeadlineSeconds / 60) + " minutes)")
            ->type_name("SECONDS"),
        kConnection, osCheckOnly,
        [this, &line] { return ParseSeconds("--deadline", FDeadline, line.DeadlineSeconds); });
    // The text waits in FPipelining until ParsePipelining converts it.
    Add(App.add_option("--pipelining", FPipelining,
                       "auto (the default): send the header requests many at a time when the server "
                       "offers it; off: one at a time")
            ->type_name("auto|off"),
        kConnection, osCheckOnly, [this, &line] { return ParsePipelining(FPipelining, line.Pipelining); });
    // A plain flag, read like the others once CLI11's own help flag is removed.
    Add(App.add_flag("-h,--help", Help, "print this help and exit"), kOutput, osAction);
    // A plain flag; with it, as with --help, the rules between options are skipped.
    Add(App.add_flag("--version", Version, "print the version and exit"), kOutput, osAction);
  }

  // The parser, named after the program.
  CLI::App App;
  // Every option declared through Add, in declaration order.
  std::vector<TEntry> Entries;
  // The action flags; ParseCommandLine picks the action from them in a fixed order.
  bool Check = false;
  bool Watch = false;
  bool ServerInfo = false;
  bool PrintConfig = false;
  bool StorePassword = false;
  bool ForgetPassword = false;
  bool SignIn = false;
  bool Help = false;
  bool Version = false;
  // Whether --no-new was given.
  bool FNoNew = false;

 private:
  // Sets the option's help group and records its entry; options added without it have neither.
  void Add(CLI::Option* option, const char* group, TScope scope, std::function<std::string()> finish = {}) {
    option->group(group);
    Entries.push_back({option, scope, std::move(finish)});
  }

  // An option whose UTF-8 text is kept in the ANSI code page, as the window's
  // fields hold it.
  CLI::Option* AnsiText(const char* name, const char* valueName, const char* description, std::string& text,
                        bool& given) {
    // Text with the conversion to the ANSI code page turned on.
    return Text(name, valueName, description, text, given, true);
  }

  // An option whose text is kept as given (a file or account name), or
  // converted to the ANSI code page.
  CLI::Option* Text(const char* name, const char* valueName, const char* description, std::string& text,
                    bool& given, bool toAnsi = false) {
    // Nothing is set unless the option appears, so `given` tells an option left out from one given
    // the empty text.
    return App
        .add_option_function<std::string>(
            name,
            [&text, &given, toAnsi](const std::string& value) {
              text = toAnsi ? Utf8ToAnsi(value) : value;
              given = true;
            },
            description)
        ->type_name(valueName);
  }

  // The raw texts of the options that need converting, read by their Finish checks after the
  // parse.
  std::string FProxyUrl;
  std::string FTlsUse;
  std::string FTimeout;
  std::string FDeadline;
  std::string FPipelining;
  std::string FAuth;
  std::string FInterval;
  std::string FIdleRenew;
};

TOptionSet::TOptionSet(TCommandLine& line) : App("tallyfen") {
  // --help and --version are read like every other option, so that a wrong
  // option next to them is still reported.
  App.set_help_flag();
  // Unknown arguments end up in remaining() instead of raising, so that ParseCommandLine decides
  // what to say about them, and never quotes --password.
  App.allow_extras();
  // A repeated option keeps its last value, on which ResolveAccount's "the command line wins"
  // rests.
  App.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  Declare(line);
}

std::string LongName(const CLI::Option* option) {
  // The option's first long name with its dashes, e.g. "--help" for "-h,--help".
  return "--" + option->get_lnames().front();
}

// How the option is written with its value: "--server HOST[:PORT]".
std::string Written(const CLI::Option* option) {
  // Flags have no type name and are written without a value.
  const std::string value = option->get_type_name();
  return value.empty() ? LongName(option) : LongName(option) + " " + value;
}

// Appends `words` to `text` after `head`, wrapping before kHelpWidth with
// continuation lines indented by `indent` blanks.
void Wrap(std::string& text, std::string head, const std::vector<std::string>& words, size_t indent) {
  // The line is written out only at a break or at the end.
  std::string line = std::move(head);
  bool haveWord = false;
  for (const std::string& word : words) {
    // No blank after a line that already ends in one, so words join a padded head or an indent
    // directly.
    std::string separator = line.empty() || line.back() == ' ' ? "" : " ";
    // The first word never breaks, even when the head and that word pass the width.
    if (haveWord && line.size() + separator.size() + word.size() > kHelpWidth) {
      text += line + "\n";
      line = std::string(indent, ' ');
      separator.clear();
    }
    line += separator + word;
    haveWord = true;
  }
  text += line + "\n";
}

// Splits on blanks and drops empty words, so several blanks in a row act as one.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// One usage line per way of running: the check, the window, --serverinfo, --watch, --print-config,
// the keyring, --sign-in, and the remaining actions.
std::string Synopsis(const TOptionSet& set) {
  const std::string program = "Usage: tallyfen";
  std::vector<std::string> shared, checkOnly, actions;
  for (const TOptionSet::TEntry& entry : set.Entries) {
    // osShared options appear without brackets in the check's line, as required there.
    if (entry.Scope == osShared) shared.push_back(Written(entry.Option));
    // Check-only and optional shared options are shown in brackets under the check's line.
    if (entry.Scope == osCheckOnly || entry.Scope == osSharedOptional)
      checkOnly.push_back("[" + Written(entry.Option) + "]");
    // Actions that have a line of their own are left out, so this keeps --help and --version.
    if (entry.Scope == osAction && LongName(entry.Option) != "--check" &&
        LongName(entry.Option) != "--serverinfo" && LongName(entry.Option) != "--print-config" &&
        !IsKeyringAction(LongName(entry.Option)) && LongName(entry.Option) != "--watch" &&
        LongName(entry.Option) != "--sign-in")
      actions.push_back(LongName(entry.Option));
  }
  // The check's line is not wrapped.
  std::string text = program + " --check";
  for (const std::string& option : shared) text += " " + option;
  text += "\n";
  // Continuation lines line up under the first option after "Usage: tallyfen".
  const size_t indent = program.size() + 1;
  if (!checkOnly.empty()) Wrap(text, std::string(indent, ' '), checkOnly, indent);
  std::vector<std::string> window;
  for (const std::string& option : shared) window.push_back("[" + option + "]");
  // The window's line: the shared options, optional here, then the optional shared ones.
  for (const TOptionSet::TEntry& entry : set.Entries)
    if (entry.Scope == osSharedOptional) window.push_back("[" + Written(entry.Option) + "]");
  Wrap(text, "       tallyfen", window, indent);
  // --server is required for --serverinfo; the other connection options are shown in brackets.
  std::vector<std::string> serverInfo = {"--serverinfo"};
  for (const TOptionSet::TEntry& entry : set.Entries) {
    const std::string name = LongName(entry.Option);
    if (!GoesWithServerInfo(name)) continue;
    serverInfo.push_back(name == "--server" ? Written(entry.Option) : "[" + Written(entry.Option) + "]");
  }
  Wrap(text, "       tallyfen", serverInfo, indent);
  Wrap(text, "       tallyfen",
       {"--watch", "{--account NAME", "|", "--accounts", "|", "--server HOST[:PORT]", "--user USER",
        "--new FILE}", "[OPTION...]"},
       indent);
  Wrap(text, "       tallyfen", {"--print-config", "[--config FILE]", "[--account NAME]", "[OPTION...]"},
       indent);
  Wrap(text, "       tallyfen",
       {"--store-password", "|", "--forget-password", "(--account NAME", "[--config FILE]", "|",
        "--server HOST[:PORT]", "--user USER)"},
       indent);
  Wrap(text, "       tallyfen", {"--sign-in", "--account NAME", "[--config FILE]", "[--device]"}, indent);
  std::string actionLine = "       tallyfen";
  // Joined with " | ", e.g. "tallyfen --help | --version".
  for (size_t i = 0; i < actions.size(); ++i) actionLine += (i == 0 ? " " : " | ") + actions[i];
  return text + actionLine + "\n";
}

// One group's options: the option as written, then its description, wrapped.
std::string GroupText(const TOptionSet& set, const char* group) {
  // Descriptions start in this column.
  constexpr size_t kColumn = 24;
  std::string text = std::string(group) + ":\n";
  for (const TOptionSet::TEntry& entry : set.Entries) {
    if (entry.Option->get_group() != group) continue;
    std::string head = "  ";
    // Short names come first: "-h, --help".
    for (const std::string& name : entry.Option->get_snames()) head += "-" + name + ", ";
    head += Written(entry.Option);
    // A head that leaves fewer than two blanks before the column goes on its own line: "
    // --password-command CMD" is 24 characters, so its description starts on the next line.
    if (head.size() + 2 > kColumn) {
      text += head + "\n";
      head.clear();
    }
    // Pads the head, or the empty line after a long head, to the description column.
    head.resize(kColumn, ' ');
    Wrap(text, head, Words(entry.Option->get_description()), kColumn);
  }
  return text;
}

}  // namespace

// Parses the arguments alone, without the settings file; any problem gives caError with the
// message in Error and nothing else set.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TCommandLine result;
  // The options write into `result` during the parse.
  TOptionSet set(result);
  std::string error;
  try {
    // CLI11 takes the arguments last to first. "--name=" gives the empty
    // text, as "--name ''" does.
    std::vector<std::string> reversed;
    // "--new=" becomes "--new" and "": the empty text is pushed first, so once CLI11 reverses the
    // list it follows the name. "--a=b=" is left as is, since its first '=' is not the last
    // character.
    for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument) {
      if (argument->size() > 3 && argument->compare(0, 2, "--") == 0 && argument->back() == '=' &&
          argument->find('=') == argument->size() - 1) {
        reversed.push_back("");
        reversed.push_back(argument->substr(0, argument->size() - 1));
      } else {
        reversed.push_back(*argument);
      }
    }
    set.App.parse(reversed);
    // The unknown arguments, which allow_extras kept.
    const std::vector<std::string> extras = set.App.remaining();
    // Never quoted back: what follows may be the password itself.
    const bool passwordGiven = std::any_of(extras.begin(), extras.end(), [](const std::string& extra) {
      // Both "--password x" and "--password=x" are refused with a message that never quotes the
      // password.
      return extra == "--password" || extra.rfind("--password=", 0) == 0;
    });
    if (passwordGiven) {
      error = kPasswordRefused;
    } else if (!extras.empty()) {
      const std::string& first = extras.front();
      // Only the first extra is named: "-x" is an unknown option, while "foo" and a lone "-" are
      // unexpected arguments.
      error = first.size() > 1 && first[0] == '-' ? "unknown option '" + first + "'"
                                                  : "unexpected argument '" + first + "'";
    }
  } catch (const CLI::ArgumentMismatch& e) {
    // A value-taking option at the end, or followed by another option.
    error = e.what();
    // A message that starts with "--name:" is replaced with "--name needs a value".
    for (const TOptionSet::TEntry& entry : set.Entries) {
      const std::string name = LongName(entry.Option);
      if (error.compare(0, name.size() + 1, name + ":") == 0) error = name + " needs a value";
    }
  } catch (const CLI::ParseError& e) {
    // Any other parse error is passed on with CLI11's own message.
    error = e.what();
  }
  // --help and --version skip the rules below, yet an error in the parse itself is still reported
  // before them.
  const bool askingForText = set.Help || set.Version;
  // A scheme that UnknownScheme does not accept is named back, converted to UTF-8.
  if (error.empty() && result.HaveServer) {
    const std::string scheme = UnknownScheme(result.Server);
    if (!scheme.empty())
      error = "--server: unknown scheme " + AnsiToUtf8(scheme) +
              "://; use pop3://, pop3s://, imap:// or imaps:// (or HOST[:PORT] for POP3)";
  }

  // Each rule below runs only while no error is set, so the first error found is the one reported.
  if (error.empty() && !askingForText && set.Watch && (set.Check || set.ServerInfo))
    error = std::string("--watch does not go with ") + (set.Check ? "--check" : "--serverinfo");
  if (error.empty() && !askingForText && set.ServerInfo) {
    if (set.Check) {
      error = "--serverinfo does not go with --check";
    } else if (!result.HaveServer) {
      error = "missing --server HOST[:PORT]";
    }
    // Any option given with --serverinfo that is neither an action nor in kServerInfoOptions is
    // refused, e.g. "--user does not go with --serverinfo".
    for (const TOptionSet::TEntry& entry : set.Entries) {
      const std::string name = LongName(entry.Option);
      if (error.empty() && entry.Scope != osAction && entry.Option->count() > 0 && !GoesWithServerInfo(name))
        error = name + " does not go with --serverinfo";
    }
  }
  const bool keyringAction = set.StorePassword || set.ForgetPassword;
  // With a keyring action every other option is refused, --check included: "--check does not go
  // with --store-password".
  if (error.empty() && !askingForText && keyringAction) {
    const std::string action = set.StorePassword ? "--store-password" : "--forget-password";
    for (const TOptionSet::TEntry& entry : set.Entries) {
      const std::string name = LongName(entry.Option);
      const bool allowed = name == action || std::find(std::begin(kKeyringOptions), std::end(kKeyringOptions),
                                                       name) != std::end(kKeyringOptions);
      if (error.empty() && entry.Option->count() > 0 && !allowed)
        error = name + " does not go with " + action;
    }
    // With --account, the server and user come later from the account's table.
    if (error.empty() && !result.HaveAccount && (!result.HaveServer || !result.HaveUser))
      error = action + " needs --account NAME, or --server HOST[:PORT] and --user USER";
  }
  // Refused with --check and --serverinfo, and without --account.
  if (error.empty() && !askingForText && set.SignIn) {
    if (set.Check || set.ServerInfo) {
      error = std::string("--sign-in does not go with ") + (set.Check ? "--check" : "--serverinfo");
    } else if (!result.HaveAccount) {
      error = "--sign-in needs --account NAME: the tokens are kept for an account";
    }
  }
  // An account's server and user come from the settings file.
  const bool fromSettings = result.HaveAccount || result.AllAccounts || set.PrintConfig;
  // Demanded only for --check and --watch; the window fills in its fields from whatever is given.
  if (error.empty() && !askingForText && (set.Check || set.Watch) && !fromSettings) {
    if (!result.HaveServer) {
      error = "missing --server HOST[:PORT]";
    } else if (!result.HaveUser) {
      error = "missing --user USER";
    }
  }
  // The Finish checks run only for options that were given, and never for help, version or a
  // keyring action.
  for (const TOptionSet::TEntry& entry : set.Entries) {
    if (!error.empty() || askingForText || keyringAction || entry.Option->count() == 0) continue;
    // Optional shared options are checked for every action, the window included.
    if (entry.Scope == osSharedOptional && entry.Finish) error = entry.Finish();
    // --device and the other sign-in-only options are refused unless --sign-in or --print-config
    // is given.
    if (error.empty() && entry.Scope == osSignInOnly && !set.SignIn && !set.PrintConfig)
      error = LongName(entry.Option) + " works only with --sign-in";
    // Only check-only options go on to the next test.
    if (!error.empty() || entry.Scope != osCheckOnly) continue;
    // The window only fills in its fields.
    if (entry.Scope == osCheckOnly && !set.Check && !set.Watch && !set.ServerInfo && !set.PrintConfig &&
        !set.SignIn) {
      // For example "--json" alone, which opens the window, gives "--json works only with
      // --check".
      error = LongName(entry.Option) + " works only with --check";
    } else if (entry.Finish) {
      // A check-only option given to an action that takes it: its value is checked and converted.
      error = entry.Finish();
    }
  }
  // The watcher keeps what it announced in the state file of --new, an
  // account's own by default.
  if (error.empty() && !askingForText && set.Watch && !set.PrintConfig && !fromSettings &&
      result.NewFile.empty())
    error = "--watch needs --new FILE (or an account: --account NAME, --accounts)";
  // --tls off cannot reach a server that speaks TLS from the first byte, and cannot check a
  // certificate.
  if (error.empty() && !askingForText && result.TLS == tuOff) {
    const TServerAddress server = SplitServerText(result.Server);
    if (result.HaveServer && server.ImplicitTLS) {
      error =
          server.Imap
              ? "--tls off cannot reach an imaps:// server (nor port 993): it speaks TLS from the first byte"
              : "--tls off cannot reach a pop3s:// server (nor port 995): it speaks TLS from the first byte";
    } else if (!result.CAFile.empty() || !result.Pin.empty()) {
      // --cafile is named when both it and --pin are set.
      error = std::string(result.CAFile.empty() ? "--pin" : "--cafile") +
              " checks the server's certificate, so it needs TLS: it does not go with --tls off";
    }
  }
  // A settings file's new = true comes before the command line: --no-new
  // turns it off for this run.
  if (set.FNoNew) {
    // Applied whatever was given earlier, so --no-new wins over any --new on the line.
    result.HaveNewFile = false;
    result.NewFile.clear();
  }
  // A fresh line: an error, --help or --version carry nothing from `result` over.
  TCommandLine parsed;
  if (!error.empty()) {
    parsed.Action = TCommandLine::caError;
    parsed.Error = error;
  } else if (set.Help) {
    parsed.Action = TCommandLine::caHelp;
  } else if (set.Version) {
    parsed.Action = TCommandLine::caVersion;
  } else {
    parsed = result;
    for (const TOptionSet::TEntry& entry : set.Entries) {
      if (entry.Option->count() == 0) continue;
      const std::vector<std::string>& values = entry.Option->results();
      // Flags, and a bare --new, record "": for example "--timeout 10" gives Given["--timeout"] =
      // "10" and "--json" gives Given["--json"] = "".
      parsed.Given[LongName(entry.Option)] =
          entry.Option->get_type_name().empty() || values.empty() ? "" : values.back();
    }
    // The first action flag set in this order decides; the rules above refuse most pairs, but
    // "--print-config --check" gives caPrintConfig.
    parsed.Action = set.StorePassword    ? TCommandLine::caStorePassword
                    : set.ForgetPassword ? TCommandLine::caForgetPassword
                    : set.PrintConfig    ? TCommandLine::caPrintConfig
                    : set.SignIn         ? TCommandLine::caSignIn
                    : set.ServerInfo     ? TCommandLine::caServerInfo
                    : set.Check          ? TCommandLine::caCheck
                    : set.Watch          ? TCommandLine::caWatch
                                         : TCommandLine::caWindow;
  }
  return parsed;
}

std::string UsageText() {
  TCommandLine unused;
  // A throwaway line: the help only reads the declared options.
  const TOptionSet set(unused);
  std::string text = Synopsis(set) + "\n";
  // One block per group, in the order of kGroups.
  for (const char* group : kGroups) text += GroupText(set, group) + "\n";
  return text +
         "With --check: logs in to the POP3 or IMAP server, prints the number of\n"
         "messages waiting and one line per message whose subject contains\n"
         "\"BUG REPORT: \", and logs out. Nothing on the server is changed. Without\n"
         "--check: opens the window, with the server and user fields filled in from\n"
         "--server and --user when given; the password is typed there. With\n"
         "--serverinfo: connects as the check would, prints what the server tells\n"
         "about itself and its certificate, and logs out without logging in.\n"
         "\n"
         "With --account NAME the settings of [account.NAME] in the settings file\n"
         "(~/.config/tallyfen/accounts.toml) apply, beneath the options given here;\n"
         "--check --accounts checks every account in it.\n"
         "\n"
         "An account with auth = \"oauth\" signs in once with --sign-in; its checks\n"
         "then take the kept access token, refreshed when it runs out, instead of a\n"
         "password. The tokens are kept in the desktop keyring, or without one in\n"
         "~/.local/state/tallyfen/NAME.token, readable by you alone.\n"
         "\n"
         "With --check the password is read from standard input (one line) when\n"
         "standard input is not a terminal, and asked for without echo otherwise;\n"
         "with --password-command it is the first line that command prints. The\n"
         "password kept in the desktop keyring (--store-password) is taken when\n"
         "standard input is empty, and at a terminal before asking.\n"
         "A proxy user's password (socks5://USER@HOST:PORT) is read the same way, as\n"
         "a second line or at a second prompt; never put it in the URL.\n"
         "\n"
         "Exit status: 0 done, 1 the check (or the connection) failed, 2 a usage error\n"
         "or an empty password.\n";
}

std::string VersionText() {
  // The version ends with a newline, ready to print.
  return std::string("tallyfen ") + TALLYFEN_VERSION + "\n";
}

// In help-group order, and within a group in declaration order; --client-secret, which has no
// entry, is not listed.
std::vector<std::string> OptionNames() {
  TCommandLine unused;
  const TOptionSet set(unused);
  std::vector<std::string> names;
  for (const char* group : kGroups) {
    for (const TOptionSet::TEntry& entry : set.Entries) {
      if (entry.Option->get_group() == group) names.push_back(LongName(entry.Option));
    }
  }
  return names;
}

// False for a name with no entry, such as --client-secret; each call builds a whole TOptionSet.
bool WindowTakesOption(const std::string& name) {
  TCommandLine unused;
  const TOptionSet set(unused);
  for (const TOptionSet::TEntry& entry : set.Entries)
    if (LongName(entry.Option) == name) return entry.Scope == osShared || entry.Scope == osSharedOptional;
  return false;
}

// Whether the option has a type name, i.e. is written with a value; flags and unknown names give
// false.
bool OptionTakesValue(const std::string& name) {
  TCommandLine unused;
  const TOptionSet set(unused);
  for (const TOptionSet::TEntry& entry : set.Entries)
    if (LongName(entry.Option) == name) return !entry.Option->get_type_name().empty();
  return false;
}
