#pragma once

class TForm1;

// The window's self-check, asked for by TALLYFEN_SMOKE_TEST in the
// environment (CI runs `scripts/run --demo` with it). It reads the password
// line from standard input now; once the window runs it types the password
// into Passord, clicks Status, prints the log's lines to standard output in
// UTF-8 and closes the window, which ends the program.
bool SmokeTestAsked();
void ScheduleSmokeTest(TForm1& form);
