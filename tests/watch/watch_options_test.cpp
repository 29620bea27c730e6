// --watch on the command line and in the settings file: what it takes,
// what it needs, and its limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "settings/accounts.h"
#include "settings/options.h"
#include "tests/support/env_scope.h"

namespace {

// One row of the table below: `name` becomes the test's suffix and must be a valid gtest name, and
// `arguments` go to the parser as given.
struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;
  // The error, or empty for a watch.
  std::string error;
};

// Server and user but no `--new`, so a case gets a state file only by adding one; the
// WithoutAStateFile row relies on this.
const std::vector<std::string> kServer = {"--watch", "--server", "imap://h", "--user", "u"};

// Appends `more` after the five base arguments; for example, With({"--new", "s"}) gives seven
// arguments, with "--new" sixth.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> arguments = kServer;
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

class WatchOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(WatchOptionsTest, ReadsTheWatchOptions) {
  // Runs each case without the short-interval switch, so the 30-second floor holds and an interval
  // of 29 is refused.
  EnvScope shortIntervals("TALLYFEN_TEST_SHORT_INTERVALS", nullptr);
  const TCommandLine line = ParseCommandLine(GetParam().arguments);
  if (GetParam().error.empty()) {
    // Streaming the parser's error shows why a case expected to watch was refused.
    EXPECT_EQ(line.Action, TCommandLine::caWatch) << line.Error;
  } else {
    EXPECT_EQ(line.Action, TCommandLine::caError);
    EXPECT_EQ(line.Error, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchOptionsTest,
    ::testing::ValuesIn(std::vector<OptionCase>{
        {"WithAStateFile", With({"--new", "s.uids"}), ""},
        {"WithoutAStateFile", With({}),
         "--watch needs --new FILE (or an account: --account NAME, --accounts)"},
        {"NotWithCheck", With({"--new", "s", "--check"}), "--watch does not go with --check"},
        {"IntervalAtLeast30", With({"--new", "s", "--interval", "29"}),
         "--interval: SECONDS must be a whole number from 30 to 86400"},
        {"IntervalOf30", With({"--new", "s", "--interval", "30"}), ""},
        {"IdleRenewAtMost1740", With({"--new", "s", "--idle-renew", "1741"}),
         "--idle-renew: SECONDS must be a whole number from 30 to 1740"},
        {"ExecNeedsAProgram", With({"--new", "s", "--exec", ""}), "--exec needs a program"},
        {"WatchOptionsNeedAMode", {"--interval", "60"}, "--interval works only with --check"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchOptionsTest, TestsMayAskForShortIntervals) {
  EnvScope shortIntervals("TALLYFEN_TEST_SHORT_INTERVALS", "1");
  // Both values are below the usual floor of 30 and are accepted only because the switch is set to
  // "1" above.
  const TCommandLine line = ParseCommandLine(With({"--new", "s", "--interval", "1", "--idle-renew", "2"}));
  ASSERT_EQ(line.Action, TCommandLine::caWatch) << line.Error;
  EXPECT_EQ(line.IntervalSeconds, 1);
  EXPECT_EQ(line.IdleRenewSeconds, 2);
}

// An account's exec is the program and its arguments as the file lists
// them; the state is the account's own even without `new`.
TEST(WatchOptionsTest, AnAccountsExecKeepsItsArguments) {
  char pattern[] = "/tmp/tallyfen-watch-options-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string config = folder + "/accounts.toml";
  {
    // The stream is scoped so the file is flushed and closed before the chmod and before the
    // resolver reads it.
    std::ofstream file(config);
    file << "[account.work]\nserver = \"imaps://h\"\nuser = \"u\"\npassword-command = \"true\"\n"
            "interval = 60\nidle-renew = 300\nexec = [\"/bin/echo\", \"a b\", \"$(c)\"]\n";
  }
  chmod(config.c_str(), 0600);
  EnvScope state("XDG_STATE_HOME", (folder + "/state").c_str());
  TCommandLine line = ResolveCommandLine({"--watch", "--account", "work", "--config", config});
  ASSERT_EQ(line.Action, TCommandLine::caWatch) << line.Error;
  // Each array element stays one argument: "a b" is not split and "$(c)" is kept literally, not
  // expanded.
  EXPECT_EQ(line.Exec, (std::vector<std::string>{"/bin/echo", "a b", "$(c)"}));
  EXPECT_EQ(line.IntervalSeconds, 60);
  EXPECT_EQ(line.IdleRenewSeconds, 300);
  // The state path is XDG_STATE_HOME, then "tallyfen", then the account name plus ".uids",
  // although the account sets no `new`.
  EXPECT_EQ(line.NewFile, folder + "/state/tallyfen/work.uids");
  // An `--exec` on the command line replaces the account's whole list rather than adding to it.
  line = ResolveCommandLine({"--watch", "--account", "work", "--config", config, "--exec", "/bin/true"});
  EXPECT_EQ(line.Exec, std::vector<std::string>{"/bin/true"});
  {
    std::ofstream file(config);
    file << "[account.work]\nserver = \"imaps://h\"\nuser = \"u\"\nexec = \"/bin/echo a\"\n";
  }
  line = ResolveCommandLine({"--watch", "--account", "work", "--config", config});
  EXPECT_EQ(line.Action, TCommandLine::caError);
  EXPECT_EQ(line.Error,
            config + ":4: exec in [account.work] must be an array of texts: [\"/path/to/program\", ...]");
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
