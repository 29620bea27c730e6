#include "app/command_line.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/status_check.h"
#include "message/message.h"
#include "platform/locale/code_page.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text.h"
#include "pop3/pop3.h"

#ifndef TALLYFEN_VERSION
#define TALLYFEN_VERSION "1.0"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Takes the value of `--name VALUE` or `--name=VALUE`; false when `argument`
// is not that option. A missing value is recorded in `error`.
bool TakeValue(const std::vector<std::string>& arguments, size_t& index, const std::string& name,
               std::string& value, std::string& error) {
  const std::string& argument = arguments[index];
  if (argument == name) {
    if (index + 1 >= arguments.size()) {
      error = name + " needs a value";
    } else {
      value = arguments[++index];
    }
    return true;
  }
  if (argument.compare(0, name.size() + 1, name + "=") == 0) {
    value = argument.substr(name.size() + 1);
    return true;
  }
  return false;
}

// Reads "--proxy" URLs: socks4://HOST:PORT, socks4a://HOST:PORT,
// socks5://HOST:PORT or socks5://USER@HOST:PORT. Gives what is wrong, or the
// empty text. The URL is never quoted back: a mistyped one may hold a password.
std::string ParseProxyUrl(const std::string& url, TProxySetting& proxy) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return "--proxy needs a URL such as socks5://HOST:PORT";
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
  if (authority.find_first_of("/?#") != std::string::npos) return "--proxy: the URL must end after the port";
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string user = authority.substr(0, at);
    if (user.find(':') != std::string::npos) {
      return "--proxy: the URL must not hold a password; it is read from standard input";
    }
    if (proxy.Version != svSocks5) return "--proxy: only a socks5:// URL takes a user name";
    if (user.empty()) return "--proxy: the user name before '@' is empty";
    proxy.User = Utf8ToAnsi(user);
    proxy.HaveUser = true;
    authority.erase(0, at + 1);
  }
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return "--proxy: the URL needs a port after the host (HOST:PORT)";
  const std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
  if (host.empty()) return "--proxy: the URL names no host";
  int32_t number = 0;
  const bool digitsOnly =
      !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (digitsOnly) number = std::stoi(port);
  if (!digitsOnly || number < 1 || number > 65535)
    return "--proxy: the port must be a number from 1 to 65535";
  proxy.Host = Utf8ToAnsi(host);
  proxy.Port = number;
  return "";
}

// The log as lines on standard output, in UTF-8, each flushed as it comes so
// that a reader sees the scan progress and keeps what came before a failure.
class TCommandLineView : public TStatusCheckView {
 public:
  TCommandLineView(const TCommandLine& commandLine, const std::string& password)
      : FServer(commandLine.Server),
        FUser(commandLine.User),
        FPassword(password),
        FToTerminal(isatty(STDOUT_FILENO) == 1) {}

  std::string PostserverText() override { return FServer; }
  std::string BrukernavnText() override { return FUser; }
  std::string PassordText() override { return FPassword; }
  void AppendLogLine(const std::string& line) override {
    // A file or a pipe gets the lines byte for byte; a terminal gets them
    // without control characters.
    const std::string text = AnsiToUtf8(FToTerminal ? TerminalSafeText(line) : line) + "\n";
    // A line that cannot be written must not end in a report of success.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      throw Exception(std::string("Cannot write to standard output: ") + std::strerror(errno));
    }
  }
  // There is no cursor without a window.
  void SetBusyCursor(bool) override {}

 private:
  std::string FServer;
  std::string FUser;
  std::string FPassword;
  bool FToTerminal;
};

// The terminal settings to put back when a signal ends the program while the
// password is typed without echo.
struct termios SavedTerminal;
volatile sig_atomic_t TerminalChanged = 0;

void RestoreTerminalAndDie(int signalNumber) {
  if (TerminalChanged) tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedTerminal);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void StripLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// One line from standard input; from a terminal it is asked for on standard
// error with `prompt` and typed without echo.
std::string ReadPassword(const char* prompt) {
  std::string line;
  if (!isatty(STDIN_FILENO)) {
    std::getline(std::cin, line);
    StripLineEnd(line);
    return line;
  }
  struct termios quiet;
  const bool haveTerminal = tcgetattr(STDIN_FILENO, &SavedTerminal) == 0;
  if (haveTerminal) {
    quiet = SavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signalNumber, RestoreTerminalAndDie);
    TerminalChanged = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Asked only now that echo is off, so that nothing typed after the prompt
  // is shown or flushed away.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::getline(std::cin, line);
  if (haveTerminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedTerminal);
    TerminalChanged = 0;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signalNumber, SIG_DFL);
  }
  std::fputs("\n", stderr);
  StripLineEnd(line);
  return line;
}

int UsageError(const std::string& what) {
  std::cerr << "tallyfen: " << what << "\nTry 'tallyfen --help'.\n";
  return kExitUsage;
}

int RunCheck(const TCommandLine& commandLine) {
  const std::string password = ReadPassword("Passord: ");
  if (password.empty()) {
    std::cerr << "tallyfen: empty password: nothing checked\n";
    return kExitUsage;
  }
  const TProxySetting& proxy = commandLine.Proxy;
  std::string proxyPassword;
  if (proxy.HaveUser) {
    proxyPassword = ReadPassword("Proxy-passord: ");
    if (proxyPassword.empty()) {
      std::cerr << "tallyfen: empty proxy password: nothing checked\n";
      return kExitUsage;
    }
  }
  std::string failure;
  try {
    TIdPOP3 client(nullptr);
    TSocksInfo* socks = client.SocksInfo();
    socks->Version = proxy.Version;
    socks->Host = proxy.Host;
    socks->Port = proxy.Port;
    if (proxy.HaveUser) {
      socks->Authentication = saUsernamePassword;
      socks->UserID = proxy.User;
      socks->Password = proxyPassword;
    }
    TIdMessage message(nullptr);
    TCommandLineView view(commandLine, password);
    RunStatusCheck(view, client, message);
    return 0;
  } catch (const Exception& e) {
    failure = e.Message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::fflush(stdout);
  std::cerr << FailureLine(failure, isatty(STDERR_FILENO) == 1) << std::flush;
  return kExitFailure;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TCommandLine result;
  if (arguments.empty()) return result;
  bool check = false, help = false, version = false, haveServer = false, haveUser = false, haveProxy = false;
  std::string server, user, proxyUrl, error;
  for (size_t i = 0; i < arguments.size() && error.empty(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--check") {
      check = true;
    } else if (argument == "--help" || argument == "-h") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else if (TakeValue(arguments, i, "--server", server, error)) {
      haveServer = true;
    } else if (TakeValue(arguments, i, "--user", user, error)) {
      haveUser = true;
    } else if (TakeValue(arguments, i, "--proxy", proxyUrl, error)) {
      haveProxy = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      error = "unknown option '" + argument + "'";
    } else {
      error = "unexpected argument '" + argument + "'";
    }
  }
  if (error.empty() && !help && !version && check) {
    if (!haveServer) {
      error = "missing --server HOST[:PORT]";
    } else if (!haveUser) {
      error = "missing --user USER";
    }
  }
  if (error.empty() && haveProxy && !help && !version) {
    // The window never goes through a proxy.
    error = check ? ParseProxyUrl(proxyUrl, result.Proxy) : "--proxy works only with --check";
  }
  if (!error.empty()) {
    result.Action = TCommandLine::caError;
    result.Error = error;
  } else if (help) {
    result.Action = TCommandLine::caHelp;
  } else if (version) {
    result.Action = TCommandLine::caVersion;
  } else {
    result.Action = check ? TCommandLine::caCheck : TCommandLine::caWindow;
    result.Server = Utf8ToAnsi(server);
    result.User = Utf8ToAnsi(user);
    result.HaveServer = haveServer;
    result.HaveUser = haveUser;
  }
  return result;
}

std::string UsageText() {
  return "Usage: tallyfen --check --server HOST[:PORT] --user USER\n"
         "       tallyfen [--server HOST[:PORT]] [--user USER]\n"
         "       tallyfen --help | --version\n"
         "\n"
         "With --check: logs in to the POP3 server HOST (port 110 unless PORT is\n"
         "given), prints the number of messages waiting and one line per message\n"
         "whose subject contains \"BUG REPORT: \", and logs out. Nothing on the\n"
         "server is changed.\n"
         "\n"
         "Without --check: opens the window, with the server and user fields filled\n"
         "in from --server and --user when given; the password is typed there.\n"
         "\n"
         "With --check the password is read from standard input (one line) when standard input\n"
         "is not a terminal, and asked for without echo otherwise.\n"
         "\n"
         "--check --proxy URL reaches the server through a SOCKS proxy: socks4://HOST:PORT,\n"
         "socks4a://HOST:PORT (the proxy looks the server's name up), socks5://HOST:PORT,\n"
         "or socks5://USER@HOST:PORT, whose password is read like the mailbox password,\n"
         "as a second line or at a second prompt; never put it in the URL.\n"
         "\n"
         "Exit status: 0 done, 1 the check failed, 2 a usage error or an empty password.\n";
}

std::string VersionText() {
  return std::string("tallyfen ") + TALLYFEN_VERSION + "\n";
}

std::string FailureLine(const std::string& message, bool toTerminal) {
  const std::string text = ErrorBoxText(message);
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return "tallyfen: " + AnsiToUtf8(toTerminal ? TerminalSafeText(lines) : lines) + "\n";
}

std::string TerminalSafeText(const std::string& line) {
  std::string safe = line;
  for (char& c : safe) {
    const unsigned char b = static_cast<unsigned char>(c);
    const bool control = (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
    // The five bytes Windows-1252 leaves undefined map to C1 controls.
    const bool c1 = b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
    if (control || c1) c = '?';
  }
  return safe;
}

int CommandLineMain(const std::vector<std::string>& arguments) {
  const TCommandLine commandLine = ParseCommandLine(arguments);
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
    case TCommandLine::caCheck:
      break;
  }
  return RunCheck(commandLine);
}
