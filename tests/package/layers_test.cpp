// scripts/layers: the tree keeps to its table of rooms, and an include that
// reaches up or sideways, or Qt outside the window module, makes it fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/child_process.h"

namespace {

std::string SourceDir() {
  const char* source = std::getenv("TALLYFEN_SOURCE_DIR");
  EXPECT_NE(nullptr, source) << "TALLYFEN_SOURCE_DIR is not set";
  return source != nullptr ? source : ".";
}

ProcessResult RunLayers(const std::string& tree) {
  return RunProcess({"/bin/bash", SourceDir() + "/scripts/layers", tree}, "");
}

// A copy of the source tree's code folders, to break on purpose.
class TreeCopy {
 public:
  TreeCopy() {
    char name[] = "/tmp/tallyfen_layers_XXXXXX";
    FFolder = mkdtemp(name);
    const std::string source = SourceDir();
    for (const char* folder :
         {"platform", "net", "message", "pop3", "imap", "check", "signin", "settings", "watch", "cli", "window", "keyring"}) {
      const ProcessResult copied = RunProcess({"/bin/cp", "-r", source + "/" + folder, FFolder + "/"}, "");
      EXPECT_EQ(0, copied.exitStatus) << copied.err;
    }
  }
  ~TreeCopy() { RunProcess({"/bin/rm", "-rf", FFolder}, ""); }
  const std::string& Folder() const { return FFolder; }
  void AppendLine(const std::string& file, const std::string& line) const {
    std::ofstream out(FFolder + "/" + file, std::ios::app);
    out << line << "\n";
  }

 private:
  std::string FFolder;
};

TEST(Layers, TheSourceTreeKeepsToTheTable) {
  const ProcessResult result = RunLayers(SourceDir());
  EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
}

struct BrokenInclude {
  const char* file;
  const char* line;
  const char* named;  // what the failure names
};

class LayersFail : public testing::TestWithParam<BrokenInclude> {};

TEST_P(LayersFail, OnAnIncludeAcrossTheTable) {
  const BrokenInclude& c = GetParam();
  TreeCopy tree;
  ASSERT_EQ(0, RunLayers(tree.Folder()).exitStatus) << "the copy fails before it is broken";
  tree.AppendLine(c.file, c.line);
  const ProcessResult result = RunLayers(tree.Folder());
  EXPECT_EQ(1, result.exitStatus) << result.out;
  EXPECT_NE(std::string::npos, result.out.find(std::string(c.file) + ":")) << result.out;
  EXPECT_NE(std::string::npos, result.out.find(c.named)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayersFail,
    testing::Values(
        // Up: the connection layer reaching for the check core.
        BrokenInclude{"net/stack.cpp", "#include \"check/status_check.h\"", "net may not include check"},
        // Sideways: IMAP using the POP3 client.
        BrokenInclude{"imap/imap_session.cpp", "#include \"pop3/pop3.h\"", "imap may not include pop3"},
        // The core reaching for the command line.
        BrokenInclude{"check/status_check.cpp", "#include \"cli/text_view.h\"", "check may not include cli"},
        // The command line reaching for the window.
        BrokenInclude{"cli/command_line.cpp", "#include \"window/form1.h\"", "cli may not include window"},
        // Qt outside the window module.
        BrokenInclude{"cli/json_view.cpp", "#include <QString>", "only the window module includes Qt"},
        BrokenInclude{"check/status_check.h", "#include <QtCore/QObject>",
                      "only the window module includes Qt"}));

}  // namespace
