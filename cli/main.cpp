#include <iostream>
#include <string>
#include <vector>

#include "check/secret_memory.h"
#include "cli/command_line.h"
#include "cli/window_loader.h"
#include "settings/accounts.h"
#include "net/stack.h"
#include "platform/text/text_helpers.h"

int main(int argc, char* argv[]) {
  // Passwords and tokens pass through this process's memory in every mode.
  KeepSecretsOutOfCoreDumps();
  ChooseTextSearchMode();
  InstallStackHooks();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const TCommandLine commandLine = ResolveCommandLine(arguments);
  // The command-line mode makes no window and so needs no display, and never
  // loads the window's toolkit.
  if (commandLine.Action == TCommandLine::caWindow) {
    // Without a display the toolkit would abort with a message of its own.
    if (!DisplayAvailable()) {
      std::cerr
          << "tallyfen: no display to open the window on (DISPLAY/WAYLAND_DISPLAY unset); use --check to "
             "run from a terminal\n";
      return 1;
    }
    return RunWindowModule(argc, argv, WindowStartOf(commandLine));
  }
  return CommandLineMain(arguments);
}
