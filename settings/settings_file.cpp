/*
 * Reads the per-user TOML accounts file into per-account option lists for the command line to
 * merge. ReadCheckedFile opens the file once and checks its type, owner and mode on that
 * descriptor before reading it. The constructor parses the text with toml++ and hands [defaults]
 * and each [account.NAME] table to TReader::ReadTable, which turns every key into a TFileSetting
 * named after its long option. SettingsOf then merges the defaults under an account's own
 * settings. The free functions build the XDG paths for settings, unique ids and tokens, make their
 * folders, and expand a leading "~/".
 */
#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/exception.h"

namespace {

// What a key of an account table may hold.
enum TValueKind { vkText, vkWholeNumber, vkFlag, vkTextOrFlag, vkProgram };

struct TKey {
  const char* Name;
  TValueKind Kind;
};

// The long options an account may set. `new` and `pipelining` also take
// true or false; a file name in `new` or `cafile` may start with "~/".
const TKey kKeys[] = {
    {"server", vkText},
    {"user", vkText},
    {"auth", vkText},
    {"password-command", vkText},
    {"proxy", vkText},
    {"tls", vkText},
    {"cafile", vkText},
    {"pin", vkText},
    {"timeout", vkWholeNumber},
    {"pipelining", vkTextOrFlag},
    {"new", vkTextOrFlag},
    {"notify", vkFlag},
    // The watcher's: how often to ask, how often to renew IDLE, and a program
    // with its arguments (an array, never a shell command line).
    {"interval", vkWholeNumber},
    {"idle-renew", vkWholeNumber},
    {"exec", vkProgram},
    // Signing in with OAuth 2.
    {"oauth-provider", vkText},
    {"client-id", vkText},
    {"client-secret", vkText},
    {"tenant", vkText},
    {"oauth-cafile", vkText},
};

int LineOf(const toml::source_region& region) {
  return static_cast<int>(region.begin.line);
}

// An account name becomes a file name (NAME.uids) and a systemd instance
// name: letters, digits, '.', '_' and '-', not starting with '.'.
bool IsAccountName(const std::string& name) {
  // The name is checked before it is used in any path, so a name such as "../x" or ".hidden" is
  // refused here rather than escaping or hiding inside the state folder.
  return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

class TReader {
 public:
  explicit TReader(const std::string& path) : FPath(path) {}

  // Every error names the file and the line of the key at fault, e.g.
  // "/home/u/.config/tallyfen/accounts.toml:7: unknown key 'sever' in [account.work]".
  [[noreturn]] void Fail(int line, const std::string& what) const {
    throw Exception(FPath + ":" + std::to_string(line) + ": " + what);
  }

  std::vector<TFileSetting> ReadTable(const toml::table& table, const std::string& tableName) const {
    std::vector<TFileSetting> settings;
    for (const auto& [key, node] : table) {
      const std::string name(key.str());
      const int line = LineOf(key.source());
      // Checked before the lookup in kKeys, so a password gets this explanation rather than the
      // plain unknown-key message.
      if (name == "password") {
        Fail(line,
             "a password is never kept in the settings file; give password-command a command that "
             "prints it (for example password-command = \"pass show mail/bugs\")");
      }
      const TKey* known =
          std::find_if(std::begin(kKeys), std::end(kKeys), [&name](const TKey& k) { return name == k.Name; });
      if (known == std::end(kKeys)) Fail(line, "unknown key '" + name + "' in " + tableName);
      TFileSetting setting;
      // The key becomes the long option it stands for, e.g. "interval" gives "--interval", which
      // is what SettingsOf compares when one table overrides another.
      setting.Option = "--" + name;
      setting.Line = line;
      setting.Table = tableName;
      const std::string where = name + " in " + tableName;
      // Each value must match its key's kind: vkProgram takes a non-empty array of strings, vkFlag
      // only a boolean, vkWholeNumber only an integer, vkText only a string, and vkTextOrFlag a
      // boolean or a string; anything else falls through to the final Fail.
      if (known->Kind == vkProgram) {
        const toml::array* items = node.as_array();
        if (!items || items->empty())
          Fail(line, where + " must be an array of texts: [\"/path/to/program\", ...]");
        for (const toml::node& item : *items) {
          if (!item.is_string())
            Fail(line, where + " must be an array of texts: [\"/path/to/program\", ...]");
          setting.Items.push_back(item.as_string()->get());
        }
        // Only the program, the first item, gets "~/" expanded; its arguments are kept exactly as
        // written.
        setting.Items.front() = ExpandHome(setting.Items.front());
        setting.Text = setting.Items.front();
      } else if (node.is_boolean() && (known->Kind == vkFlag || known->Kind == vkTextOrFlag)) {
        setting.Text = node.as_boolean()->get() ? "true" : "false";
        setting.IsBoolean = true;
      } else if (node.is_string() && known->Kind != vkFlag && known->Kind != vkWholeNumber) {
        setting.Text = node.as_string()->get();
        if (name == "new" || name == "cafile" || name == "oauth-cafile")
          setting.Text = ExpandHome(setting.Text);
      } else if (node.is_integer() && known->Kind == vkWholeNumber) {
        // An integer is kept as decimal text, e.g. timeout = 30 gives Text "30"; no range is
        // checked here.
        setting.Text = std::to_string(node.as_integer()->get());
      } else {
        const char* expected = known->Kind == vkText          ? "text in quotes"
                               : known->Kind == vkWholeNumber ? "a whole number"
                               : known->Kind == vkFlag        ? "true or false"
                                                              : "true, false or text in quotes";
        Fail(line, where + " must be " + expected);
      }
      settings.push_back(std::move(setting));
    }
    return settings;
  }

 private:
  const std::string& FPath;
};

// Reads the file from an open descriptor, so that what was checked is what
// is read.
std::string ReadCheckedFile(const std::string& path) {
  // fstat and read both use this one descriptor, so the owner and mode checks apply to exactly the
  // file whose text is returned.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception(path + ": cannot read the settings file: " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw Exception(path + ": not a settings file");
  }
  // It names commands that are run (password-command): whoever may change it
  // may run commands as this user.
  if (info.st_uid != ::getuid()) {
    ::close(fd);
    throw Exception(path + ": the settings file belongs to another user (uid " + std::to_string(info.st_uid) +
                    "); it names commands that are run, so it must be yours");
  }
  // Writable by group or others is refused; the mode is shown in octal, e.g. a file with mode 0664
  // is reported as "(mode 0664)".
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw Exception(path + ": others may change the settings file (mode " + mode +
                    "); it names commands that are run, so make it writable by you alone: chmod go-w " +
                    path);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried instead of failing the whole file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw Exception(path + ": cannot read the settings file: " + std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// $NAME when it is an absolute path (as the XDG rules want), else $HOME and
// `fallback` below it.
std::string XdgFolder(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A relative $NAME is ignored as well as an unset one. With no HOME either, the result is "/"
  // plus the fallback, e.g. "/.config".
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/" + fallback;
}

}  // namespace

TSettingsFile::TSettingsFile(std::string path) : FPath(std::move(path)) {
  const std::string text = ReadCheckedFile(FPath);
  const TReader reader(FPath);
  toml::table root;
  try {
    root = toml::parse(text, FPath);
  } catch (const toml::parse_error& e) {
    // A syntax error is reported through the same "FILE:LINE: what" form as every other error in
    // the file.
    reader.Fail(LineOf(e.source()), std::string(e.description()));
  }
  for (const auto& [key, node] : root) {
    const std::string name(key.str());
    const int line = LineOf(key.source());
    // A `defaults` or `account` key that is not a table falls through to the unknown-key error.
    if (name == "defaults" && node.is_table()) {
      FDefaults = reader.ReadTable(*node.as_table(), "[defaults]");
    } else if (name == "account" && node.is_table()) {
      for (const auto& [accountKey, account] : *node.as_table()) {
        const std::string accountName(accountKey.str());
        const int accountLine = LineOf(accountKey.source());
        if (!IsAccountName(accountName)) {
          reader.Fail(accountLine, "the account name '" + accountName +
                                       "' may hold only letters, digits, '.', '_' and '-'");
        }
        if (!account.is_table()) reader.Fail(accountLine, "account." + accountName + " must be a table");
        const std::string table = "[account." + accountName + "]";
        FAccounts.push_back({accountName, accountLine, reader.ReadTable(*account.as_table(), table)});
      }
    } else {
      reader.Fail(line,
                  "unknown key '" + name + "': the file holds a [defaults] table and [account.NAME] tables");
    }
  }
  // Sorting by the line of each [account.NAME] gives AccountNames the order the file gives,
  // whatever order the table iterates in; stable_sort keeps ties as they were.
  std::stable_sort(FAccounts.begin(), FAccounts.end(),
                   [](const TAccount& a, const TAccount& b) { return a.Line < b.Line; });
}

std::vector<std::string> TSettingsFile::AccountNames() const {
  std::vector<std::string> names;
  for (const TAccount& account : FAccounts) names.push_back(account.Name);
  return names;
}

bool TSettingsFile::HasAccount(const std::string& name) const {
  return std::any_of(FAccounts.begin(), FAccounts.end(),
                     [&name](const TAccount& a) { return a.Name == name; });
}

int TSettingsFile::AccountLine(const std::string& name) const {
  for (const TAccount& account : FAccounts)
    if (account.Name == name) return account.Line;
  std::string known;
  // Joins the known names for the message, e.g. "the file has: home, work".
  for (const TAccount& account : FAccounts) known += (known.empty() ? "" : ", ") + account.Name;
  throw Exception(
      FPath + ": no account '" + name + "' (" +
      (known.empty() ? std::string("the file has no [account.NAME] table") : "the file has: " + known) + ")");
}

std::vector<TFileSetting> TSettingsFile::SettingsOf(const std::string& name) const {
  // Called only for its Exception on an unknown name, which makes the dereference of find_if below
  // valid.
  AccountLine(name);
  const TAccount& account = *std::find_if(FAccounts.begin(), FAccounts.end(),
                                          [&name](const TAccount& a) { return a.Name == name; });
  std::vector<TFileSetting> settings;
  // Defaults come first, minus those the account gives itself. E.g. defaults {server, timeout} and
  // account {timeout, user} give server from [defaults], then timeout and user from the account.
  for (const TFileSetting& inherited : FDefaults) {
    const bool overridden =
        std::any_of(account.Settings.begin(), account.Settings.end(),
                    [&inherited](const TFileSetting& own) { return own.Option == inherited.Option; });
    if (!overridden) settings.push_back(inherited);
  }
  settings.insert(settings.end(), account.Settings.begin(), account.Settings.end());
  return settings;
}

std::string DefaultSettingsPath() {
  return XdgFolder("XDG_CONFIG_HOME", ".config") + "/tallyfen/accounts.toml";
}

std::string DefaultStatePath(const std::string& account) {
  return XdgFolder("XDG_STATE_HOME", ".local/state") + "/tallyfen/" + account + ".uids";
}

std::string DefaultTokenPath(const std::string& account) {
  return XdgFolder("XDG_STATE_HOME", ".local/state") + "/tallyfen/" + account + ".token";
}

void MakeStateFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = path.substr(0, slash);
  // Walks each prefix of the folder in turn. For "/home/u/.local/state/tallyfen/a.uids" it makes
  // "/home", "/home/u", … up to "/home/u/.local/state/tallyfen", and a folder that already exists
  // is not an error. A relative "state/a.uids" makes just "state".
  for (size_t next = folder.find('/', 1);; next = folder.find('/', next + 1)) {
    const std::string part = folder.substr(0, next);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw Exception("Cannot make the state folder " + part + ": " + std::strerror(errno));
    if (next == std::string::npos) break;
  }
}

std::string ExpandHome(const std::string& path) {
  const char* home = std::getenv("HOME");
  // Only "~/" is expanded; "~", "~user/x" and any path when HOME is unset come back unchanged.
  // substr(1) keeps the slash, so "~/m/uids" with HOME=/home/u gives "/home/u/m/uids".
  if (path.compare(0, 2, "~/") != 0 || home == nullptr) return path;
  return home + path.substr(1);
}
