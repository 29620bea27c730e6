#include "cli/command_line.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "check/imap_check_session.h"
#include "check/new_messages.h"
#include "check/password_command.h"
#include "check/safe_text.h"
#include "check/secret_memory.h"
#include "check/secret_store.h"
#include "check/status_check.h"
#include "cli/all_accounts.h"
#include "cli/desktop_notification.h"
#include "cli/json_view.h"
#include "cli/server_info.h"
#include "cli/terminal_input.h"
#include "imap/imap_session.h"
#include "message/message.h"
#include "net/exceptions.h"
#include "platform/locale/code_page.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "settings/accounts.h"
#include "settings/settings_file.h"
#include "signin/sign_in.h"
#include "watch/watcher.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a check waits for another one using the same --new file.
constexpr std::chrono::seconds kStateLockWait{120};

int UsageError(const std::string& what) {
  std::cerr << "tallyfen: " << what << "\nTry 'tallyfen --help'.\n";
  return kExitUsage;
}

// Reads the proxy user's password when the proxy URL names a user; false
// (after saying so) when it is empty.
bool ReadProxyPassword(const TProxySetting& proxy, std::string& password) {
  if (!proxy.HaveUser) return true;
  password = ReadPassword("Proxy-passord: ");
  if (!password.empty()) return true;
  std::cerr << "tallyfen: empty proxy password: nothing checked\n";
  return false;
}

// Sets up how `client` connects (proxy, time limits, TLS) as the command line
// asks. Until the connection to the proxy is being made, a failed lookup is
// that of the proxy's name: `connecting` turns true from then on.
void SetUpConnection(TIdPOP3& client, const TCommandLine& commandLine, const std::string& proxyPassword,
                     bool& connecting) {
  const TProxySetting& proxy = commandLine.Proxy;
  client.OnStatus = [&connecting](TComponent*, TIdStatus status, const std::string&) {
    if (status == stConnecting) connecting = true;
  };
  TSocksInfo* socks = client.SocksInfo();
  socks->Version = proxy.Version;
  socks->Host = proxy.Host;
  socks->Port = proxy.Port;
  if (proxy.HaveUser) {
    socks->Authentication = saUsernamePassword;
    socks->UserID = proxy.User;
    socks->Password = proxyPassword;
  }
  if (commandLine.TimeoutSeconds >= 0) {
    client.ConnectTimeout = commandLine.TimeoutSeconds * 1000;
    client.ReadTimeout = commandLine.TimeoutSeconds * 1000;
  }
  client.UseTLS = commandLine.TLS;
  client.CAFile = commandLine.CAFile;
  client.Pin = commandLine.Pin;
}

// The host a failed lookup was for: the proxy's until the connection to it
// was being made.
const std::string& LookedUpHost(TIdPOP3& client, bool connecting) {
  TSocksInfo* socks = client.SocksInfo();
  return socks->ProxyConfigured() && !connecting ? socks->Host : client.Host;
}

std::string HostAndPort(const std::string& host, int32_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// What a socket error that came before the server's greeting failed to do.
std::string ConnectContext(TIdPOP3& client) {
  if (!client.Greeting().empty()) return {};
  TSocksInfo* socks = client.SocksInfo();
  std::string context = "cannot connect to " + HostAndPort(client.Host, client.Port);
  if (socks->ProxyConfigured()) context += " through the proxy " + HostAndPort(socks->Host, socks->Port);
  return context;
}

// The failure of one of the check's steps, read for the command line.
struct TFailure {
  std::string Message;
  // A failed lookup's whole line, when there was one.
  std::string ResolverLine;
  // What was being done, for a socket error.
  std::string Context;

  // Takes the failure being handled.
  void Catch() {
    try {
      throw;
    } catch (const EIdProtocolReplyError& e) {
      // A line that is no status at all is named as such, not shown as if the
      // server had said it as an error.
      Message = IsStatusReply(e.Message()) ? e.Message() : NotAReplyText(e.Message());
    } catch (const Exception& e) {
      Message = e.Message();
    } catch (const std::exception& e) {
      Message = e.what();
    }
  }
};

// Writes the failure line to standard error, after what standard output
// holds so far; gives the exit status.
int ReportFailure(const TFailure& failure) {
  std::fflush(stdout);
  std::cerr << (failure.ResolverLine.empty()
                    ? FailureLine(failure.Message, isatty(STDERR_FILENO) == 1, failure.Context)
                    : failure.ResolverLine)
            << std::flush;
  return kExitFailure;
}

// The mailbox password of a check without --password-command: the line on
// standard input; or, when standard input is empty, the one kept in the
// keyring; at a terminal, the kept one, else typed. Gives 0 to go on, or the
// exit status after saying why there is none.
int ObtainPassword(const TCommandLine& commandLine, std::string& password) {
  const bool terminal = StandardInputIsTerminal();
  if (!terminal) {
    std::optional<std::string> line = ReadInputLine();
    if (line) {
      password.swap(*line);
      WipeSecret(*line);
      if (!password.empty()) return 0;
      std::cerr << "tallyfen: empty password: nothing checked\n";
      return kExitUsage;
    }
  }
  std::string none;
  try {
    std::optional<std::string> kept = OpenSecretStore()->Lookup(PasswordKeyOf(commandLine), terminal);
    if (kept) {
      password.swap(*kept);
      WipeSecret(*kept);
      return 0;
    }
    none = "none is kept in the keyring for this mailbox (tallyfen --store-password)";
  } catch (const ENoSecretService&) {
    none = "there is no desktop keyring to take one from (use --password-command)";
  } catch (const Exception& e) {
    // A locked keyring nobody may unlock here is said as the keyring says
    // it; at a terminal the password is typed instead.
    if (!terminal) {
      std::cerr << FailureLine(e.Message(), isatty(STDERR_FILENO) == 1) << std::flush;
      return kExitFailure;
    }
  }
  if (!terminal) {
    std::cerr << "tallyfen: no password: nothing on standard input, and " << none << ": nothing checked\n";
    return kExitUsage;
  }
  password = ReadPassword("Passord: ");
  if (!password.empty()) return 0;
  std::cerr << "tallyfen: empty password: nothing checked\n";
  return kExitUsage;
}

// Whose password --store-password and --forget-password mean, for their
// messages and the keyring's window.
std::string MailboxName(const TCommandLine& commandLine) {
  return TerminalSafeUtf8(commandLine.HaveAccount
                              ? "account " + commandLine.Account
                              : AnsiToUtf8(commandLine.User) + " on " + AnsiToUtf8(commandLine.Server));
}

int RunStorePassword(const TCommandLine& commandLine) {
  std::string password;
  TSecretWiper wiper;
  wiper.Add(password);
  password = ReadPassword("Passord: ");
  if (password.empty()) {
    std::cerr << "tallyfen: empty password: nothing stored\n";
    return kExitUsage;
  }
  const std::string name = MailboxName(commandLine);
  try {
    OpenSecretStore()->Store(PasswordKeyOf(commandLine), "Tallyfen password of " + name, password,
                             StandardInputIsTerminal());
    WriteOutput("The password of " + name + " is kept in the keyring.\n");
  } catch (const Exception& e) {
    std::cerr << FailureLine(e.Message(), isatty(STDERR_FILENO) == 1) << std::flush;
    return kExitFailure;
  }
  return 0;
}

int RunForgetPassword(const TCommandLine& commandLine) {
  const std::string name = MailboxName(commandLine);
  bool removed = false;
  try {
    removed = OpenSecretStore()->Forget(PasswordKeyOf(commandLine), StandardInputIsTerminal());
    WriteOutput(removed ? "The password of " + name + " is removed from the keyring.\n"
                        : "The keyring kept no password of " + name + ".\n");
  } catch (const Exception& e) {
    std::cerr << FailureLine(e.Message(), isatty(STDERR_FILENO) == 1) << std::flush;
    return kExitFailure;
  }
  return 0;
}

// The account of --sign-in and of a check with --auth oauth.
TOAuthAccount OAuthAccountOf(const TCommandLine& commandLine) {
  TOAuthAccount account;
  account.Name = commandLine.Account;
  account.Provider = commandLine.OAuthProvider;
  account.ClientId = commandLine.ClientId;
  account.ClientSecret = commandLine.ClientSecret;
  account.Tenant = commandLine.Tenant;
  account.Imap = SplitServerText(commandLine.Server).Imap;
  account.Limits.CAFile = commandLine.OAuthCAFile;
  if (commandLine.TimeoutSeconds > 0) account.Limits.TimeoutSeconds = commandLine.TimeoutSeconds;
  account.Place.Key = {"", commandLine.Server, commandLine.User, commandLine.Account};
  account.Place.FallbackFile = DefaultTokenPath(commandLine.Account);
  return account;
}

// The kept access token is taken when it stays valid until the login is
// done: connecting and the login's reply, within the check's deadline.
std::chrono::seconds TokenMargin(const TCommandLine& commandLine) {
  std::chrono::seconds margin{commandLine.TimeoutSeconds > 0 ? 2 * commandLine.TimeoutSeconds : 150};
  if (commandLine.DeadlineSeconds > 0)
    margin = std::min(margin, std::chrono::seconds(commandLine.DeadlineSeconds));
  return margin;
}

// The access token for a check with --auth oauth. A refused refresh token
// and a missing sign-in say what to run; `refresh` asks for a new token
// after the server refused the kept one.
std::string OAuthPassword(const TCommandLine& commandLine, bool refresh) {
  try {
    return AccessTokenFor(OAuthAccountOf(commandLine), TokenMargin(commandLine), refresh,
                          isatty(STDIN_FILENO) == 1);
  } catch (const ESignInEnded&) {
    throw ESignInNeeded("the sign-in for " + commandLine.Account +
                        " has ended; run tallyfen --sign-in --account " + commandLine.Account + " again");
  } catch (const ENotSignedIn&) {
    throw ESignInNeeded(commandLine.Account + " has not signed in yet; run tallyfen --sign-in --account " +
                        commandLine.Account);
  }
}

// The mail server's refusal of an empty token, which names its
// authorization server (RFC 7628): the first step of "discover".
std::string MailServerChallenge(const TCommandLine& commandLine) {
  TIdPOP3 client(nullptr);
  bool connecting = false;
  SetUpConnection(client, commandLine, "", connecting);
  const TServerAddress server = SplitServerText(commandLine.Server);
  client.Host = server.Host;
  client.Port = server.Port;
  client.ImplicitTLS = server.ImplicitTLS;
  client.UserId = commandLine.User;
  client.AuthType = atOAuthBearer;
  // Not a secret: a token no server has issued, which servers refuse with
  // their configuration (an empty one some refuse as malformed).
  client.Password = "tallyfen-discovery";
  std::string challenge;
  if (server.Imap) {
    TImapSession imap;
    TakeConnectionSettings(imap, client);
    try {
      imap.Open();
      imap.Close();
    } catch (const EImapRefused&) {
    }
    challenge = imap.TokenChallenge;
  } else {
    try {
      client.Open();
      client.Close();
    } catch (const EIdProtocolReplyError&) {
    }
    challenge = client.TokenChallenge;
  }
  return challenge;
}

int RunSignIn(const TCommandLine& commandLine) {
  if (commandLine.Auth != atOAuth)
    return UsageError("--sign-in: the account " + commandLine.Account + " must have auth = \"oauth\"");
  if (commandLine.OAuthProvider.empty())
    return UsageError("--sign-in: the account " + commandLine.Account +
                      " needs oauth-provider (google, microsoft or discover)");
  if (commandLine.Proxy.HaveUser && commandLine.OAuthProvider == "discover")
    return UsageError(
        "--sign-in with oauth-provider = \"discover\" cannot use a proxy that needs a password");
  TFailure failure;
  try {
    MakeStateFolder(DefaultTokenPath(commandLine.Account));
    TSignInHooks hooks;
    hooks.MailServerChallenge = [&commandLine] { return MailServerChallenge(commandLine); };
    SignIn(OAuthAccountOf(commandLine), commandLine.Device, std::cout, hooks);
    return 0;
  } catch (...) {
    failure.Catch();
  }
  return ReportFailure(failure);
}

int RunServerInfo(const TCommandLine& commandLine) {
  std::string proxyPassword;
  TSecretWiper wiper;
  wiper.Add(proxyPassword);
  if (!ReadProxyPassword(commandLine.Proxy, proxyPassword)) return kExitUsage;
  TFailure failure;
  TIdPOP3 client(nullptr);
  bool connecting = false;
  SetUpConnection(client, commandLine, proxyPassword, connecting);
  const TServerAddress server = SplitServerText(commandLine.Server);
  client.Host = server.Host;
  client.Port = server.Port;
  client.ImplicitTLS = server.ImplicitTLS;
  bool shown = false;
  TImapSession imap;
  if (server.Imap) TakeConnectionSettings(imap, client);
  const auto infoText = [&](bool complete) {
    return server.Imap ? ServerInfoText(commandLine.Server, imap, complete)
                       : ServerInfoText(commandLine.Server, client, complete);
  };
  try {
    try {
      if (server.Imap) {
        imap.Connect();
      } else {
        client.Connect();
        // With --tls off the check asks nothing; here the capabilities are
        // what was asked for.
        if (commandLine.TLS == tuOff) client.Capa();
      }
      shown = true;
      WriteOutput(infoText(true));
      if (server.Imap) {
        imap.Close();
      } else {
        client.Close();
      }
      return 0;
    } catch (const EIdSocketError& e) {
      failure.ResolverLine = ResolverFailureLine(e.SocketErrorCode(), LookedUpHost(client, connecting),
                                                 isatty(STDERR_FILENO) == 1);
      failure.Context = ConnectContext(client);
      throw;
    }
  } catch (...) {
    failure.Catch();
  }
  // What was learnt before the failure is what a person needs most, above
  // all the certificate that was not accepted; shown once.
  try {
    if (!shown) WriteOutput(infoText(false));
  } catch (const Exception&) {
  }
  return ReportFailure(failure);
}

int RunCheck(const TCommandLine& commandLine) {
  std::string password;
  std::string proxyPassword;
  TSecretWiper wiper;
  wiper.Add(password);
  wiper.Add(proxyPassword);
  // With --auth oauth the kept token is the password, unless a command gives one.
  const bool oauth = commandLine.Auth == atOAuth && !commandLine.HavePasswordCommand;
  if (oauth && !commandLine.HaveAccount)
    return UsageError("--auth oauth needs --account NAME, which signed in");
  if (!commandLine.HavePasswordCommand && !oauth) {
    if (const int status = ObtainPassword(commandLine, password); status != 0) return status;
  }
  if (!ReadProxyPassword(commandLine.Proxy, proxyPassword)) return kExitUsage;
  TFailure failure;
  try {
    // Asked for only now, so that a token is as fresh as it can be; a failing
    // command fails the check.
    if (commandLine.HavePasswordCommand) password = RunPasswordCommand(commandLine.PasswordCommand);
    if (oauth) password = OAuthPassword(commandLine, false);
    TIdPOP3 client(nullptr);
    TSecretWiper clientWiper;
    clientWiper.Add(client.Password);
    clientWiper.Add(client.SocksInfo()->Password);
    client.AuthType = commandLine.Auth;
    bool connecting = false;
    SetUpConnection(client, commandLine, proxyPassword, connecting);
    client.Pipelining = commandLine.Pipelining;
    // The state of --new is held locked from before the check until its new
    // state is written.
    std::unique_ptr<TUidStateFile> state;
    std::unique_ptr<TNewMessages> newMessages;
    if (commandLine.HaveNewFile) {
      const TServerAddress server = SplitServerText(commandLine.Server);
      // An IMAP server keeps one state per mailbox.
      const std::string folder = server.Imap && commandLine.Folder != "INBOX" ? "/" + commandLine.Folder : "";
      state = std::make_unique<TUidStateFile>(
          commandLine.NewFile, server.Host + ":" + std::to_string(server.Port) + folder, commandLine.User);
      state->Lock(kStateLockWait);
      state->Load();
      newMessages = std::make_unique<TNewMessages>(state->Known(), state->KnownDigests());
    }
    TIdMessage message(nullptr);
    std::unique_ptr<TCommandLineView> view;
    const auto makeView = [&] {
      if (commandLine.Json) {
        auto json = std::make_unique<TJsonView>(commandLine.Server, commandLine.User, password);
        json->SetAccount(commandLine.Account);
        view = std::move(json);
      } else {
        view = std::make_unique<TTextView>(commandLine.Server, commandLine.User, password);
      }
      if (commandLine.Notify)
        view = std::make_unique<TNotifyingView>(
            std::move(view), commandLine.HaveAccount ? commandLine.Account : AnsiToUtf8(commandLine.User));
      view->Folder = commandLine.Folder;
    };
    makeView();
    if (commandLine.DeadlineSeconds > 0)
      client.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(commandLine.DeadlineSeconds);
    try {
      try {
        RunStatusCheck(*view, client, message, newMessages.get());
      } catch (const Exception& e) {
        // A token the server refuses (it expired early, or was revoked) is
        // refreshed once; the login failed before anything was shown.
        if (!oauth || !IsRefusedToken(e.Message())) throw;
        WipeSecret(password);
        password = OAuthPassword(commandLine, true);
        makeView();
        RunStatusCheck(*view, client, message, newMessages.get());
      }
    } catch (const EIdDeadlineReached&) {
      throw Exception("The check did not end within --deadline " +
                      std::to_string(commandLine.DeadlineSeconds) + " seconds.");
    } catch (const EIdSocketError& e) {
      failure.ResolverLine = ResolverFailureLine(e.SocketErrorCode(), LookedUpHost(client, connecting),
                                                 isatty(STDERR_FILENO) == 1);
      failure.Context = ConnectContext(client);
      throw;
    }
    // Only a check that succeeded moves the state on.
    if (state && newMessages->KeepsState()) state->Save(newMessages->SeenUids());
    view->Finish();
    return 0;
  } catch (...) {
    failure.Catch();
  }
  return ReportFailure(failure);
}

// The watcher's announcements: the check's listing line (under a line with
// the account's name, as --accounts writes it, when several are watched) or
// its JSON object, and a desktop notification with --notify.
class TWatchPrinter : public TWatchOutput {
 public:
  TWatchPrinter(bool json, bool notify, bool headings)
      : FJson(json), FNotify(notify), FHeadings(headings), FToTerminal(isatty(STDOUT_FILENO) == 1) {}

  void Announce(const TWatchAccount& account, const TListedMessage& listed) override {
    if (FJson) {
      WriteOutput(BugReportJsonLine(listed, account.Name, FToTerminal));
    } else {
      std::string text;
      if (FHeadings && account.Name != FLastAccount) text = "== " + account.Name + " ==\n";
      FLastAccount = account.Name;
      text += (FToTerminal ? TerminalSafeUtf8(listed.UnicodeLine) : OneLineText(listed.UnicodeLine)) + "\n";
      WriteOutput(text);
    }
    if (!FNotify) return;
    std::string problem;
    try {
      problem = SendDesktopNotification(BugReportNotification(account.Name, {listed.UnicodeSubject}, true));
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (problem.empty()) return;
    const bool toTerminal = isatty(STDERR_FILENO) == 1;
    std::cerr << "tallyfen: warning: no desktop notification sent: "
              << (toTerminal ? TerminalSafeUtf8(problem) : OneLineText(problem)) << "\n"
              << std::flush;
  }

  std::string JsonObject(const TWatchAccount& account, const TListedMessage& listed) override {
    std::string line = BugReportJsonLine(listed, account.Name, false);
    line.pop_back();
    return line;
  }

 private:
  bool FJson;
  bool FNotify;
  bool FHeadings;
  bool FToTerminal;
  std::string FLastAccount;
};

// The password of a watched mailbox kept in the keyring, looked up at each
// connection; `person` lets the keyring ask to be unlocked.
std::function<std::string(bool)> KeptPassword(const TCommandLine& commandLine, bool person) {
  return [commandLine, person](bool) {
    std::optional<std::string> kept;
    try {
      kept = OpenSecretStore()->Lookup(PasswordKeyOf(commandLine), person);
    } catch (const ENoSecretService& e) {
      throw ESignInNeeded(e.Message());
    } catch (const ESecretStoreLocked& e) {
      throw ESignInNeeded(e.Message());
    }
    if (!kept)
      throw ESignInNeeded("no password is kept in the keyring for " + MailboxName(commandLine) +
                          " (tallyfen --store-password, or --password-command)");
    std::string password;
    password.swap(*kept);
    WipeSecret(*kept);
    return password;
  };
}

// A watched account's password without a password command: its OAuth token,
// the line on standard input (not a terminal), or the keyring's; at a
// terminal the kept one, else typed. False, after saying why, when there is
// none to be had.
bool WatchSecret(TWatchAccount& account, bool readInput) {
  const TCommandLine& commandLine = account.Line;
  if (commandLine.HavePasswordCommand) return true;
  if (commandLine.Auth == atOAuth) {
    if (!commandLine.HaveAccount) {
      UsageError("--auth oauth needs --account NAME, which signed in");
      return false;
    }
    account.OAuth = true;
    account.Secret = [commandLine](bool renew) { return OAuthPassword(commandLine, renew); };
    return true;
  }
  const bool terminal = readInput && StandardInputIsTerminal();
  bool given = false;
  if (readInput && !terminal) {
    if (std::optional<std::string> line = ReadInputLine()) {
      account.Password.swap(*line);
      WipeSecret(*line);
      given = true;
    }
  } else if (terminal) {
    // At a terminal the password is typed when the keyring keeps none (or
    // there is no keyring, or it stays locked).
    bool kept = false;
    try {
      std::optional<std::string> found = OpenSecretStore()->Lookup(PasswordKeyOf(commandLine), true);
      kept = found.has_value();
      if (found) WipeSecret(*found);
    } catch (const Exception&) {
    }
    if (!kept) {
      account.Password = ReadPassword("Passord: ");
      given = true;
    }
  }
  if (!given) {
    account.Secret = KeptPassword(commandLine, terminal);
    return true;
  }
  if (!account.Password.empty()) return true;
  std::cerr << "tallyfen: empty password: nothing watched\n";
  return false;
}

int RunWatch(const std::vector<std::string>& arguments, const TCommandLine& commandLine) {
  std::vector<TWatchAccount> accounts;
  if (commandLine.AllAccounts) {
    std::string error;
    const std::vector<std::string> names = AccountsToCheck(arguments, error);
    if (!error.empty()) return UsageError(error);
    for (const std::string& name : names) {
      std::vector<std::string> own = {"--account", name};
      for (const std::string& argument : arguments)
        if (argument != "--accounts") own.push_back(argument);
      const TCommandLine line = ResolveCommandLine(own);
      if (line.Action == TCommandLine::caError) return UsageError(line.Error);
      TWatchAccount account{name, line, {}, false, "", ""};
      // Standard input is not read for many accounts: each one's password
      // comes from its command, its sign-in or the keyring.
      if (!WatchSecret(account, false)) return kExitUsage;
      accounts.push_back(std::move(account));
    }
  } else {
    TWatchAccount account{commandLine.HaveAccount ? commandLine.Account : AnsiToUtf8(commandLine.User),
                          commandLine,
                          {},
                          false,
                          "",
                          ""};
    TSecretWiper wiper;
    wiper.Add(account.Password);
    wiper.Add(account.ProxyPassword);
    if (!WatchSecret(account, true)) return kExitUsage;
    if (!ReadProxyPassword(commandLine.Proxy, account.ProxyPassword)) return kExitUsage;
    accounts.push_back(account);
  }
  TWatchPrinter printer(commandLine.Json, commandLine.Notify, accounts.size() > 1);
  return RunWatcher(std::move(accounts), printer);
}

}  // namespace

int CommandLineMain(const std::vector<std::string>& arguments) {
  const TCommandLine commandLine = ResolveCommandLine(arguments);
  switch (commandLine.Action) {
    case TCommandLine::caWindow:
    case TCommandLine::caHelp:
      std::cout << UsageText() << std::flush;
      return 0;
    case TCommandLine::caVersion:
      std::cout << VersionText() << std::flush;
      return 0;
    case TCommandLine::caError:
      return UsageError(commandLine.Error);
    case TCommandLine::caServerInfo:
      return RunServerInfo(commandLine);
    case TCommandLine::caStorePassword:
      return RunStorePassword(commandLine);
    case TCommandLine::caForgetPassword:
      return RunForgetPassword(commandLine);
    case TCommandLine::caSignIn:
      return RunSignIn(commandLine);
    case TCommandLine::caPrintConfig: {
      std::string error;
      const std::string report = SettingsReport(arguments, error);
      if (!error.empty()) return UsageError(error);
      std::cout << report << std::flush;
      return 0;
    }
    case TCommandLine::caWatch:
      return RunWatch(arguments, commandLine);
    case TCommandLine::caCheck:
      break;
  }
  if (commandLine.AllAccounts) {
    std::string error;
    const std::vector<std::string> names = AccountsToCheck(arguments, error);
    if (!error.empty()) return UsageError(error);
    return CheckAccounts(names, arguments, commandLine.Json);
  }
  return RunCheck(commandLine);
}

std::string OAuthAccessToken(const TCommandLine& commandLine) {
  return OAuthPassword(commandLine, false);
}
