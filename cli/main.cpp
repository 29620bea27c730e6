#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "settings/accounts.h"
#include "cli/command_line.h"
#include "window/form1.h"
#include "check/secret_memory.h"
#include "window/smoke_test.h"
#include "net/stack.h"
#include "platform/rtl/exception.h"
#include "platform/text/text_helpers.h"
#include "platform/vcl/application.h"
#include "pop3/pop3.h"

namespace {

int WindowMain(int& argc, char** argv, const TCommandLine& commandLine) {
  TApplication application(argc, argv);
  application.SetIcon(":/tallyfen.png");
  std::unique_ptr<TForm1> form;
  try {
    form = std::make_unique<TForm1>();
  } catch (const Exception& e) {
    std::cerr << FailureLine(e.Message()) << std::flush;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << FailureLine(e.what()) << std::flush;
    return 1;
  }
  if (commandLine.HaveServer) form->Postserver->SetText(commandLine.Server);
  if (commandLine.HaveUser) form->Brukernavn->SetText(commandLine.User);
  form->IdPOP31->UseTLS = commandLine.TLS;
  form->IdPOP31->CAFile = commandLine.CAFile;
  form->IdPOP31->Pin = commandLine.Pin;
  form->IdPOP31->AuthType = commandLine.Auth;
  if (commandLine.HavePasswordCommand) form->UsePasswordCommand(commandLine.PasswordCommand);
  if (SmokeTestAsked()) ScheduleSmokeTest(*form);
  return application.Run();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Passwords and tokens pass through this process's memory in every mode.
  KeepSecretsOutOfCoreDumps();
  ChooseTextSearchMode();
  InstallStackHooks();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const TCommandLine commandLine = ResolveCommandLine(arguments);
  // The command-line mode makes no window and so needs no display.
  if (commandLine.Action == TCommandLine::caWindow) {
    // Without a display the toolkit would abort with a message of its own.
    if (!DisplayAvailable()) {
      std::cerr
          << "tallyfen: no display to open the window on (DISPLAY/WAYLAND_DISPLAY unset); use --check to "
             "run from a terminal\n";
      return 1;
    }
    return WindowMain(argc, argv, commandLine);
  }
  return CommandLineMain(arguments);
}
