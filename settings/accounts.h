#pragma once

#include <string>
#include <vector>

#include "check/secret_store.h"
#include "settings/options.h"

// The command line with the settings of the account it names (--account
// NAME) beneath it: what the command line gives overrides the file. Without
// --account it is ParseCommandLine's result. Anything wrong with the settings
// file is caError with "FILE:LINE: ..." in Error, before anything is sent.
// For the window, only the settings the window takes are used; for a check
// with `new = true` (or --new without FILE) the account's state folder is
// made.
TCommandLine ResolveCommandLine(const std::vector<std::string>& arguments);

// For --check --accounts: the names of the accounts to check, in the file's
// order, each account resolved and checked as ResolveCommandLine would (so
// that nothing is sent when any is wrong); nobody is there to type a
// password, so each takes its password-command's or the one kept in the
// keyring. On a problem the
// result is empty and `error` says what is wrong.
std::vector<std::string> AccountsToCheck(const std::vector<std::string>& arguments, std::string& error);

// --print-config: the settings in force, one a line: the option, its value,
// where it comes from ("default", "command line" or FILE:LINE and table).
// A password command is not shown, as it may hold a secret; without one, the
// line "password" says whether the keyring keeps one (never what it is). On a problem the
// result is empty and `error` says what is wrong.
std::string SettingsReport(const std::vector<std::string>& arguments, std::string& error);

// The key under which the password of the mailbox `line` names is kept in
// the keyring: its server and user (in UTF-8) and its account's name.
TSecretKey PasswordKeyOf(const TCommandLine& line);
