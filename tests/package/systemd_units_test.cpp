// The systemd user units: systemd accepts them, and the service's command
// line is one the program takes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"
#include "tests/support/tallyfen_program.h"

namespace {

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
  InstalledUnits() {
    char name[] = "/tmp/tallyfen_units_XXXXXX";
    FFolder = mkdtemp(name);
    std::string service = SourceFile("packaging/tallyfen-check@.service.in");
    const std::string placeholder = "@TALLYFEN_PROGRAM@";
    service.replace(service.find(placeholder), placeholder.size(), TallyfenPath());
    WriteWholeFile(FFolder + "/tallyfen-check@.service", service, 0644);
    WriteWholeFile(FFolder + "/tallyfen-check@.timer", SourceFile("packaging/tallyfen-check@.timer"), 0644);
    mkdir((FFolder + "/run").c_str(), 0700);
    mkdir((FFolder + "/man").c_str(), 0755);
    mkdir((FFolder + "/man/man1").c_str(), 0755);
    WriteWholeFile(FFolder + "/man/man1/tallyfen.1", SourceFile("docs/tallyfen.1"), 0644);
  }
  ~InstalledUnits() { RunProcess({"/bin/rm", "-rf", FFolder}, ""); }
  const std::string& Folder() const { return FFolder; }
  std::string Service() const { return SourceText(FFolder + "/tallyfen-check@.service"); }

 private:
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
  const ProcessResult result =
      RunProcess({analyze, "--user", "verify", units.Folder() + "/tallyfen-check@work.service",
                  units.Folder() + "/tallyfen-check@work.timer"},
                 "");
  EXPECT_EQ(0, result.exitStatus);
  // A setting systemd ignores is only a warning there.
  EXPECT_EQ("", result.err);
}

TEST(SystemdUnits, TheServicesCommandLineIsOneTheProgramTakes) {
  InstalledUnits units;
  std::istringstream lines(units.Service());
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream split(line.substr(10));
    for (std::string word; split >> word;) words.push_back(word == "%i" ? "work" : word);
  }
  ASSERT_FALSE(words.empty()) << "no ExecStart= line";
  EXPECT_EQ(TallyfenPath(), words[0]);
  WriteWholeFile(units.Folder() + "/accounts.toml",
                 "[account.work]\nserver = \"pop3s://pop.example.com\"\nuser = \"bugs\"\n"
                 "password-command = \"pass show mail/bugs\"\n");
  EnvScope state("XDG_STATE_HOME", (units.Folder() + "/state").c_str());
  std::vector<std::string> argv = words;
  argv.insert(argv.begin() + 1, "--print-config");
  argv.insert(argv.end(), {"--config", units.Folder() + "/accounts.toml"});
  const ProcessResult result = RunProcess(argv, "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("\nserver             pop3s://pop.example.com  ("))
      << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\nnew                " + units.Folder() +
                                               "/state/tallyfen/work.uids  (command line)\n"))
      << result.out;
  EXPECT_NE(std::string::npos, result.out.find("\nnotify             true  (command line)\n")) << result.out;
}

}  // namespace
