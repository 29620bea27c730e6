// The systemd user units: systemd accepts them, and the service's command
// line is one the program takes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"
#include "tests/support/tallyfen_program.h"

namespace {

// Reads a file under TALLYFEN_SOURCE_DIR whole and unchanged. If the variable is missing, or the
// file cannot be opened, it records a failure but still returns, so the caller carries on with
// whatever text was read.
std::string SourceFile(const std::string& name) {
  const char* source = std::getenv("TALLYFEN_SOURCE_DIR");
  EXPECT_NE(nullptr, source) << "TALLYFEN_SOURCE_DIR is not set";
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The units as installed, with the program of this build, in a folder of
// their own; systemd-analyze gets a runtime folder and finds the manual page
// the units name.
class InstalledUnits {
 public:
  // Each service template gets the built program's path in place of its placeholder before it is
  // written. The timer is copied as it is. The man/man1 layout is the one a MANPATH lookup
  // expects.
  InstalledUnits() {
    char name[] = "/tmp/tallyfen_units_XXXXXX";
    FFolder = mkdtemp(name);
    for (const char* unit : {"tallyfen-check@.service", "tallyfen-watch@.service"}) {
      std::string service = SourceFile(std::string("packaging/") + unit + ".in");
      const std::string placeholder = "@TALLYFEN_PROGRAM@";
      // Only the first placeholder in each template is replaced.
      service.replace(service.find(placeholder), placeholder.size(), TallyfenPath());
      WriteWholeFile(FFolder + "/" + unit, service, 0644);
    }
    WriteWholeFile(FFolder + "/tallyfen-check@.timer", SourceFile("packaging/tallyfen-check@.timer"), 0644);
    // The runtime folder is made readable only by its owner.
    mkdir((FFolder + "/run").c_str(), 0700);
    mkdir((FFolder + "/man").c_str(), 0755);
    mkdir((FFolder + "/man/man1").c_str(), 0755);
    WriteWholeFile(FFolder + "/man/man1/tallyfen.1", SourceFile("docs/tallyfen.1"), 0644);
  }
  // Removes the whole folder, including the home and state folders that tests create inside it.
  ~InstalledUnits() { RunProcess({"/bin/rm", "-rf", FFolder}, ""); }
  const std::string& Folder() const { return FFolder; }
  // Reads the installed copy, whose program path has already been filled in. With no argument it
  // reads the check service.
  std::string Service(const std::string& unit = "tallyfen-check@.service") const {
    return SourceText(FFolder + "/" + unit);
  }

 private:
  // Unlike SourceFile, this takes a full path and records no failure when the file is missing.
  static std::string SourceText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string FFolder;
};

TEST(SystemdUnits, SystemdAcceptsTheServiceAndTheTimer) {
  InstalledUnits units;
  const std::string analyze = FindProgram("systemd-analyze");
  ASSERT_NE("", analyze) << "systemd-analyze is not installed (Debian package systemd)";
  EnvScope runtime("XDG_RUNTIME_DIR", (units.Folder() + "/run").c_str());
  EnvScope manuals("MANPATH", (units.Folder() + "/man").c_str());
  // Each path names the instance "work" of a template file in the folder, so systemd verifies the
  // units as they would run for one account.
  const ProcessResult result = RunProcess(
      {analyze, "--user", "verify", units.Folder() + "/tallyfen-check@work.service",
       units.Folder() + "/tallyfen-check@work.timer", units.Folder() + "/tallyfen-watch@work.service"},
      "");
  EXPECT_EQ(0, result.exitStatus);
  // A setting systemd ignores is only a warning there.
  EXPECT_EQ("", result.err);
}

// The service's settings, NAME=value, in order (a name may come twice).
std::vector<std::pair<std::string, std::string>> Settings(const std::string& unit) {
  // A line is skipped if it is empty, a comment, a section header, or has no '='. The value is
  // everything after the first '=', so "ExecStart=p --x=1" gives the name ExecStart and the value
  // "p --x=1". Sections are not tracked, so equal names from different sections all appear.
  std::vector<std::pair<std::string, std::string>> settings;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    settings.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return settings;
}

// Returns the first value for the name, or "" when the name is absent, so a missing setting looks
// the same as an empty one.
std::string Setting(const std::string& unit, const std::string& name) {
  for (const auto& [key, value] : Settings(unit))
    if (key == name) return value;
  return "";
}

// systemd-analyze's exposure (0 to 10, lower is safer) stays below 2: the
// sandbox keeps its limits.
class SystemdServiceTest : public ::testing::TestWithParam<const char*> {};

// With --offline=yes the unit file is judged as written, with no running manager. The command
// exits non-zero when the exposure is above the threshold, so a zero status is the real check. The
// text check makes sure a report was printed at all.
TEST_P(SystemdServiceTest, TheServicesExposureStaysLow) {
  InstalledUnits units;
  const std::string analyze = FindProgram("systemd-analyze");
  ASSERT_NE("", analyze) << "systemd-analyze is not installed (Debian package systemd)";
  EnvScope runtime("XDG_RUNTIME_DIR", (units.Folder() + "/run").c_str());
  // The threshold is in tenths of the level shown.
  const ProcessResult result = RunProcess(
      {analyze, "--user", "security", "--offline=yes", "--threshold=20", units.Folder() + "/" + GetParam()},
      "");
  EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
  EXPECT_NE(std::string::npos, result.out.find("Overall exposure level")) << result.out;
}

// The watcher is sandboxed as the check is: the same settings, and the
// same folder to write to.
TEST(SystemdUnits, TheWatcherKeepsTheChecksSandbox) {
  InstalledUnits units;
  // Keeps the sandbox settings in file order. Comparing the two vectors therefore needs the same
  // names, values, order and repeats in both units.
  const auto sandbox = [](const std::string& unit) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& setting : Settings(unit)) {
      const std::string& name = setting.first;
      if (name.rfind("Protect", 0) == 0 || name.rfind("Private", 0) == 0 || name.rfind("Restrict", 0) == 0 ||
          name.rfind("SystemCall", 0) == 0 || name == "ReadWritePaths" || name == "ExecStartPre" ||
          name == "NoNewPrivileges" || name == "CapabilityBoundingSet" || name == "MemoryDenyWriteExecute" ||
          name == "UMask" || name == "LockPersonality")
        kept.push_back(setting);
    }
    return kept;
  };
  EXPECT_EQ(sandbox(units.Service()), sandbox(units.Service("tallyfen-watch@.service")));
  const std::string watch = units.Service("tallyfen-watch@.service");
  // Type=notify makes systemd wait for the watcher to report that it is ready. WatchdogSec can be
  // any value, as long as it is set.
  EXPECT_EQ("notify", Setting(watch, "Type"));
  EXPECT_EQ("on-failure", Setting(watch, "Restart"));
  EXPECT_NE("", Setting(watch, "WatchdogSec"));
}

// systemd stops a run no sooner than the check ends by itself: its deadline,
// plus the password command's limit, the wait for the state file's lock (2
// minutes) and the notification.
TEST(SystemdUnits, TheCheckEndsByItsDeadlineBeforeSystemdStopsIt) {
  InstalledUnits units;
  const std::string service = units.Service();
  const std::string command = Setting(service, "ExecStart");
  const size_t deadline = command.find(" --deadline ");
  ASSERT_NE(std::string::npos, deadline) << "the default deadline is hours: " << command;
  // The number starts 12 characters after the match, the length of " --deadline ", and stol stops
  // at the next space: "--deadline 300 ..." gives 300.
  const long deadlineSeconds = std::stol(command.substr(deadline + 12));
  EXPECT_GT(deadlineSeconds, 0);
  const std::string timeout = Setting(service, "TimeoutStartSec");
  ASSERT_EQ("min", timeout.substr(timeout.size() - 3)) << timeout;
  // stol reads the leading number and ignores the "min" suffix, so "8min" gives 480 seconds.
  const long timeoutSeconds = 60 * std::stol(timeout);
  // The three terms are, in order, the password command's limit, the 2-minute lock wait, and the
  // notification. For example, a deadline of 300 needs a timeout of at least 480 seconds, that is
  // 8min.
  EXPECT_GE(timeoutSeconds, deadlineSeconds + 30 + 120 + 30) << "TimeoutStartSec=" << timeout;
}

// The folder the service may write to is the one the program keeps the
// account's state in, and the one made before it starts.
TEST(SystemdUnits, TheWritableFolderIsWhereTheProgramKeepsItsState) {
  InstalledUnits units;
  const std::string home = units.Folder() + "/home";
  mkdir(home.c_str(), 0700);
  const std::string service = units.Service();
  std::string writable = Setting(service, "ReadWritePaths");
  // A leading '-' tells systemd to skip a path that does not exist, so it is dropped before the
  // path is compared.
  if (writable.rfind('-', 0) == 0) writable.erase(0, 1);
  ASSERT_EQ("%h/", writable.substr(0, 3)) << writable;
  // substr(2) keeps the path from the slash after "%h" onward, so "%h/.local/state/tallyfen"
  // becomes the test home followed by "/.local/state/tallyfen".
  writable = home + writable.substr(2);
  WriteWholeFile(units.Folder() + "/accounts.toml", "[account.work]\nserver = \"s\"\nuser = \"u\"\n");
  EnvScope homeScope("HOME", home.c_str());
  // With XDG_STATE_HOME unset, the program must derive its state folder from HOME, just as the
  // unit derives its writable folder from %h.
  EnvScope stateScope("XDG_STATE_HOME", nullptr);
  const ProcessResult config = RunProcess({TallyfenPath(), "--print-config", "--check", "--account", "work",
                                           "--new", "--config", units.Folder() + "/accounts.toml"},
                                          "");
  // The setting's name is padded to a fixed width, and its origin follows the value in
  // parentheses.
  EXPECT_NE(std::string::npos, config.out.find("\nnew                " + writable + "/work.uids  ("))
      << config.out << config.err;
  // The folder is made by the command before the check, as systemd runs it
  // (its "$$" is a "$" to the shell).
  std::string prepare = Setting(service, "ExecStartPre");
  // The '+' prefix makes systemd run this command with full privileges, outside the service's
  // sandbox. Only the command after it is kept.
  ASSERT_EQ("+", prepare.substr(0, 1));
  prepare.erase(0, 1);
  // Each match removes one '$', turning a "$$" into the single "$" the shell sees.
  for (size_t at; (at = prepare.find("$$")) != std::string::npos;) prepare.erase(at, 1);
  const size_t quote = prepare.find('\'');
  ASSERT_NE(std::string::npos, quote) << prepare;
  // The shell command is the text between the first and the last single quote of the setting.
  const std::string shellCommand = prepare.substr(quote + 1, prepare.rfind('\'') - quote - 1);
  EXPECT_EQ(0, RunProcess({"/bin/sh", "-c", shellCommand}, "").exitStatus) << shellCommand;
  struct stat info {};
  ASSERT_EQ(0, stat(writable.c_str(), &info)) << writable;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The folder has to exist and be open to its owner only.
  EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST_P(SystemdServiceTest, TheServicesCommandLineIsOneTheProgramTakes) {
  InstalledUnits units;
  std::istringstream lines(units.Service(GetParam()));
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream split(line.substr(10));
    // Only the whole word "%i" is replaced, by the instance name systemd would substitute. The
    // words of every ExecStart= line are joined together.
    for (std::string word; split >> word;) words.push_back(word == "%i" ? "work" : word);
  }
  ASSERT_FALSE(words.empty()) << "no ExecStart= line";
  EXPECT_EQ(TallyfenPath(), words[0]);
  WriteWholeFile(units.Folder() + "/accounts.toml",
                 "[account.work]\nserver = \"pop3s://pop.example.com\"\nuser = \"bugs\"\n"
                 "password-command = \"pass show mail/bugs\"\nnew = true\n");
  EnvScope state("XDG_STATE_HOME", (units.Folder() + "/state").c_str());
  std::vector<std::string> argv = words;
  // --print-config goes right after the program path and --config at the end, so the unit's own
  // options stay as written.
  argv.insert(argv.begin() + 1, "--print-config");
  argv.insert(argv.end(), {"--config", units.Folder() + "/accounts.toml"});
  const ProcessResult result = RunProcess(argv, "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("\nserver             pop3s://pop.example.com  ("))
      << result.out;
  EXPECT_NE(std::string::npos,
            result.out.find("\nnew                " + units.Folder() + "/state/tallyfen/work.uids  ("))
      << result.out;
  // "(command line)" shows that notification comes from the unit's options, not from the
  // configuration file.
  EXPECT_NE(std::string::npos, result.out.find("\nnotify             true  (command line)\n")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Units, SystemdServiceTest,
                         ::testing::Values("tallyfen-check@.service", "tallyfen-watch@.service"),
                         [](const auto& info) {
                           // Test names may not contain the '@' or '.' of unit file names, so each
                           // parameter is named Watch or Check by whether it contains "watch".
                           return std::string(info.param).find("watch") != std::string::npos ? "Watch"
                                                                                             : "Check";
                         });

}  // namespace
