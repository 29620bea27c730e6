#include "check/password_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/rtl/exception.h"

namespace {

const char kPrefix[] = "The password command failed: ";

// A temporary folder for files the commands write.
class PasswordCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tallyfen-pwcmd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FFolder = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + FFolder + "'").c_str()); }

  // The pid a command wrote into `name`, or -1.
  pid_t PidFrom(const std::string& name) const {
    std::ifstream in(FFolder + "/" + name);
    pid_t pid = -1;
    in >> pid;
    return pid;
  }

  std::string FFolder;
};

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

struct SecretCase {
  std::string command;
  std::string secret;
};

TEST_F(PasswordCommandTest, TakesTheFirstLineOfStandardOutputWithoutItsLineEnd) {
  const SecretCase cases[] = {
      {"printf 'tok-1\\nsecond line\\n'", "tok-1"},
      {"printf tok-no-line-end", "tok-no-line-end"},
      {"printf 'tok-crlf\\r\\n'", "tok-crlf"},
      {"printf '  spaced tok \\n'", "  spaced tok "},
      {"echo progress >&2; echo tok-2", "tok-2"},
      // Bytes are passed on as they are: the token is not text to convert.
      {"printf '\\303\\270\\377\\n'", "\xC3\xB8\xFF"},
  };
  for (const SecretCase& c : cases) {
    EXPECT_EQ(RunPasswordCommand(c.command), c.secret) << c.command;
  }
}

struct FailureCase {
  std::string command;
  std::string reason;
};

TEST_F(PasswordCommandTest, FailsWithTheFirstLineOfStandardErrorOrTheExitStatus) {
  const FailureCase cases[] = {
      {"echo 'vault is locked' >&2; echo 'second line' >&2; exit 3", "vault is locked"},
      {"echo 'token expired.' >&2; exit 1", "token expired"},
      {"exit 4", "exit status 4"},
      {"kill -9 $$", "killed by signal 9"},
      {"no-such-program-here 2>/dev/null", "exit status 127"},
      {"true", "its first line of output is empty"},
      {"printf '\\nsecond line\\n'", "its first line of output is empty"},
      {"echo 'no token cached' >&2", "no token cached"},
      // A secret printed before a failure is not shown, even when the
      // command echoes it to standard error.
      {"echo Sekr1t-99; echo 'got Sekr1t-99' >&2; exit 2", "exit status 2"},
      // Nor one outside ASCII, in UTF-8 or in Windows-1252.
      {"printf 'p\\303\\244ssw\\303\\266rd\\n'; printf 'no: p\\303\\244ssw\\303\\266rd\\n' >&2; exit 2",
       "exit status 2"},
      {"printf 'p\\344ssw\\366rd\\n'; printf 'no: p\\344ssw\\366rd\\n' >&2; exit 2", "exit status 2"},
      // Whichever line of the output it was: the first may be empty, or the
      // command may have printed more than the secret before it failed.
      {"printf '\\nSekr1t-77\\n'; echo 'rejected Sekr1t-77' >&2", "its first line of output is empty"},
      {"printf '\\r\\nSekr1t-78\\r\\n'; printf 'rejected Sekr1t-78\\r\\n' >&2",
       "its first line of output is empty"},
      {"printf 'user: bugs\\nSekr1t-79\\n'; echo 'denied: Sekr1t-79' >&2; exit 5", "exit status 5"},
      // A long token whose echo runs past what is kept of the line: what is
      // kept holds only its start.
      {"s=Sekr1t-$(head -c 6000 /dev/zero | tr '\\0' x); echo \"$s\"; echo \"denied: $s\" >&2; exit 6",
       "exit status 6"},
  };
  for (const FailureCase& c : cases) {
    try {
      RunPasswordCommand(c.command);
      ADD_FAILURE() << "no failure for " << c.command;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), kPrefix + c.reason + ".") << c.command;
      EXPECT_EQ(e.Message().find("Sekr1t"), std::string::npos);
    }
  }
}

TEST_F(PasswordCommandTest, AHangingCommandIsKilledWithItsWholeProcessGroup) {
  // The shell starts a helper in the background, then waits forever.
  const std::string command = "sleep 300 & echo $! > '" + FFolder + "/helper'; echo $$ > '" + FFolder +
                              "/shell'; echo 'asking the browser' >&2; wait";
  try {
    RunPasswordCommand(command, std::chrono::milliseconds(1500));
    ADD_FAILURE() << "no failure for a hanging command";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), std::string(kPrefix) + "no answer within 1500 ms.");
  }
  const pid_t helper = PidFrom("helper"), shell = PidFrom("shell");
  ASSERT_GT(helper, 0);
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(Ended(shell));
  // The helper's end reaches its new parent a moment later.
  for (int i = 0; i < 100 && !Ended(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Ended(helper));
  if (!Ended(helper)) kill(helper, SIGKILL);
}

TEST_F(PasswordCommandTest, AnswersWhenTheShellEndsThoughABackgroundChildKeepsThePipesOpen) {
  const std::string command = "sleep 300 & echo $! > '" + FFolder + "/helper'; echo tok-bg";
  EXPECT_EQ(RunPasswordCommand(command, std::chrono::seconds(60)), "tok-bg");
  const pid_t helper = PidFrom("helper");
  ASSERT_GT(helper, 0);
  // Left alone: a successful command may start what it likes.
  EXPECT_FALSE(Ended(helper));
  kill(helper, SIGKILL);
}

TEST_F(PasswordCommandTest, TheCommandReadsNothingFromOurStandardInputAndGetsDefaultSignals) {
  // Standard input is /dev/null, so a command that reads it ends at once.
  EXPECT_EQ(RunPasswordCommand("read line; echo \"tok-[$line]\""), "tok-[]");
  // A command started while SIGPIPE is ignored here still dies of it, as
  // pipelines in token scripts expect.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(RunPasswordCommand("sh -c 'kill -PIPE $$; exit 0'; echo tok-$?"), "tok-141");
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
