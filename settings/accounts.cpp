/*
 * Lays an account's table from the settings file beneath the command line, and reports the
 * settings in force. ResolveAccount is the core: it turns each file setting into arguments
 * (ArgumentsOf), parses each one alone so that a wrong value is reported at its file line, then
 * parses the file's arguments followed by the command line. The parser keeps the last value of an
 * option, so the command line wins. ResolveCommandLine, AccountsToCheck and SettingsReport each
 * parse the command line first, resolve the named accounts, and turn any Exception into a caError
 * line or the `error` text. PrepareState makes an account's state folder only when a check or
 * watch uses the account's default state path.
 */
#include "settings/accounts.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "check/safe_text.h"
#include "platform/locale/code_page.h"
#include "platform/rtl/exception.h"
#include "settings/settings_file.h"

namespace {

// An account's command line, and the settings of the file that went into it.
struct TResolved {
  TCommandLine Line;
  // The file that was read, shown by SettingsReport as the source of its values.
  std::string ConfigPath;
  // The settings that went into the line, in the file's order; for the window, only the options it
  // takes.
  std::vector<TFileSetting> Settings;
};

// The file of --config when given, else the default settings path.
std::string ConfigPath(const TCommandLine& first) {
  return first.HaveConfigFile ? first.ConfigFile : DefaultSettingsPath();
}

// A place in the file as "FILE:LINE", e.g. Where("accounts.toml", 7) gives "accounts.toml:7".
std::string Where(const std::string& path, int line) {
  return path + ":" + std::to_string(line);
}

// The arguments a setting stands for; none for a flag or `new` set to false.
std::vector<std::string> ArgumentsOf(const TFileSetting& setting, const std::string& account) {
  // `new = true` for account "work" gives {"--new", DefaultStatePath("work")}; `new = false` gives
  // no arguments, so the option stays unset.
  if (setting.Option == "--new" && setting.IsBoolean)
    return setting.Text == "true" ? std::vector<std::string>{"--new", DefaultStatePath(account)}
                                  : std::vector<std::string>{};
  // The option takes text, so a boolean `pipelining` becomes "auto" or "off".
  if (setting.Option == "--pipelining" && setting.IsBoolean)
    return {"--pipelining", setting.Text == "true" ? "auto" : "off"};
  // Any other boolean: true gives the bare flag, false nothing.
  if (setting.IsBoolean)
    return setting.Text == "true" ? std::vector<std::string>{setting.Option} : std::vector<std::string>{};
  // A text setting becomes the option and its value, two arguments.
  return {setting.Option, setting.Text};
}

// The file's settings of `name` go first and the command line after them:
// the parser keeps the last value of an option, so the command line wins.
TResolved ResolveAccount(const std::vector<std::string>& arguments, const TCommandLine& first,
                         const std::string& name, bool forWindow, bool needsMailbox) {
  TResolved resolved;
  resolved.ConfigPath = ConfigPath(first);
  const TSettingsFile file(resolved.ConfigPath);
  // The line of the account's table header, used in the "has no server" and "has no user"
  // messages.
  const int accountLine = file.AccountLine(name);
  std::vector<std::string> merged;
  for (const TFileSetting& setting : file.SettingsOf(name)) {
    // For the window, options it does not take are dropped unchecked: they can neither fail nor
    // appear in Settings.
    if (forWindow && !WindowTakesOption(setting.Option)) continue;
    const std::vector<std::string> own = ArgumentsOf(setting, name);
    // Each value is read alone as the command line reads it, so that a wrong
    // one is reported at its line.
    std::vector<std::string> probe = {"--check", "--server", "s", "--user", "u"};
    // The probe starts with --check and a dummy server and user, so that the check's own demands
    // are met and its check-only validations run: only the setting's value can fail.
    probe.insert(probe.end(), own.begin(), own.end());
    const TCommandLine alone = ParseCommandLine(probe);
    if (alone.Action == TCommandLine::caError)
      throw Exception(Where(file.Path(), setting.Line) + ": " + alone.Error + " (" + setting.Table + ")");
    merged.insert(merged.end(), own.begin(), own.end());
    resolved.Settings.push_back(setting);
  }
  // With `timeout = 60` in the file and --timeout 10 given, the merged list holds "--timeout 60"
  // before "--timeout 10", and the parser keeps 10.
  merged.insert(merged.end(), arguments.begin(), arguments.end());
  resolved.Line = ParseCommandLine(merged);
  TCommandLine& line = resolved.Line;
  // A failed merged parse is handed back as is, for the caller to report; the defaults and checks
  // below are skipped.
  if (line.Action == TCommandLine::caError) return resolved;
  // A bare --new, from the file or the command line, means the account's own state file.
  if (line.HaveNewFile && line.NewFile.empty()) line.NewFile = DefaultStatePath(name);
  // The file's exec brings its arguments, unless the command line names a
  // program of its own.
  for (const TFileSetting& setting : resolved.Settings)
    if (setting.Option == "--exec" && first.Given.count("--exec") == 0) line.Exec = setting.Items;
  // The watcher always keeps what it announced: in the account's own state
  // file unless `new` names another.
  if (line.Action == TCommandLine::caWatch && line.NewFile.empty()) {
    line.NewFile = DefaultStatePath(name);
    // Set as well, so that PrepareState makes the state folder.
    line.HaveNewFile = true;
  }
  // For example "accounts.toml:12: [account.work]".
  const std::string table = Where(file.Path(), accountLine) + ": [account." + name + "]";
  // Only SettingsReport passes needsMailbox false, so that an account without a server or user can
  // still be printed.
  if (needsMailbox && !line.HaveServer) throw Exception(table + " has no server");
  // The window is not asked for a user here; only a check, a watch and a sign-in need one.
  if (needsMailbox &&
      (line.Action == TCommandLine::caCheck || line.Action == TCommandLine::caWatch ||
       line.Action == TCommandLine::caSignIn) &&
      !line.HaveUser)
    throw Exception(table + " has no user");
  return resolved;
}

// A caError line that carries only the message; every other field keeps its default.
TCommandLine Failed(const std::string& error) {
  TCommandLine line;
  line.Action = TCommandLine::caError;
  line.Error = error;
  return line;
}

// The account's own state folder is made on first use, open to nobody else.
void PrepareState(const TCommandLine& line, const std::string& account) {
  // A --new FILE outside the account's default path gets no folder made here.
  if ((line.Action == TCommandLine::caCheck || line.Action == TCommandLine::caWatch) && line.HaveNewFile &&
      line.NewFile == DefaultStatePath(account))
    MakeStateFolder(line.NewFile);
}

// The sign-in's options, left out of the report when they are defaults and the account does not
// sign in with OAuth.
const std::string kSignInKeys[] = {"--oauth-provider", "--client-id", "--client-secret", "--tenant",
                                   "--oauth-cafile"};

// What an option is when neither the command line nor the file sets it.
const std::pair<const char*, const char*> kDefaults[] = {
    {"--server", "(none)"},
    {"--user", "(none)"},
    {"--auth", "auto"},
    {"--password-command", "(none: the password is read or typed)"},
    {"--proxy", "(none)"},
    {"--tls", "auto"},
    {"--cafile", "(the system's trust store)"},
    {"--pin", "(none)"},
    {"--timeout", "30 to connect, 120 for a reply"},
    {"--pipelining", "auto"},
    {"--new", "(off: every message is scanned)"},
    {"--notify", "false"},
    {"--oauth-provider", "(none)"},
    {"--client-id", "(none)"},
    {"--client-secret", "(none)"},
    {"--tenant", "common"},
    {"--oauth-cafile", "(the system's trust store)"},
};

// --store-password and --forget-password with --account: the server and user
// of the account's table, unless the command line gives them.
TCommandLine ResolveKeyringAccount(TCommandLine line) {
  // The file of --config, or the default one.
  const TSettingsFile file(ConfigPath(line));
  const int accountLine = file.AccountLine(line.Account);
  for (const TFileSetting& setting : file.SettingsOf(line.Account)) {
    // Given holds only what the command line gave, so a server or user given there is kept and the
    // file's is ignored.
    if (setting.Option == "--server" && line.Given.count("--server") == 0) {
      // Converted as the command line's --server and --user are, so that both sources end in the
      // same code page.
      line.Server = Utf8ToAnsi(setting.Text);
      line.HaveServer = true;
    } else if (setting.Option == "--user" && line.Given.count("--user") == 0) {
      line.User = Utf8ToAnsi(setting.Text);
      line.HaveUser = true;
    }
  }
  const std::string table = Where(file.Path(), accountLine) + ": [account." + line.Account + "]";
  if (!line.HaveServer) throw Exception(table + " has no server");
  if (!line.HaveUser) throw Exception(table + " has no user");
  return line;
}

// The line "password" of --print-config for a mailbox without a password
// command: whether the keyring keeps its password. Gives whether it does.
template <typename TAdd>
bool AddPasswordSource(const TCommandLine& line, const TAdd& add) {
  const std::string fallback = "read from standard input or typed";
  // Without a server and a user there is no key to look up in the keyring.
  if (!line.HaveServer || !line.HaveUser) {
    add("password", "(" + fallback + ")", "default");
    return false;
  }
  try {
    // Only the key is asked for; the password itself is never read here.
    if (OpenSecretStore()->Has(PasswordKeyOf(line))) {
      add("password", "(kept in the keyring; not shown)", "keyring");
      return true;
    }
    add("password", "(none kept in the keyring: " + fallback + ")", "default");
  } catch (const ENoSecretService&) {
    add("password", "(no desktop keyring: " + fallback + ")", "default");
  } catch (const Exception& e) {
    add("password", "(the keyring cannot be read: " + e.Message() + ")", "default");
  }
  return false;
}

}  // namespace

TSecretKey PasswordKeyOf(const TCommandLine& line) {
  // The account name is part of the key, and empty without --account, so the same server and user
  // saved with and without --account give two different keys.
  return {"password", AnsiToUtf8(line.Server), AnsiToUtf8(line.User), line.HaveAccount ? line.Account : ""};
}

TCommandLine ResolveCommandLine(const std::vector<std::string>& arguments) {
  // Parsed alone first, to learn the action and the account before the file is read.
  const TCommandLine first = ParseCommandLine(arguments);
  // A keyring action with --account only needs the server and user of the account's table.
  if ((first.Action == TCommandLine::caStorePassword || first.Action == TCommandLine::caForgetPassword) &&
      first.HaveAccount) {
    try {
      return ResolveKeyringAccount(first);
    } catch (const Exception& e) {
      return Failed(e.Message());
    }
  }
  // Help, version, --print-config, --serverinfo and errors take nothing from the file here.
  if (first.Action != TCommandLine::caWindow && first.Action != TCommandLine::caCheck &&
      first.Action != TCommandLine::caWatch && first.Action != TCommandLine::caSignIn)
    return first;
  // `first` is parsed from the command line alone, so a client secret seen here was typed there;
  // the file's client-secret reaches only the merged parse.
  if (first.HaveClientSecret)
    return Failed("a client secret is never given on the command line; put client-secret in the account");
  if (first.AllAccounts && first.HaveAccount) return Failed("--accounts does not go with --account");
  // Without --account the file is not read.
  if (!first.HaveAccount) return first;
  try {
    // The window uses only the settings it takes.
    const bool forWindow = first.Action == TCommandLine::caWindow;
    TResolved resolved = ResolveAccount(arguments, first, first.Account, forWindow, true);
    PrepareState(resolved.Line, first.Account);
    return resolved.Line;
  } catch (const Exception& e) {
    return Failed(e.Message());
  }
}

// Checks every account before returning any name, so that no account is checked when one is wrong.
std::vector<std::string> AccountsToCheck(const std::vector<std::string>& arguments, std::string& error) {
  const TCommandLine first = ParseCommandLine(arguments);
  if (first.Action == TCommandLine::caError) {
    error = first.Error;
    return {};
  }
  // These would apply to every account alike.
  for (const char* option : {"--account", "--server", "--user"}) {
    if (first.Given.count(option) != 0) {
      error = std::string(option) + " does not go with --accounts: each account names its own";
      return {};
    }
  }
  // A bare --new leaves NewFile empty and is allowed: each account then uses its own state file.
  if (first.HaveNewFile && !first.NewFile.empty()) {
    error =
        "--new FILE does not go with --accounts: each account keeps its own state (--new alone, or "
        "new = true in the settings file)";
    return {};
  }
  try {
    const TSettingsFile file(ConfigPath(first));
    const std::vector<std::string> names = file.AccountNames();
    if (names.empty()) throw Exception(file.Path() + ": no [account.NAME] table to check");
    for (const std::string& name : names) {
      // The first account that fails throws and empties the result; state folders of the accounts
      // before it are made already.
      const TResolved resolved = ResolveAccount(arguments, first, name, false, true);
      const std::string table = Where(file.Path(), file.AccountLine(name)) + ": [account." + name + "]";
      if (resolved.Line.Action == TCommandLine::caError) throw Exception(table + ": " + resolved.Line.Error);
      // The check of several accounts has nobody to ask for a proxy password.
      if (resolved.Line.Proxy.HaveUser)
        throw Exception(table +
                        ": a proxy with a user name needs its password typed, which --accounts cannot do");
      PrepareState(resolved.Line, name);
    }
    return names;
  } catch (const Exception& e) {
    error = e.Message();
    return {};
  }
}

std::string SettingsReport(const std::vector<std::string>& arguments, std::string& error) {
  const TCommandLine first = ParseCommandLine(arguments);
  if (first.Action == TCommandLine::caError) {
    error = first.Error;
    return "";
  }
  // Every action except --check and --watch counts as the window, for the "the window does not use
  // it" note.
  const bool forWindow = first.Given.count("--check") == 0 && first.Given.count("--watch") == 0;
  TResolved resolved;
  try {
    // Without --account, `resolved` stays empty: every value comes from the command line or from
    // kDefaults.
    if (first.HaveAccount) {
      // Every setting is shown, also those the window leaves aside.
      resolved = ResolveAccount(arguments, first, first.Account, false, false);
      if (resolved.Line.Action == TCommandLine::caError) throw Exception(resolved.Line.Error);
    }
  } catch (const Exception& e) {
    error = e.Message();
    return "";
  }
  // Values are passed through TerminalSafeUtf8 only when standard output is a terminal.
  const bool toTerminal = isatty(STDOUT_FILENO) == 1;
  std::string text;
  const auto add = [&text, toTerminal](const std::string& key, const std::string& value,
                                       const std::string& source) {
    std::string head = key;
    // The key is padded to at least 19 columns, with at least two blanks after it: "server" (6)
    // fills to 19, an 18-character key to 20.
    head.resize(std::max<size_t>(head.size() + 2, 19), ' ');
    text += head + (toTerminal ? TerminalSafeUtf8(value) : value) + "  (" + source + ")\n";
  };
  add("settings file", first.HaveAccount ? resolved.ConfigPath : "(not read: no --account)",
      first.HaveConfigFile ? "command line" : "default");
  if (first.HaveAccount) add("account", first.Account, "command line");
  // Takes the account's resolved auth when there is an account, else the command line's.
  const bool signsIn = (first.HaveAccount ? resolved.Line.Auth : first.Auth) == atOAuth;
  for (const auto& entry : kDefaults) {
    const auto& option = entry.first;
    const auto& fallback = entry.second;
    // The key drops the leading dashes: "--server" becomes "server".
    const std::string key = std::string(option).substr(2);
    std::string value = fallback;
    std::string source = "default";
    const auto given = first.Given.find(option);
    // Searched from the end: the file's last setting of the option counts, as it does in the
    // parse.
    const auto fromFile = std::find_if(resolved.Settings.rbegin(), resolved.Settings.rend(),
                                       [&option](const TFileSetting& s) { return s.Option == option; });
    if (given != first.Given.end()) {
      // Given holds "" for a flag, which is shown as "true".
      value = given->second.empty() && !OptionTakesValue(option) ? "true" : given->second;
      source = "command line";
    } else if (fromFile != resolved.Settings.rend()) {
      const std::vector<std::string> own = ArgumentsOf(*fromFile, first.Account);
      // Where the setting stands for an option and a value, the value as passed is shown:
      // `pipelining = true` shows "auto", `new = true` the state path; `notify = true` shows its
      // text "true".
      value = own.size() == 2 ? own[1] : fromFile->Text;
      // `new = false` gives no arguments and shows the fallback "(off: ...)".
      if (own.empty() && std::string(option) == "--new") value = fallback;
      source = Where(resolved.ConfigPath, fromFile->Line) + ", " + fromFile->Table;
    }
    if (std::string(option) == "--new" && first.Given.count("--no-new") != 0) {
      value = fallback;
      source = "command line: --no-new";
    }
    // A bare --new given on the command line has the empty value, which means the account's state
    // file.
    if (std::string(option) == "--new" && value.empty() && first.HaveAccount)
      value = DefaultStatePath(first.Account);
    // Secrets are never printed once set; the defaults hold none.
    if ((std::string(option) == "--password-command" || std::string(option) == "--client-secret") &&
        source != "default")
      value = "(set; not shown)";
    // The sign-in's keys are shown where they apply: an account that signs
    // in with OAuth, or one that sets them.
    const bool signInKey = std::find(std::begin(kSignInKeys), std::end(kSignInKeys), std::string(option)) !=
                           std::end(kSignInKeys);
    // A sign-in key that no source sets is printed only for an account that signs in with OAuth.
    if (signInKey && source == "default" && !signsIn) continue;
    if (forWindow && !WindowTakesOption(option)) source += "; the window does not use it";
    add(key, value, source);
    // The password line follows only when no password command is set anywhere.
    if (std::string(option) == "--password-command" && source == "default") {
      const TCommandLine& line = first.HaveAccount ? resolved.Line : first;
      const bool kept = AddPasswordSource(line, add);
      // Printed when no password is kept for the account, since a check of several accounts cannot
      // ask for one.
      if (!kept && first.HaveAccount)
        text +=
            "note: the timer's check (--check --accounts) of this account has no password: keep one with "
            "tallyfen --store-password --account " +
            (toTerminal ? TerminalSafeUtf8(first.Account) : first.Account) + ", or set password-command\n";
    }
  }
  return text;
}
