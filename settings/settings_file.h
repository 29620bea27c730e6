#pragma once

#include <string>
#include <vector>

// One setting of an account as the settings file gives it: the long option
// it stands for ("--server"), the option's value as text (a flag's is "true"
// or "false"), and where it was written.
struct TFileSetting {
  std::string Option;
  std::string Text;
  // "true" / "false" for `new` and for flags; a file name otherwise.
  bool IsBoolean = false;
  int Line = 0;
  // `exec`: the program and its arguments; Text is the program.
  std::vector<std::string> Items;
  // "[defaults]" or "[account.NAME]".
  std::string Table;
};

// The accounts file (TOML): an optional [defaults] table and one
// [account.NAME] table per account, keyed by the long options. Everything
// wrong with it raises Exception "FILE:LINE: what is wrong" (or "FILE: ..."
// where no line applies).
class TSettingsFile {
 public:
  // Reads and checks the file. It must belong to the user and be writable by
  // nobody else (it names commands that are run, as ssh requires of its own
  // files); a `password` key is refused, since no secret is kept there.
  explicit TSettingsFile(std::string path);

  const std::string& Path() const { return FPath; }
  // The accounts' names in the order the file gives them.
  std::vector<std::string> AccountNames() const;
  bool HasAccount(const std::string& name) const;
  // The line of [account.NAME]; raises Exception for an unknown account.
  int AccountLine(const std::string& name) const;
  // The account's settings: those of [defaults] that the account does not
  // give itself, then the account's own.
  std::vector<TFileSetting> SettingsOf(const std::string& name) const;

 private:
  struct TAccount {
    std::string Name;
    int Line = 0;
    std::vector<TFileSetting> Settings;
  };
  std::string FPath;
  std::vector<TFileSetting> FDefaults;
  std::vector<TAccount> FAccounts;
};

// $XDG_CONFIG_HOME/tallyfen/accounts.toml, by default
// ~/.config/tallyfen/accounts.toml.
std::string DefaultSettingsPath();
// Where `new = true` keeps an account's unique ids:
// $XDG_STATE_HOME/tallyfen/NAME.uids, by default ~/.local/state/tallyfen/.
std::string DefaultStatePath(const std::string& account);
// Where an account's OAuth tokens are kept when there is no Secret Service:
// $XDG_STATE_HOME/tallyfen/NAME.token.
std::string DefaultTokenPath(const std::string& account);
// Makes the folder that holds `path` (and the folders above it that are
// missing) with mode 0700; raises Exception when it cannot.
void MakeStateFolder(const std::string& path);
// `~/` at the start of a file name is the home folder, as a shell would read it.
std::string ExpandHome(const std::string& path);
