// What the command line says about signing in before any server is asked:
// options out of place, a secret on the command line, a provider that does
// not allow the device flow, an account that has not signed in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/signin/signin_fixture.h"
#include "tests/support/tallyfen_program.h"

namespace {

// `ExitStatus` is compared exactly: the cases expect 2 where the options or the account's settings
// are refused, 1 for GoogleDevice and NotSignedInYet, and 0 for --print-config.
struct CommandCase {
  const char* Name;
  std::vector<std::string> Arguments;
  int ExitStatus;
  const char* Expected;
  // Where it shows: standard error, or standard output.
  bool OnOutput = false;
};

// The gmail account carries the client secret "not-for-screens", which every case checks is never
// printed; the plain account has no auth line, which AccountWithoutOAuth relies on.
const char kSettings[] =
    "[account.gmail]\nserver = \"imaps://imap.gmail.com\"\nuser = \"bugs@gmail.com\"\nauth = \"oauth\"\n"
    "oauth-provider = \"google\"\nclient-id = \"id-1\"\nclient-secret = \"not-for-screens\"\n"
    "[account.plain]\nserver = \"127.0.0.1:1\"\nuser = \"bugs\"\n";

class SignInCommandLineTest : public testing::TestWithParam<CommandCase> {
 protected:
  // TokenFolder makes a fresh temporary folder and points the session bus address at a path that
  // does not exist.
  TokenFolder Folder;
};

TEST_P(SignInCommandLineTest, SaysWhatIsWrongBeforeAskingAnyServer) {
  const CommandCase& command = GetParam();
  // The state folder is the new, empty one, so no account has tokens yet; NotSignedInYet depends
  // on this.
  const EnvScope state("XDG_STATE_HOME", Folder.Path().c_str());
  const std::string settings = Folder.Path() + "/accounts.toml";
  WriteWholeFile(settings, kSettings);
  // --config comes first and each case's own arguments follow it, so every run reads kSettings.
  std::vector<std::string> argv = {TallyfenPath(), "--config", settings};
  argv.insert(argv.end(), command.Arguments.begin(), command.Arguments.end());
  const ProcessResult result = RunProcess(argv, "");
  EXPECT_EQ(result.exitStatus, command.ExitStatus) << result.out << result.err;
  // OnOutput picks which stream must hold the text; only the --print-config case sets it.
  EXPECT_THAT(command.OnOutput ? result.out : result.err, testing::HasSubstr(command.Expected));
  // The secret is searched for in both streams together, so it may not leak through either of
  // them.
  EXPECT_EQ((result.out + result.err).find("not-for-screens"), std::string::npos);
}

// Names come from each CommandCase's Name, which must therefore be unique and valid as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInCommandLineTest,
    testing::Values(CommandCase{"DeviceWithoutSignIn",
                                {"--check", "--account", "gmail", "--device"},
                                2,
                                "--device works only with --sign-in"},
                    CommandCase{"SignInWithoutAccount", {"--sign-in"}, 2, "--sign-in needs --account NAME"},
                    CommandCase{"SignInWithCheck",
                                {"--sign-in", "--check", "--account", "gmail"},
                                2,
                                "--sign-in does not go with --check"},
                    CommandCase{"ClientSecretOnTheCommandLine",
                                {"--check", "--account", "gmail", "--client-secret", "x"},
                                2,
                                "a client secret is never given on the command line"},
                    CommandCase{"UnknownProvider",
                                {"--check", "--account", "gmail", "--oauth-provider", "yahoo"},
                                2,
                                "--oauth-provider must be google, microsoft or discover"},
                    CommandCase{"AccountWithoutOAuth",
                                {"--sign-in", "--account", "plain"},
                                2,
                                "the account plain must have auth = \"oauth\""},
                    CommandCase{"GoogleDevice",
                                {"--sign-in", "--account", "gmail", "--device"},
                                1,
                                "Google does not allow mail access through the device flow"},
                    CommandCase{"NotSignedInYet",
                                {"--check", "--account", "gmail"},
                                1,
                                "gmail has not signed in yet; run tallyfen --sign-in --account gmail"},
                    CommandCase{"OAuthWithoutAccount",
                                {"--check", "--server", "127.0.0.1:1", "--user", "u", "--auth", "oauth"},
                                2,
                                "--auth oauth needs --account NAME"},
                    CommandCase{"PrintConfigHidesTheClientSecret",
                                {"--print-config", "--account", "gmail"},
                                0,
                                "client-secret      (set; not shown)",
                                true}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.Name); });

}  // namespace
