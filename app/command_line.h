#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/socks_info.h"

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

// What the command line asks for.
struct TCommandLine {
  enum TAction { caWindow, caHelp, caVersion, caCheck, caError };
  TAction Action = caWindow;
  // The server and user arguments, converted to the ANSI code page; for
  // caWindow only those given replace the window's default texts.
  std::string Server;
  std::string User;
  bool HaveServer = false;
  bool HaveUser = false;
  // Only with caCheck.
  TProxySetting Proxy;
  // For caError: what is wrong, in UTF-8.
  std::string Error;
};

// Reads the arguments after the program name: "--check --server HOST[:PORT]
// --user USER [--proxy URL]", "--help" or "--version" ("--server=HOST",
// "--user=USER" and "--proxy=URL" as well). Without "--check" (no arguments at all, or only "--server" and
// "--user") the window is asked for.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText();
std::string VersionText();

// The standard-error line for a failure's message (ANSI code page): the
// program's name, the error-box text with CR LF written as LF, in UTF-8.
std::string FailureLine(const std::string& message, bool toTerminal = false);
// A line (ANSI code page) as it may go to a terminal: control characters
// other than tab and line feed, and the bytes that map to C1 controls, become
// "?". Subjects and server replies are outside input, and escape sequences in
// them could rewrite the screen or the terminal's settings.
std::string TerminalSafeText(const std::string& line);

// The whole command-line mode over the process's standard input, output and
// error; gives the exit status: 0 done, 1 the check failed, 2 a usage error
// or an empty password. The window is not its part: for caWindow it prints
// the usage text.
int CommandLineMain(const std::vector<std::string>& arguments);
