#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/support/tallyfen_program.h"

namespace {

std::string ManPagePath() {
  const char* source = std::getenv("TALLYFEN_SOURCE_DIR");
  EXPECT_NE(nullptr, source) << "TALLYFEN_SOURCE_DIR is not set";
  return std::string(source != nullptr ? source : ".") + "/docs/tallyfen.1";
}

std::string Groff() {
  const std::string groff = FindProgram("groff");
  EXPECT_NE("", groff) << "groff is not installed (Debian package groff-base)";
  return groff;
}

// What the program prints for `args`; a failure to run it fails the test.
std::string ProgramOutput(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TallyfenPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = RunProcess(argv, "");
  EXPECT_EQ(0, result.exitStatus) << result.err;
  return result.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The long options that `tallyfen --help` lists: each opens a line of its
// group, as "  --user USER" or "  -h, --help".
std::vector<std::string> HelpOptions() {
  std::vector<std::string> names;
  for (const std::string& line : Lines(ProgramOutput({"--help"}))) {
    if (line.compare(0, 3, "  -") != 0) continue;
    const size_t start = line.find("--");
    if (start != std::string::npos) names.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return names;
}

// The long options that have an entry under OPTIONS in the page as a
// terminal shows it: each entry's tag starts in column 8, as
// "       --new FILE" or "       -h, --help".
std::vector<std::string> ManPageOptions() {
  const ProcessResult rendered = RunProcess({Groff(), "-man", "-Tutf8", "-P-cbou", ManPagePath()}, "");
  EXPECT_EQ(0, rendered.exitStatus) << rendered.err;
  std::vector<std::string> names;
  bool inside = false;
  for (const std::string& line : Lines(rendered.out)) {
    // Section headings start in the first column.
    if (!line.empty() && line[0] != ' ') inside = line == "OPTIONS";
    if (!inside || line.compare(0, 8, "       -") != 0) continue;
    size_t start = 7;
    if (line.compare(start, 4, "-h, ") == 0) start += 4;
    if (line.compare(start, 2, "--") == 0) names.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ManPage, GroffRendersItWithoutAWarning) {
  const ProcessResult result = RunProcess({Groff(), "-ww", "-man", "-z", ManPagePath()}, "");
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("", result.err);
}

TEST(ManPage, ListsExactlyTheOptionsOfTheHelp) {
  const std::vector<std::string> help = HelpOptions(), page = ManPageOptions();
  // Both lists must have been read, or the loops below prove nothing.
  ASSERT_GE(help.size(), 6u);
  ASSERT_GE(page.size(), 6u) << "the page has no OPTIONS section, or no entries in it";
  for (const std::string& option : help) {
    EXPECT_TRUE(Contains(page, option))
        << option << " is in `tallyfen --help` but has no entry under OPTIONS in docs/tallyfen.1";
  }
  for (const std::string& option : page) {
    EXPECT_TRUE(Contains(help, option))
        << option << " has an entry under OPTIONS in docs/tallyfen.1 but is not in `tallyfen --help`";
  }
}

// The page as a terminal shows it, its lines joined by blanks (a phrase may
// be broken over two lines, or hyphenated at the end of one).
std::string RenderedPage() {
  const ProcessResult rendered = RunProcess({Groff(), "-man", "-Tutf8", "-P-cbou", ManPagePath()}, "");
  EXPECT_EQ(0, rendered.exitStatus) << rendered.err;
  std::string text;
  for (std::string line : Lines(rendered.out)) {
    line.erase(0, line.find_first_not_of(' '));
    if (!text.empty() && text.back() != '-') text += ' ';
    text += line;
  }
  std::string single;
  for (char c : text) {
    if (c != ' ' || single.empty() || single.back() != ' ') single += c;
  }
  return single;
}

// Texts the page shows as the program prints or installs them.
TEST(ManPage, ShowsWhatTheProgramPrintsAndInstalls) {
  const std::string page = RenderedPage();
  const struct {
    const char* shown;
    const char* why;
  } cases[] = {
      {"\u201c== NAME ==\u201d", "the heading of each account, as `--check --accounts` prints `== work ==`"},
      {"/usr/lib/systemd/user/tallyfen-check@.timer", "the units' folder of the Debian package"},
      {"~/.local/share/systemd/user/tallyfen-check@.timer", "the units' folder with --prefix ~/.local"},
      {"PREFIX/lib/systemd/user", "the units' folder with another prefix"},
  };
  for (const auto& c : cases) EXPECT_NE(std::string::npos, page.find(c.shown)) << c.shown << ": " << c.why;
}

// The help's closing words and the desktop entry name both protocols the
// program speaks.
TEST(ManPage, HelpAndDesktopEntryNamePop3AndImap) {
  std::string help;
  for (const std::string& line : Lines(ProgramOutput({"--help"}))) help += line + " ";
  EXPECT_NE(std::string::npos, help.find("With --check: logs in to the POP3 or IMAP server")) << help;
  const char* source = std::getenv("TALLYFEN_SOURCE_DIR");
  ASSERT_NE(nullptr, source);
  std::ifstream entry(std::string(source) + "/window/tallyfen.desktop");
  std::string comment;
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind("Comment=", 0) == 0) comment = line;
  }
  EXPECT_EQ("Comment=Count the messages in a POP3 or IMAP mailbox and list the bug reports", comment);
}

TEST(ManPage, NamesTheVersionTheProgramGives) {
  // .TH TALLYFEN 1 "date" "tallyfen 1.0" "User Commands"
  std::ifstream page(ManPagePath());
  std::string title;
  ASSERT_TRUE(std::getline(page, title)) << ManPagePath();
  std::string version = ProgramOutput({"--version"});
  while (!version.empty() && version.back() == '\n') version.pop_back();
  ASSERT_EQ(0u, version.rfind("tallyfen ", 0)) << version;
  EXPECT_EQ(0u, title.rfind(".TH TALLYFEN 1 ", 0)) << title;
  EXPECT_NE(std::string::npos, title.find("\"" + version + "\"")) << title << " does not name " << version;
}

}  // namespace
