// Signing in end to end against real components the test starts: an
// OpenID provider (oidc-provider, on HTTPS with the test's authority) and
// Dovecot, whose oauth2 passdb checks tokens by introspection at that
// provider and names its configuration when it refuses one. The sign-in
// finds the provider through Dovecot ("discover"), registers itself, and a
// helper plays the browser; the tokens go to the private state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "signin/http_client.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/signin/signin_fixture.h"
#include "tests/support/port_forwarder.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/test_certificates.h"
#include "tests/support/watch_process.h"

namespace {

const char kUser[] = "bugs@example.com";
const char kResourceClient[] = "dovecot";
const char kResourceSecret[] = "dovecot-introspects";
// Short enough for a test to outlive, long enough for a check right after
// the sign-in to find it valid.
constexpr int kAccessTokenSeconds = 120;

class ProviderSignInTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { Certificates.reset(); }

  ProviderSignInTest()
      : FState("XDG_STATE_HOME", (Folder.Path() + "/state").c_str()),
        FBrowser("BROWSER", (SignInScripts() + "/browser.js").c_str()),
        FNodeTrust("NODE_EXTRA_CA_CERTS", TrustedCA().c_str()),
        FBrowserLog("TALLYFEN_TEST_BROWSER_LOG", (Folder.Path() + "/browser.log").c_str()) {}

  void SetUp() override {
    ASSERT_NE(FindProgram("node"), "") << "node is not installed (scripts/deps installs nodejs)";
    struct stat modules {};
    ASSERT_EQ(stat((SignInScripts() + "/node_modules/oidc-provider").c_str(), &modules), 0)
        << "oidc-provider is not installed: run npm ci in tests/signin (scripts/deps does)";
    Provider = std::make_unique<OpenIdProvider>(Certificates->Valid().Certificate, Certificates->Valid().Key,
                                                kAccessTokenSeconds, kResourceClient, kResourceSecret,
                                                Folder.Path() + "/provider.log");
    ASSERT_TRUE(Provider->Ready()) << Provider->Log();
    Mailbox.AddGenerated(20, 0.2);
    Mailbox.WriteMaildir(Server.MaildirPath());
    if (OverImap()) Server.EnableImap();
    Server.EnableOAuth2(Provider->Url("/token/introspection"));
    Server.UseOpenIdProvider(Provider->Url("/.well-known/openid-configuration"), kResourceClient,
                             kResourceSecret, TrustedCA());
    Server.Start();
    mkdir((Folder.Path() + "/state").c_str(), 0700);
    WriteSettings(OverImap() ? "imap://127.0.0.1:" + std::to_string(Server.ImapPort())
                             : "127.0.0.1:" + std::to_string(Server.Port()));
  }

  void WriteSettings(const std::string& server) const {
    WriteWholeFile(Settings(), "[account.bugs]\nserver = \"" + server + "\"\nuser = \"" + kUser +
                                   "\"\nauth = \"oauth\"\noauth-provider = \"discover\"\n" +
                                   "oauth-cafile = \"" + Certificates->CAFile() + "\"\ntimeout = 20\n");
  }

  static std::string TrustedCA() { return WorldReadableCopy(Certificates->CAFile()); }
  // Whether the account's server is Dovecot's IMAP server rather than its POP3 server.
  virtual bool OverImap() const { return false; }
  const char* Protocol() const { return OverImap() ? "imap" : "pop3"; }

  std::string Settings() const { return Folder.Path() + "/accounts.toml"; }
  std::string TokenFile() const { return Folder.Path() + "/state/tallyfen/bugs.token"; }

  ProcessResult Tallyfen(std::vector<std::string> options) const {
    std::vector<std::string> argv = {TallyfenPath(), "--config", Settings(), "--account", "bugs"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProcess(argv, "");
  }

  nlohmann::json Tokens() const { return nlohmann::json::parse(ReadWholeFile(TokenFile())); }
  void Rewrite(const nlohmann::json& tokens) const { WriteWholeFile(TokenFile(), tokens.dump(), 0600); }

  // The provider forgets the kept refresh token, as when the user revokes
  // the sign-in.
  void RevokeRefreshToken() const {
    const nlohmann::json tokens = Tokens();
    THttpLimits limits;
    limits.CAFile = Certificates->CAFile();
    const THttpResponse revoked =
        HttpRequest(Provider->Url("/token/revocation"), true,
                    "token=" + FormEncode(tokens["refresh_token"]) +
                        "&token_type_hint=refresh_token&client_id=" + FormEncode(tokens["client_id"]),
                    "application/x-www-form-urlencoded", limits);
    ASSERT_EQ(revoked.Status, 200) << revoked.Body;
  }

  void SignIn() {
    const ProcessResult signIn = Tallyfen({"--sign-in"});
    ASSERT_EQ(signIn.exitStatus, 0) << signIn.out << signIn.err
                                    << ReadWholeFile(Folder.Path() + "/browser.log") << Server.LogText();
  }

  static std::unique_ptr<TestCertificates> Certificates;
  TokenFolder Folder;
  EnvScope FState, FBrowser, FNodeTrust, FBrowserLog;
  std::unique_ptr<OpenIdProvider> Provider;
  MailboxBuilder Mailbox{29};
  DovecotServer Server{kUser, "not-used-here"};
};

std::unique_ptr<TestCertificates> ProviderSignInTest::Certificates;

// The listing after the check's count line: the mailbox's bug reports.
std::string ListedReports(const std::string& out) {
  return out.substr(out.find('\n') + 1);
}

// The same over Dovecot's POP3 server and over its IMAP server, whose
// sessions each carry the refusal that names the provider.
class ProviderSignInOverTest : public ProviderSignInTest, public testing::WithParamInterface<bool> {
 protected:
  bool OverImap() const override { return GetParam(); }

  std::string ExpectedReports() const {
    std::string listing;
    for (const std::string& line : Mailbox.ExpectedListing()) listing += line + "\n";
    return listing;
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, ProviderSignInOverTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "IMAP" : "POP3";
                         });

TEST_P(ProviderSignInOverTest, DiscoversRegistersSignsInAndChecksWithTheToken) {
  const ProcessResult signIn = Tallyfen({"--sign-in"});
  ASSERT_EQ(signIn.exitStatus, 0) << signIn.out << signIn.err << ReadWholeFile(Folder.Path() + "/browser.log")
                                  << Server.LogText();
  EXPECT_THAT(signIn.out, testing::HasSubstr("Open this address to sign in: " + Provider->Url("/auth?")));
  EXPECT_THAT(signIn.out, testing::HasSubstr("code_challenge_method=S256"));
  EXPECT_THAT(signIn.out, testing::HasSubstr("no Secret Service"));
  struct stat info {};
  ASSERT_EQ(stat(TokenFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const nlohmann::json tokens = Tokens();
  EXPECT_EQ(tokens["token_endpoint"], Provider->Url("/token"));

  const ProcessResult check = Tallyfen({"--check"});
  ASSERT_EQ(check.exitStatus, 0) << check.err << Server.LogText();
  EXPECT_THAT(check.out, testing::HasSubstr("20 meldinger"));
  EXPECT_EQ(ListedReports(check.out), ExpectedReports());
  EXPECT_THAT(Server.Logins(1, Protocol()).front(), testing::HasSubstr("method=OAUTHBEARER"));
  // The kept access token lasts: nothing was refreshed.
  EXPECT_EQ(Provider->TokenRequests("authorization_code"), 1u) << Provider->Log();
  EXPECT_EQ(Provider->TokenRequests("refresh_token"), 0u) << Provider->Log();
  EXPECT_EQ(Tokens()["refresh_token"], tokens["refresh_token"]);
  for (const std::string& secret :
       {tokens["refresh_token"].get<std::string>(), tokens["access_token"].get<std::string>()})
    EXPECT_EQ((signIn.out + signIn.err + check.out + check.err).find(secret), std::string::npos);
}

TEST_P(ProviderSignInOverTest, RefreshesATokenThatRunsOutAndOneTheServerRefuses) {
  SignIn();
  nlohmann::json tokens = Tokens();
  const std::string firstRefresh = tokens["refresh_token"];
  // The access token has run out.
  tokens["expires_at"] = 1;
  Rewrite(tokens);
  ProcessResult check = Tallyfen({"--check"});
  ASSERT_EQ(check.exitStatus, 0) << check.err;
  EXPECT_EQ(ListedReports(check.out), ExpectedReports());
  EXPECT_EQ(Provider->TokenRequests("refresh_token"), 1u) << Provider->Log();
  const std::string secondRefresh = Tokens()["refresh_token"];
  EXPECT_NE(secondRefresh, firstRefresh);
  EXPECT_GT(Tokens()["expires_at"].get<int64_t>(), 1);

  // The server refuses a token that still looks valid: one refresh, then the check.
  tokens = Tokens();
  tokens["access_token"] = "revoked-by-the-server";
  Rewrite(tokens);
  check = Tallyfen({"--check"});
  ASSERT_EQ(check.exitStatus, 0) << check.err << Server.LogText();
  EXPECT_EQ(ListedReports(check.out), ExpectedReports());
  EXPECT_EQ(Provider->TokenRequests("refresh_token"), 2u) << Provider->Log();
  EXPECT_NE(Tokens()["refresh_token"], secondRefresh);
}

TEST_F(ProviderSignInTest, ARevokedSignInEndsWithOneLineSayingWhatToRun) {
  SignIn();
  RevokeRefreshToken();
  nlohmann::json tokens = Tokens();
  tokens["expires_at"] = 1;
  Rewrite(tokens);
  const ProcessResult check = Tallyfen({"--check"});
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_EQ(check.err,
            "tallyfen: the sign-in for bugs has ended; run tallyfen --sign-in --account bugs again.\n");
}

TEST_F(ProviderSignInTest, SignsInOnAnotherDevice) {
  const std::string log = Folder.Path() + "/device.log";
  const pid_t signIn = StartProcess(
      {TallyfenPath(), "--config", Settings(), "--account", "bugs", "--sign-in", "--device"}, log);
  std::string shown;
  for (int i = 0; i < 300 && (shown = ReadWholeFile(log)).find("enter the code") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t open = shown.find("To sign in, open ");
  const size_t code = shown.find(" and enter the code ");
  ASSERT_NE(code, std::string::npos) << shown;
  const std::string uri = shown.substr(open + 17, code - open - 17);
  const std::string userCode = shown.substr(code + 20, shown.find('\n', code) - code - 20);
  const ProcessResult person =
      RunProcess({FindProgram("node"), SignInScripts() + "/browser.js", "--device", uri, userCode}, "");
  EXPECT_EQ(person.exitStatus, 0) << person.err << ReadWholeFile(Folder.Path() + "/browser.log");
  int status = -1;
  waitpid(signIn, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(log);
  const ProcessResult check = Tallyfen({"--check"});
  EXPECT_EQ(check.exitStatus, 0) << check.err;
}

class ProviderWatchTest : public ProviderSignInTest {
 protected:
  bool OverImap() const override { return true; }
};

// A watcher signs in with the kept token at each connection. When the server
// refuses one that still looks valid, it is refreshed once and the sign-in
// made again at once, without an outage; when the sign-in has ended, that is
// said once.
TEST_F(ProviderWatchTest, RenewsARefusedTokenOnceAndSaysOnceWhenTheSignInEnded) {
  SignIn();
  const std::string junk = "refused-by-the-server";
  WatchProcess watch({"--config", Settings(), "--account", "bugs", "--watch"}, "");
  const std::vector<std::string> reports = Mailbox.ExpectedListing();
  ASSERT_FALSE(reports.empty());
  ASSERT_TRUE(watch.WaitForOutput(reports.back() + "\n", 1)) << watch.Err();
  EXPECT_EQ(Provider->TokenRequests("refresh_token"), 0u);
  // Signed in and idling, it holds no copy of either token.
  for (const std::string kind : {"access_token", "refresh_token"}) {
    bool readable = false;
    bool holds = MemoryHolds(watch.Pid(), Tokens()[kind], readable);
    for (int i = 0; i < 100 && holds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      holds = MemoryHolds(watch.Pid(), Tokens()[kind], readable);
    }
    EXPECT_TRUE(!holds || !readable) << kind;
  }

  nlohmann::json tokens = Tokens();
  tokens["access_token"] = junk;
  Rewrite(tokens);
  watch.Signal(SIGUSR1);
  // Signed in again (after the refusal, which is no login).
  ASSERT_EQ(Server.Logins(2, "imap").size(), 2u) << Server.LogText();
  Deliver(Server.MaildirPath(), "BUG REPORT: after the new sign-in");
  ASSERT_TRUE(watch.WaitForOutput("  BUG REPORT: after the new sign-in\n", 1)) << watch.Err();
  EXPECT_EQ(Provider->TokenRequests("refresh_token"), 1u);
  EXPECT_NE(Tokens()["access_token"], junk);
  EXPECT_EQ(watch.Err(), "");

  RevokeRefreshToken();
  tokens = Tokens();
  tokens["access_token"] = junk;
  Rewrite(tokens);
  const std::string ended =
      "tallyfen: bugs: the sign-in for bugs has ended; run tallyfen --sign-in --account bugs again; trying "
      "again\n";
  watch.Signal(SIGUSR1);
  ASSERT_TRUE(watch.WaitForError(ended)) << watch.Err();
  watch.Signal(SIGUSR1);
  // The second try asks the provider again, and says nothing more.
  for (int i = 0; i < 100 && Provider->TokenRequests("refresh_token") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(watch.Stop(), 0);
  EXPECT_EQ(watch.Err(), ended);
  for (const nlohmann::json& secret : {tokens["refresh_token"], Tokens()["access_token"]})
    EXPECT_EQ((watch.Out() + watch.Err()).find(secret.get<std::string>()), std::string::npos);
}

// Providers end an idle session when its token's hour is up: the watcher
// comes back at once with a new token, and that is no outage.
TEST_F(ProviderWatchTest, ASessionEndedForAnExpiredTokenComesBackAtOnceWithANewOne) {
  PortForwarder forwarder(Server.ImapPort());
  WriteSettings("imap://127.0.0.1:" + std::to_string(forwarder.Port()));
  SignIn();
  WatchProcess watch({"--config", Settings(), "--account", "bugs", "--watch"}, "");
  const std::vector<std::string> reports = Mailbox.ExpectedListing();
  ASSERT_FALSE(reports.empty());
  ASSERT_TRUE(watch.WaitForOutput(reports.back() + "\n", 1)) << watch.Err();
  const std::string first = Tokens()["access_token"];
  forwarder.EndWith("* BYE [ALERT] Session invalidated - AccessTokenExpired\r\n");
  ASSERT_EQ(Server.Logins(2, "imap").size(), 2u) << watch.Err() << Server.LogText();
  EXPECT_EQ(Provider->TokenRequests("refresh_token"), 1u);
  EXPECT_NE(Tokens()["access_token"], first);
  Deliver(Server.MaildirPath(), "BUG REPORT: after the new token");
  EXPECT_TRUE(watch.WaitForOutput("  BUG REPORT: after the new token\n", 1)) << watch.Err();
  EXPECT_EQ(watch.Stop(), 0);
  EXPECT_EQ(watch.Err(), "");
}

}  // namespace
