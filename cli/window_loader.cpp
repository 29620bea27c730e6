/*
 * Builds what the window needs and starts it. WindowStartOf copies the command line into a
 * TWindowStart and, for an account without a password command, adds either a token source or the
 * keyring's password. RunWindowModule then loads the module's entry point and hands that start to
 * it.
 */
#include "cli/window_loader.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "check/private_module.h"
#include "check/secret_memory.h"
#include "check/secret_store.h"
#include "cli/command_line.h"
#include "cli/text_view.h"
#include "settings/accounts.h"

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

TWindowStart WindowStartOf(const TCommandLine& commandLine) {
  TWindowStart start;
  start.Server = commandLine.Server;
  start.HaveServer = commandLine.HaveServer;
  start.User = commandLine.User;
  start.HaveUser = commandLine.HaveUser;
  start.TLS = commandLine.TLS;
  start.CAFile = commandLine.CAFile;
  start.Pin = commandLine.Pin;
  start.Auth = commandLine.Auth;
  start.PasswordCommand = commandLine.PasswordCommand;
  start.HavePasswordCommand = commandLine.HavePasswordCommand;
  // Without --account, or when a password command supplies the secret, the keyring is never
  // opened.
  if (!commandLine.HaveAccount || commandLine.HavePasswordCommand) return start;
  if (commandLine.Auth == atOAuth) {
    // The lambda captures a copy of the command line, so the window can ask for a fresh token
    // before each check, long after this call has returned.
    start.AccessToken = [commandLine] { return OAuthAccessToken(commandLine); };
    return start;
  }
  // A person is at the window: the keyring may ask to be unlocked. Without
  // a kept password the field stays empty for typing, as always.
  try {
    std::optional<std::string> kept = OpenSecretStore()->Lookup(PasswordKeyOf(commandLine), true);
    if (kept) {
      // swap exchanges the two strings, so kept ends up holding start's former, empty value rather
      // than a second live copy of the password.
      start.Password.swap(*kept);
      start.HavePassword = true;
      WipeSecret(*kept);
    }
  } catch (const Exception& e) {
    // A keyring failure is reported but not fatal: the window still opens, with the password field
    // left empty.
    std::cerr << FailureLine(e.Message(), isatty(STDERR_FILENO) == 1) << std::flush;
  }
  return start;
}

std::vector<std::string> WindowModuleCandidates() {
  return PrivateModuleCandidates(TALLYFEN_WINDOW_MODULE);
}

int RunWindowModule(int& argc, char** argv, TWindowStart start) {
  // The wiper is registered before the module is loaded, so the password is covered on the
  // failed-load return as well as after the window closes.
  TSecretWiper wiper;
  wiper.Add(start.Password);
  std::string problem;
  auto* windowMain = reinterpret_cast<TWindowMainFunction*>(
      LoadPrivateModule(TALLYFEN_WINDOW_MODULE, kWindowMainSymbol, problem));
  if (windowMain == nullptr) {
    std::cerr << "tallyfen: cannot load the window (" << TerminalSafeUtf8(problem)
              << "); use --check to run from a terminal\n"
              << std::flush;
    return 1;
  }
  return windowMain(argc, argv, start);
}
