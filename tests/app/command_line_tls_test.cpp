// The TLS options of the command line, the server forms that choose TLS, and
// the tallyfen program's failures against servers whose certificates are not
// accepted.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/status_check.h"
#include "tests/harness/child_process.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/test_certificates.h"

namespace {

const char kPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(SplitServerText, TheSchemeOrPort995ChoosesTlsFromTheFirstByte) {
  const struct {
    std::string text;
    std::string host;
    int port;
    bool tls;
  } cases[] = {
      {"pop3s://pop.example.com", "pop.example.com", 995, true},
      {"pop3s://pop.example.com:1995", "pop.example.com", 1995, true},
      {"POP3S://pop.example.com/", "pop.example.com", 995, true},
      {"pop.example.com:995", "pop.example.com", 995, true},
      {"pop3://pop.example.com", "pop.example.com", 110, false},
      {"pop3://pop.example.com:995", "pop.example.com", 995, false},
      {"Pop3://pop.example.com:2110/", "pop.example.com", 2110, false},
      {"pop.example.com", "pop.example.com", 110, false},
      {"pop.example.com:110", "pop.example.com", 110, false},
      {"imap://pop.example.com", "imap://pop.example.com", 110, false},
      {"pop3s:/pop.example.com", "pop3s:/pop.example.com", 110, false},
  };
  // SCOPED_TRACE attaches the input text to every failed expectation in the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TServerAddress address = SplitServerText(c.text);
    EXPECT_EQ(address.Host, c.host);
    EXPECT_EQ(address.Port, c.port);
    EXPECT_EQ(address.ImplicitTLS, c.tls);
  }
}

TEST(ParseCommandLine, ReadsTheTlsOptionsAndNamesWhatIsWrong) {
  using C = TCommandLine;
  const std::vector<std::string> check = {"--check", "--server", "pop.example.com", "--user", "u"};
  // Puts the base check arguments in front: with({"--tls", "required"}) gives "--check --server
  // pop.example.com --user u --tls required".
  auto with = [&check](std::vector<std::string> more) {
    more.insert(more.begin(), check.begin(), check.end());
    return more;
  };
  const struct {
    std::vector<std::string> arguments;
    C::TAction action;
    TTLSUse use;
    std::string caFile;
    std::string pin;
    // Only a part of the expected message; the loop matches it with find, not with equality.
    std::string error;  // part of it
  } cases[] = {
      {check, C::caCheck, tuAuto, "", "", ""},
      {with({"--tls", "required"}), C::caCheck, tuRequired, "", "", ""},
      {with({"--tls=OFF"}), C::caCheck, tuOff, "", "", ""},
      {with({"--tls", "sometimes"}), C::caError, tuAuto, "", "", "--tls must be auto, required or off"},
      {with({"--cafile", "/etc/ca.pem", "--pin", kPin}), C::caCheck, tuAuto, "/etc/ca.pem", kPin, ""},
      {with({"--pin", std::string(kPin) + ";" + kPin}), C::caCheck, tuAuto, "",
       std::string(kPin) + ";" + kPin, ""},
      {with({"--pin", "sha256//tooshort="}), C::caError, tuAuto, "", "", "--pin must be sha256//"},
      {with({"--pin", std::string(kPin) + ";"}), C::caError, tuAuto, "", "", "--pin must be sha256//"},
      {with({"--pin", "md5//AAAAAAAAAAAAAAAAAAAAAA=="}), C::caError, tuAuto, "", "",
       "--pin must be sha256//"},
      {{"--check", "--server", "pop3s://pop.example.com", "--user", "u", "--tls", "off"},
       C::caError,
       tuAuto,
       "",
       "",
       "--tls off cannot reach a pop3s:// server"},
      {{"--check", "--server", "pop.example.com:995", "--user", "u", "--tls", "off"},
       C::caError,
       tuAuto,
       "",
       "",
       "--tls off cannot reach a pop3s:// server"},
      // The window takes the certificate options, and always uses auto.
      {{"--server", "pop3s://pop.example.com", "--cafile", "ca.pem", "--pin", kPin},
       C::caWindow,
       tuAuto,
       "ca.pem",
       kPin,
       ""},
      {{"--tls", "required"}, C::caError, tuAuto, "", "", "--tls works only with --check"},
  };
  // The arguments are joined with spaces into the trace so that a failure shows the whole command
  // line.
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& argument : c.arguments) joined += argument + " ";
    SCOPED_TRACE(joined);
    const TCommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.Action, c.action) << line.Error;
    // For a refused command line the TLS fields are not compared; only the message is.
    if (c.action == C::caError) {
      EXPECT_NE(line.Error.find(c.error), std::string::npos) << line.Error;
      continue;
    }
    EXPECT_EQ(line.TLS, c.use);
    EXPECT_EQ(line.CAFile, c.caFile);
    EXPECT_EQ(line.Pin, c.pin);
  }
}

// The program's side of each certificate problem: its own message, exit
// status 1, and nothing sent to the server after the handshake.
TEST(CommandLineTls, EachCertificateProblemFailsTheCheckWithItsOwnMessage) {
  // The program gets the test CA through --cafile, so each case fails on its own certificate
  // problem: self-signed, expired, or issued for another name.
  const TestCertificates certificates;
  const struct {
    const char* name;
    const TestCertificates::Server& server;
    std::string message;
  } cases[] = {
      {"self-signed", certificates.SelfSigned(),
       "The server's certificate is not trusted (self-signed certificate): localhost."},
      {"expired", certificates.Expired(),
       "The server's certificate expired on " + certificates.ExpiredOn() + "."},
      {"other name", certificates.OtherName(),
       "The server's certificate is for mail.example.org, not localhost."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Script script;
    // The server starts TLS at once with the case's certificate; the greeting, login and quit that
    // follow are never reached when the handshake is refused.
    script.StartTls(c.server.Certificate, c.server.Key).Greeting().Login("u", "pw").Quit();
    ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
    // "pw\n" matches the password in the script's Login step.
    const ProcessResult result =
        RunProcess({TallyfenPath(), "--check", "--server", "pop3s://localhost:" + std::to_string(peer.Port()),
                    "--user", "u", "--cafile", certificates.CAFile()},
                   "pw\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tallyfen: " + c.message + "\n");
    // An empty Received shows that the program sent nothing once the certificate was refused.
    EXPECT_EQ(peer.Received(), "");
  }
}

TEST(CommandLineTls, RequiredTlsFailsBeforeTheUserNameAgainstAServerWithoutStls) {
  // The CAPA reply lists USER and TOP but not STLS, which --tls required needs before the user
  // name is sent.
  ScriptedPeer peer({script::Send("+OK ready\r\n"), script::ExpectLine("CAPA"),
                     script::Send("+OK\r\nUSER\r\nTOP\r\n.\r\n"), script::ExpectLine("Quit")});
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user",
                  "u", "--tls", "required"},
                 "pw\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "tallyfen: The connection is not encrypted: the server does not offer STLS.\n");
  EXPECT_EQ(peer.Problems(), "");
  // Only CAPA and the closing Quit arrive; no USER line, and Problems is empty because the script
  // ran as written.
  EXPECT_EQ(peer.Received(), "CAPA\r\nQuit\r\n");
}

}  // namespace
