#include "cli/terminal_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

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

}  // namespace

bool StandardInputIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ReadInputLine() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  StripLineEnd(line);
  return line;
}

std::string ReadPassword(const char* prompt) {
  std::string line;
  if (!StandardInputIsTerminal()) {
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
