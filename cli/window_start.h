#pragma once

#include <functional>
#include <string>

#include "pop3/pop3.h"

// What the program hands the window module when the window is asked for:
// the settings the window takes from the command line and the settings file.
// The module is built with the program from the same sources, so the two
// agree on this layout.
struct TWindowStart {
  std::string Server;
  bool HaveServer = false;
  std::string User;
  bool HaveUser = false;
  TTLSUse TLS = tuAuto;
  std::string CAFile;
  std::string Pin;
  TIdPOP3AuthType Auth = atAuto;
  std::string PasswordCommand;
  bool HavePasswordCommand = false;
  // --account NAME without a password command: the password the keyring
  // keeps for it, which fills the password field as if typed. The program
  // wipes it when the window is closed.
  std::string Password;
  bool HavePassword = false;
  // --account NAME with auth = "oauth" and no password command: gives the
  // account's access token before each check.
  std::function<std::string()> AccessToken;
};

// The window module's one entry point: runs the window until it is closed
// and gives the program's exit status. `argc` and `argv` are the program's
// own, for the toolkit's options.
using TWindowMainFunction = int(int& argc, char** argv, const TWindowStart& start);
inline constexpr char kWindowMainSymbol[] = "TallyfenWindowMain";
