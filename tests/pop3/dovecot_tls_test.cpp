// `tallyfen --check` over TLS against a Dovecot of our own
// with a certificate made for the test: from the first byte (pop3s) and by
// STLS, directly and through SOCKS proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/socks_server.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_certificates.h"

namespace {

const char kUser[] = "bugs";
const char kPassword[] = "tls mailbox secret";

// The output without the date and time that open the count line.
std::string WithoutDate(const std::string& out) {
  const size_t count = out.find(" meldinger p\xC3\xA5 server\n");
  if (count == std::string::npos) return "no count line in: " + out;
  const size_t numberStart = out.rfind(' ', count - 1);
  return out.substr(numberStart + 1);
}

bool EndsInTls(const std::string& line) {
  return line.find(", TLS") != std::string::npos;
}

class DovecotTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { Certificates.reset(); }

  void SetUp() override {
    mailbox.AddGenerated(40);
    mailbox.AddCatalogue();
    mailbox.WriteMaildir(server.MaildirPath());
    server.EnableTls(Certificates->Valid().Certificate, Certificates->Valid().Key);
    server.Start();
    // Without TLS there is no certificate to check: --cafile would be a
    // usage error.
    const ProcessResult plain =
        RunProcess({TallyfenPath(), "--check", "--server", "localhost:" + std::to_string(server.Port()),
                    "--user", kUser, "--tls", "off"},
                   std::string(kPassword) + "\n");
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    plainListing = WithoutDate(plain.out);
    ASSERT_EQ(plainListing.substr(0, plainListing.find(' ')), std::to_string(mailbox.Count()));
  }

  static ProcessResult Check(const std::string& serverText, std::vector<std::string> options) {
    std::vector<std::string> argv = {TallyfenPath(), "--check", "--server", serverText,
                                     "--user",       kUser,     "--cafile", Certificates->CAFile()};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProcess(argv, std::string(kPassword) + "\n");
  }

  static std::unique_ptr<TestCertificates> Certificates;
  MailboxBuilder mailbox{9};
  DovecotServer server{kUser, kPassword};
  std::string plainListing;
};

std::unique_ptr<TestCertificates> DovecotTlsTest::Certificates;

// Both ways to TLS list what the plain check lists, and Dovecot records the
// logins as made over TLS (the plain one not).
TEST_F(DovecotTlsTest, ChecksOverPop3sAndOverStlsListWhatAPlainCheckLists) {
  const std::string tlsPort = std::to_string(server.TlsPort());
  const std::string port = std::to_string(server.Port());
  const struct {
    std::string server;
    std::vector<std::string> options;
  } cases[] = {
      {"pop3s://localhost:" + tlsPort, {}},
      {"POP3S://127.0.0.1:" + tlsPort + "/", {}},
      {"localhost:" + port, {}},
      {"pop3://localhost:" + port, {"--tls", "required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const ProcessResult result = Check(c.server, c.options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(WithoutDate(result.out), plainListing);
  }
  const std::vector<std::string> logins = server.Logins(5);
  ASSERT_EQ(logins.size(), 5u);
  EXPECT_FALSE(EndsInTls(logins[0])) << logins[0];
  for (size_t i = 1; i < logins.size(); ++i) EXPECT_TRUE(EndsInTls(logins[i])) << logins[i];
}

// On the plain port only the greeting, CAPA, STLS and its "+OK" cross in
// plain text; then the handshake begins, and neither the user name nor the
// password is ever seen.
TEST_F(DovecotTlsTest, AfterStlsNothingCrossesInPlainText) {
  TcpRelay relay(server.Port());
  const ProcessResult result = Check("localhost:" + std::to_string(relay.Port()), {});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(WithoutDate(result.out), plainListing);
  const std::string& fromClient = relay.FromClient();
  const std::string plainCommands = "CAPA\r\nSTLS\r\n";
  ASSERT_GT(fromClient.size(), plainCommands.size());
  EXPECT_EQ(fromClient.substr(0, plainCommands.size()), plainCommands);
  EXPECT_EQ(fromClient[plainCommands.size()], '\x16') << "a TLS handshake record";
  EXPECT_EQ(fromClient.find("USER"), std::string::npos);
  EXPECT_EQ(fromClient.find(kPassword), std::string::npos);
  const std::string& fromServer = relay.FromServer();
  const size_t stlsReply = fromServer.find("\r\n.\r\n+OK");
  ASSERT_NE(stlsReply, std::string::npos) << fromServer.substr(0, 300);
  EXPECT_EQ(fromServer.compare(0, 4, "+OK "), 0);
  EXPECT_NE(fromServer.substr(0, stlsReply).find("\r\nSTLS\r\n"), std::string::npos);
  const size_t handshake = fromServer.find("\r\n", stlsReply + 5) + 2;
  ASSERT_LT(handshake, fromServer.size());
  EXPECT_EQ(fromServer[handshake], '\x16') << "a TLS handshake record";
}

TEST_F(DovecotTlsTest, TlsRunsInsideTheSocksTunnelsAndChecksTheMailServersName) {
  SocksServer dante(SocksServer::kDante);
  dante.Start();
  SocksServer microsocks(SocksServer::kMicrosocks);
  microsocks.Start();
  const std::string pop3s = "pop3s://localhost:" + std::to_string(server.TlsPort());
  const std::string stls = "localhost:" + std::to_string(server.Port());
  const struct {
    std::string server;
    std::string proxy;
  } routes[] = {
      {pop3s, "socks4://127.0.0.1:" + std::to_string(dante.Port())},
      {pop3s, "socks5://127.0.0.1:" + std::to_string(dante.Port())},
      {pop3s, "socks5://127.0.0.1:" + std::to_string(microsocks.Port())},
      {stls, "socks5://127.0.0.1:" + std::to_string(microsocks.Port())},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.server + " through " + route.proxy);
    const ProcessResult result = Check(route.server, {"--proxy", route.proxy, "--tls", "required"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(WithoutDate(result.out), plainListing);
  }
}

// --serverinfo on the plain port: STLS is taken, and what is shown is the
// capabilities asked for again over TLS, the certificate the test's authority
// signed, and no login.
TEST_F(DovecotTlsTest, ServerInfoShowsTheSessionAfterStlsAndLogsInToNothing) {
  const size_t loginsBefore = server.Logins(1).size();
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--serverinfo", "--server", "localhost:" + std::to_string(server.Port()),
                  "--cafile", Certificates->CAFile(), "--tls", "required"},
                 "");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (const std::string& line :
       {std::string("Greeting: +OK "), std::string("\nCapabilities:\n"), std::string("\n  TOP\n"),
        std::string("\n  UIDL\n"), std::string("\nCertificate issuer: CN=Tallyfen test CA"),
        "\nPublic key pin: " + TestCertificates::PinByOpenSSLProgram(Certificates->Valid().Certificate)}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in:\n" << result.out;
  }
  // Over TLS the server no longer offers STLS; the plain CAPA is forgotten.
  EXPECT_EQ(result.out.find("\n  STLS\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Not accepted"), std::string::npos) << result.out;
  // Dovecot notes the session's end without a login attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.LogText().find("no auth attempts") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server.LogText().find("no auth attempts"), std::string::npos) << server.LogText();
  EXPECT_EQ(server.Logins(1).size(), loginsBefore);
}

}  // namespace
