/*
 * Reads the password before the window runs, then posts one piece of work that drives the form as
 * a user would and echoes its log.
 */
#include "window/smoke_test.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "window/form1.h"
#include "platform/locale/code_page.h"
#include "platform/vcl/input.h"

bool SmokeTestAsked() {
  const char* value = std::getenv("TALLYFEN_SMOKE_TEST");
  return value != nullptr && *value != '\0';
}

void ScheduleSmokeTest(TForm1& form) {
  std::string password;
  std::getline(std::cin, password);
  // Drops a trailing carriage return left by a CRLF line ending.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  PostWork([&form, password] {
    TypeText(*form.Passord, Utf8ToAnsi(password));
    ClickControl(*form.BitBtn1);
    for (const std::string& line : form.Memo->Lines()) std::cout << AnsiToUtf8(line) << '\n';
    std::cout << std::flush;
    form.Close();
  });
}
