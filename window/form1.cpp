#include "window/form1.h"

#include "check/password_command.h"
#include "message/message.h"
#include "platform/vcl/application.h"
#include "platform/vcl/screen.h"
#include "pop3/pop3.h"
#include "ui_form1.h"
#include "window/anti_freeze.h"

const char DefaultBrukernavn[] = "bugs@example.com";
const char DefaultPostserver[] = "pop.example.com";
const char PasswordFromCommandText[] = "(hentes med kommando)";
const char AccessTokenText[] = "(OAuth 2-innlogging)";

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  // The client comes first: without a socket stack there is no window.
  IdPOP31 = new TIdPOP3(this);
  Ui::Form1 ui;
  ui.setupUi(Widget());
  Brukernavn = new TLabeledEdit(this, ui.Brukernavn, ui.BrukernavnLabel);
  Passord = new TLabeledEdit(this, ui.Passord, ui.PassordLabel);
  Postserver = new TLabeledEdit(this, ui.Postserver, ui.PostserverLabel);
  BitBtn1 = new TBitBtn(this, ui.BitBtn1);
  Memo = new TMemo(this, ui.Memo);
  IdMessage = new TIdMessage(this);
  IdAntiFreeze = new TIdAntiFreeze(this);
  // Its turn comes after every send and every wait slice, so the window is
  // redrawn within a slice even while a fast scan never waits.
  IdAntiFreeze->OnlyWhenIdle = false;
  IdAntiFreeze->IdleTimeOut = 50;

  Brukernavn->SetText(DefaultBrukernavn);
  Passord->SetPasswordChar('*');
  Postserver->SetText(DefaultPostserver);
  BitBtn1->OnClick = [this] { BitBtn1Click(BitBtn1); };
  // Enter in a field presses Status, as in a login dialog.
  for (TLabeledEdit* field : {Brukernavn, Passord, Postserver}) field->OnEnter = [this] { BitBtn1->Click(); };
  SetActiveControl(Passord);
  if (Form1 == nullptr) Form1 = this;
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::BitBtn1Click(TComponent*) {
  TInputBlock noInput;
  // The lines listed are all in the log when the check returns, or before
  // its failure is shown.
  struct TFlushLog {
    TMemo& Memo;
    ~TFlushLog() { Memo.Flush(); }
  } flushLog{*Memo};
  RunStatusCheck(*this, *IdPOP31, *IdMessage);
}

std::string TForm1::PostserverText() {
  return Postserver->Text();
}

std::string TForm1::BrukernavnText() {
  return Brukernavn->Text();
}

void TForm1::UseSecretSource(std::function<std::string()> source, const char* shownText) {
  FSecretSource = std::move(source);
  Passord->SetPasswordChar(0);
  Passord->SetText(shownText);
  Passord->SetEnabled(false);
  SetActiveControl(BitBtn1);
}

void TForm1::UsePasswordCommand(const std::string& command) {
  UseSecretSource([command] { return RunPasswordCommand(command); }, PasswordFromCommandText);
}

void TForm1::UseAccessToken(std::function<std::string()> token) {
  UseSecretSource(std::move(token), AccessTokenText);
}

void TForm1::UseKeptPassword(const std::string& password) {
  Passord->SetText(password);
  SetActiveControl(BitBtn1);
}

std::string TForm1::PassordText() {
  if (!FSecretSource) return Passord->Text();
  // The command or a token refresh may take a while: the busy cursor shows it.
  SetBusyCursor(true);
  std::string secret;
  try {
    secret = FSecretSource();
  } catch (...) {
    SetBusyCursor(false);
    throw;
  }
  SetBusyCursor(false);
  return secret;
}

void TForm1::AppendLogLine(const std::string& line) {
  Memo->AppendLine(line);
}

void TForm1::AppendLogLineUtf8(const std::string& line) {
  Memo->AppendLineUtf8(line);
}

void TForm1::SetBusyCursor(bool busy) {
  SetScreenCursor(busy ? crHourGlass : crDefault);
}
