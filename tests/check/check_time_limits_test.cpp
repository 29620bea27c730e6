// The check cannot be kept alive or made to fill the memory by a server:
// --timeout bounds each whole reply however slowly it trickles in, --deadline
// bounds the whole check, and the replies that never end say why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "settings/options.h"
#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"

using namespace script;
using namespace std::chrono_literals;
using check_script::Then;

namespace {

const char kPassword[] = "limits-pw-3";

// The default is kCheckDeadlineSeconds, 0 is accepted, and the "--deadline=90" form works. One
// above the upper bound, and values with units such as "1m", are refused with the same message.
TEST(ParseCommandLine, ReadsTheDeadlineOfTheCheck) {
  const std::vector<std::string> check = {"--check", "--server", "s", "--user", "u"};
  const struct {
    std::vector<std::string> more;
    int32_t deadline;
    std::string error;
  } cases[] = {
      {{}, kCheckDeadlineSeconds, ""},
      {{"--deadline", "0"}, 0, ""},
      {{"--deadline=90"}, 90, ""},
      {{"--deadline", "2147484"}, 0, "--deadline: SECONDS must be a whole number from 0 to 2147483"},
      {{"--deadline", "1m"}, 0, "--deadline: SECONDS must be a whole number from 0 to 2147483"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = check;
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    // For the default case the last argument is "u", since no option is added.
    SCOPED_TRACE(arguments.back());
    const TCommandLine parsed = ParseCommandLine(arguments);
    if (c.error.empty()) {
      EXPECT_EQ(TCommandLine::caCheck, parsed.Action);
      EXPECT_EQ(c.deadline, parsed.DeadlineSeconds);
    } else {
      EXPECT_EQ(TCommandLine::caError, parsed.Action);
      EXPECT_EQ(c.error, parsed.Error);
    }
  }
  // --deadline is accepted only with --check; --serverinfo refuses it by name.
  EXPECT_EQ("--deadline works only with --check", ParseCommandLine({"--deadline", "5"}).Error);
  EXPECT_EQ("--deadline does not go with --serverinfo",
            ParseCommandLine({"--serverinfo", "--server", "s", "--deadline", "5"}).Error);
}

// One byte a piece, `pause` apart.
PeerStep Trickle(const std::string& bytes, std::chrono::milliseconds pause) {
  // Each of the bytes.size() pieces holds one byte, so kSlowHeader at 300 ms a byte takes far
  // longer than one second overall.
  return SendInPieces(bytes, std::vector<size_t>(bytes.size(), 1), pause);
}

// The subject holds "BUG REPORT" so that the test can check that no part of this reply reaches the
// output.
const std::string kSlowHeader = "+OK\r\nSubject: BUG REPORT: arrives one byte at a time\r\n\r\n.\r\n";

TEST(CheckTimeLimits, ASlowOrEndlessReplyEndsTheCheckSayingWhy) {
  // The login and a STAT reply naming 2 messages, so cases that get past them print the count
  // line.
  const std::vector<PeerStep> stat = check_script::LoginAndStat(kPassword, 2);
  const struct {
    const char* situation;
    std::vector<std::string> options;
    std::vector<PeerStep> script;
    bool counted;
    std::string err;
  } cases[] = {
      {"a reply trickling in, each byte well within --timeout",
       {"--timeout", "1"},
       Then(stat, {ExpectLine("TOP 1 0"), Trickle(kSlowHeader, 300ms), Drain()}),
       true,
       "tallyfen: Read timed out.\n"},
      {"a reply trickling in without a reply limit, with --deadline",
       {"--timeout", "0", "--deadline", "1"},
       Then(stat, {ExpectLine("TOP 1 0"), Trickle(kSlowHeader, 300ms), Drain()}),
       true,
       "tallyfen: The check did not end within --deadline 1 seconds.\n"},
      {"a header that ends in its dot line without the empty line, one at a time",
       {"--timeout", "1"},
       Then(stat, {ExpectLine("TOP 1 0"), Send("+OK\r\nSubject: BUG REPORT: cut\r\n.\r\n"), Drain()}),
       true,
       "tallyfen: The server's reply to TOP 1 0 has no empty line after the header.\n"},
      {"a greeting that never ends",
       {"--timeout", "30"},
       {Send([] {
          // 1200 lines of 14 bytes, 16800 in all, each "+OK-" a continuation, with no final status
          // line ever sent.
          std::string flood;
          for (int i = 0; i < 1200; ++i) flood += "+OK-and more\r\n";
          return flood;
        }()),
        Drain()},
       false,
       "tallyfen: The server's reply does not end: no final status line within its size limit.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer(c.script, 30s);
    std::vector<std::string> argv = {
        TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The password is given as the program's input, followed by a newline.
    const ProcessResult result = RunProcess(argv, std::string(kPassword) + "\n");
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(c.err, result.err);
    // `counted` tells whether the line for the server's 2 messages appears: true once STAT was
    // answered, false for the endless greeting, which ends before the login.
    EXPECT_EQ(c.counted, result.out.find(" 2 meldinger p\xC3\xA5 server\n") != std::string::npos)
        << result.out;
    // Each case fails before any subject could be listed, so "BUG REPORT" never appears in the
    // output.
    EXPECT_EQ(std::string::npos, result.out.find("BUG REPORT")) << result.out;
  }
}

}  // namespace
