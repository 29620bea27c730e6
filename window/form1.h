#pragma once

#include <functional>
#include <string>

#include "check/status_check.h"
#include "platform/vcl/forms.h"

class TIdAntiFreeze;
class TIdMessage;
class TIdPOP3;

// The window's default field texts.
extern const char DefaultBrukernavn[];
extern const char DefaultPostserver[];
// What Passord shows when the secret comes from a command.
extern const char PasswordFromCommandText[];
// What Passord shows when the secret is an OAuth 2 access token.
extern const char AccessTokenText[];

// The main window: the server, user name and password fields, the "Status"
// button that runs the Status check, and the log it writes to.
class TForm1 : public TForm, public TStatusCheckView {
 public:
  // Creating the POP3 client starts the socket stack: a failure there leaves
  // the constructor and no window is made.
  explicit TForm1(TComponent* owner = nullptr);
  ~TForm1() override;

  TIdPOP3* IdPOP31 = nullptr;
  TLabeledEdit* Brukernavn = nullptr;
  TLabeledEdit* Passord = nullptr;
  TLabeledEdit* Postserver = nullptr;
  TBitBtn* BitBtn1 = nullptr;
  TMemo* Memo = nullptr;
  TIdMessage* IdMessage = nullptr;
  // Keeps the window drawn during a check, and ends the check when the window
  // is closed.
  TIdAntiFreeze* IdAntiFreeze = nullptr;

  // The Status check, run by a click on BitBtn1. The window takes no input
  // while it runs.
  void BitBtn1Click(TComponent* sender);
  // From now on the secret is the first line `command` prints, run before
  // each check (see RunPasswordCommand); Passord is disabled and says so.
  void UsePasswordCommand(const std::string& command);
  // Fills Passord with a password the keyring kept, hidden as typed, and
  // moves the focus on to BitBtn1.
  void UseKeptPassword(const std::string& password);
  // From now on the secret is the OAuth 2 access token `token` gives before
  // each check (a signed-in account's); Passord is disabled and says so.
  void UseAccessToken(std::function<std::string()> token);

  std::string PostserverText() override;
  std::string BrukernavnText() override;
  std::string PassordText() override;
  void AppendLogLine(const std::string& line) override;
  void AppendLogLineUtf8(const std::string& line) override;
  void SetBusyCursor(bool busy) override;

 private:
  // Where the secret comes from instead of Passord: a password command or
  // an access token; empty for the typed password.
  std::function<std::string()> FSecretSource;
  void UseSecretSource(std::function<std::string()> source, const char* shownText);
};

extern TForm1* Form1;
