#include <gtest/gtest.h>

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

// The lines of the OPTIONS section of the page as a terminal shows it,
// without bold or underlining.
std::vector<std::string> RenderedOptionsSection() {
  const ProcessResult rendered = RunProcess({Groff(), "-man", "-Tutf8", "-P-cbou", ManPagePath()}, "");
  EXPECT_EQ(0, rendered.exitStatus) << rendered.err;
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : Lines(rendered.out)) {
    // Section headings start in the first column.
    if (!line.empty() && line[0] != ' ') inside = line == "OPTIONS";
    if (inside) section.push_back(line);
  }
  return section;
}

TEST(ManPage, GroffRendersItWithoutAWarning) {
  const ProcessResult result = RunProcess({Groff(), "-ww", "-man", "-z", ManPagePath()}, "");
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("", result.err);
}

TEST(ManPage, EveryOptionOfTheHelpHasAnEntryUnderOptions) {
  const std::vector<std::string> options = HelpOptions();
  // The program's help must have been read, or the loop below proves nothing.
  ASSERT_GE(options.size(), 6u);
  const std::vector<std::string> section = RenderedOptionsSection();
  ASSERT_FALSE(section.empty()) << "the page has no OPTIONS section";
  for (const std::string& option : options) {
    bool found = false;
    for (const std::string& line : section) {
      // An entry's tag: "       --new FILE", "       -h, --help".
      const size_t start = line.find_first_not_of(' ');
      if (start != 7) continue;
      const size_t at = line.find(option, start);
      const size_t end = at + option.size();
      const bool wholeName = at != std::string::npos && (end == line.size() || line[end] == ' ');
      if (wholeName && (at == start || line.compare(start, at - start, "-h, ") == 0)) found = true;
    }
    EXPECT_TRUE(found) << option
                       << " is in `tallyfen --help` but has no entry under OPTIONS in docs/tallyfen.1";
  }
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
