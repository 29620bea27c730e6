// `tallyfen --check` signing in to a Dovecot of our own over TLS with each
// mechanism, the password or OAuth 2 token coming from --password-command,
// with the token checked by the test's own introspection endpoint; and the
// secrets kept out of every output and out of the command's process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/token_check_endpoint.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/test_certificates.h"

namespace {

const char kUser[] = "bugs";
const char kPassword[] = "sign-in mailbox secret 7Q";
const char kToken[] = "ya29.a0Af-good-access-token-81c3f";
const char kStaleToken[] = "ya29.a0Af-stale-access-token-0d2e";
const char kProxyPassword[] = "proxy secret 4K";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DovecotSignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { Certificates.reset(); }

  void SetUp() override {
    char pattern[] = "/tmp/tallyfen-sign-in-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // The secrets lie in files that the commands print: neither the test's
    // command lines nor its environment hold them.
    std::ofstream(folder + "/password") << kPassword << "\n";
    std::ofstream(folder + "/token") << kToken << "\n";
    std::ofstream(folder + "/stale") << kStaleToken << "\n";
    mailbox.AddGenerated(30);
    mailbox.WriteMaildir(server.MaildirPath());
    server.EnableTls(Certificates->Valid().Certificate, Certificates->Valid().Key);
    server.EnableOAuth2(endpoint.Url());
    server.Start();
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

  ProcessResult Check(const std::string& serverText, const std::string& auth, const std::string& secretFile,
                      std::vector<std::string> options = {}, const std::string& input = "") const {
    std::vector<std::string> argv = {
        TallyfenPath(), "--check", "--server",           serverText,
        "--user",       kUser,     "--cafile",           Certificates->CAFile(),
        "--auth",       auth,      "--password-command", "cat '" + folder + "/" + secretFile + "'"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProcess(argv, input);
  }

  std::string Pop3s() const { return "pop3s://localhost:" + std::to_string(server.TlsPort()); }
  std::string Stls() const { return "localhost:" + std::to_string(server.Port()); }

  static void ExpectNoSecretIn(const std::string& text) {
    for (const char* secret : {kPassword, kToken, kStaleToken, kProxyPassword})
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in: " << text;
  }

  static std::unique_ptr<TestCertificates> Certificates;
  std::string folder;
  MailboxBuilder mailbox{11};
  IntrospectionEndpoint endpoint{kToken, kUser};
  DovecotServer server{kUser, kPassword};
};

std::unique_ptr<TestCertificates> DovecotSignInTest::Certificates;

// Each mechanism over each way to TLS lists the mailbox, and Dovecot records
// the login as made with that mechanism over TLS.
TEST_F(DovecotSignInTest, EachMechanismSignsInOverTlsWithTheSecretFromTheCommand) {
  const struct {
    std::string auth;
    std::string server;
    std::string secretFile;
    std::string method;  // as Dovecot's log names it
  } cases[] = {
      {"xoauth2", Pop3s(), "token", "method=XOAUTH2"},
      {"xoauth2", Stls(), "token", "method=XOAUTH2"},
      {"oauthbearer", Pop3s(), "token", "method=OAUTHBEARER"},
      {"oauthbearer", Stls(), "token", "method=OAUTHBEARER"},
      {"plain", Stls(), "password", "method=PLAIN"},
      // PLAIN is offered and the connection is encrypted.
      {"auto", Pop3s(), "password", "method=PLAIN"},
  };
  std::string expected;
  for (const std::string& line : mailbox.ExpectedListing()) expected += line + "\n";
  size_t logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth + " to " + c.server);
    const ProcessResult result = Check(c.server, c.auth, c.secretFile);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const size_t countEnd = result.out.find(" meldinger p\xC3\xA5 server\n");
    ASSERT_NE(countEnd, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), expected);
    ExpectNoSecretIn(result.out + result.err);
    const std::vector<std::string> lines = server.Logins(++logins);
    ASSERT_EQ(lines.size(), logins);
    EXPECT_NE(lines.back().find(c.method), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(", TLS"), std::string::npos) << lines.back();
  }
  EXPECT_EQ(endpoint.Tokens(), std::vector<std::string>(4, kToken));
}

// A refused token ends the check with the server's text and the status its
// challenge gave, and nothing of the token is shown.
TEST_F(DovecotSignInTest, ARefusedTokenFailsWithTheServersTextAndStatus) {
  const struct {
    const char* auth;
    const char* status;  // as the server's challenge gives it for each
  } cases[] = {{"xoauth2", "401"}, {"oauthbearer", "invalid_token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    const ProcessResult result = Check(Pop3s(), c.auth, "stale");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Authentication failed"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::string("(status ") + c.status + ")"), std::string::npos) << result.err;
    ExpectNoSecretIn(result.out + result.err);
  }
  EXPECT_EQ(endpoint.Tokens(), std::vector<std::string>(2, kStaleToken));
}

// While the command runs, the program holds the proxy's password (read from
// standard input): neither the command's command line and environment nor
// the program's own, as the command sees them, hold it.
TEST_F(DovecotSignInTest, TheCommandAndTheProgramShowNoSecretInTheirProcessTitlesOrEnvironments) {
  const std::string dump = folder + "/dump";
  const std::string command =
      "for f in /proc/$$/cmdline /proc/$$/environ /proc/$PPID/cmdline /proc/$PPID/environ; "
      "do tr '\\0' '\\n' < $f; echo; done > '" +
      dump + "'; cat '" + folder + "/token'";
  const ProcessResult result = RunProcess(
      {TallyfenPath(), "--check", "--server", Pop3s(), "--user", kUser, "--cafile", Certificates->CAFile(),
       "--auth", "xoauth2", "--proxy", "socks5://proxyuser@127.0.0.1:" + std::to_string(server.Port()),
       "--password-command", command},
      std::string(kProxyPassword) + "\n");
  // The mail server's plain port is no SOCKS proxy: the check fails after
  // the command has run.
  EXPECT_EQ(result.exitStatus, 1);
  ExpectNoSecretIn(result.out + result.err);
  const std::string seen = ReadFile(dump);
  // What the command saw: its shell's command line and the program's.
  EXPECT_EQ(seen.compare(0, 6, "sh\n-c\n"), 0) << seen;
  EXPECT_NE(seen.find("--password-command"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
  ExpectNoSecretIn(seen);
}

}  // namespace
