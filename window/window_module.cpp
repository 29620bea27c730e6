// The window module (tallyfen-window.so): everything that needs the window
// toolkit, loaded by the program only when the window is asked for.
#include <exception>
#include <iostream>
#include <memory>
#include <type_traits>

#include "cli/text_view.h"
#include "cli/window_start.h"
#include "net/stack.h"
#include "platform/rtl/exception.h"
#include "platform/text/text_helpers.h"
#include "platform/vcl/application.h"
#include "pop3/pop3.h"
#include "window/form1.h"
#include "window/smoke_test.h"

extern "C" __attribute__((visibility("default"))) int TallyfenWindowMain(int& argc, char** argv,
                                                                         const TWindowStart& start) {
  // The module links its own copy of the check's libraries, and with it its
  // own copy of their process-wide settings, which the program made for its
  // copy only.
  ChooseTextSearchMode();
  InstallStackHooks();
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
  if (start.HaveServer) form->Postserver->SetText(start.Server);
  if (start.HaveUser) form->Brukernavn->SetText(start.User);
  form->IdPOP31->UseTLS = start.TLS;
  form->IdPOP31->CAFile = start.CAFile;
  form->IdPOP31->Pin = start.Pin;
  form->IdPOP31->AuthType = start.Auth;
  if (start.HavePasswordCommand) form->UsePasswordCommand(start.PasswordCommand);
  if (start.HavePassword) form->UseKeptPassword(start.Password);
  if (start.AccessToken) form->UseAccessToken(start.AccessToken);
  if (SmokeTestAsked()) ScheduleSmokeTest(*form);
  return application.Run();
}

static_assert(std::is_same_v<decltype(TallyfenWindowMain), TWindowMainFunction>);
