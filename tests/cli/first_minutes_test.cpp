// What a new user meets first: mistyped words on the command line, and a
// port that speaks TLS from the first byte reached without the prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/test_certificates.h"

using namespace script;

namespace {

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

const char kPasswordRefused[] =
    "tallyfen: --password is not taken: other users could read it on the command line; give the password on "
    "standard input, or with --password-command CMD, or from the keyring (--store-password)";

// Usage errors, each with its exit status and first line; a password given
// as an argument is never repeated.
TEST(FirstMinutes, MistypedWordsAreUsageErrorsThatSayWhatToWrite) {
  const std::string scheme = "; use pop3://, pop3s://, imap:// or imaps:// (or HOST[:PORT] for POP3)";
  const struct {
    std::vector<std::string> arguments;
    std::string firstLine;
  } cases[] = {
      {{"--check", "--server", "pop://mail.example.com", "--user", "u"},
       "tallyfen: --server: unknown scheme pop://" + scheme},
      {{"--serverinfo", "--server", "IMSP://mail.example.com:406"},
       "tallyfen: --server: unknown scheme IMSP://" + scheme},
      {{"--server", "pop3+tls://mail.example.com"},
       "tallyfen: --server: unknown scheme pop3+tls://" + scheme},
      {{"--check", "--server", "h", "--user", "u", "--new", "false"},
       "tallyfen: --new takes a file name, not false (--no-new turns it off; ./false names a file)"},
      {{"--check", "--server", "h", "--user", "u", "--new", "TRUE"},
       "tallyfen: --new takes a file name, not TRUE (--no-new turns it off; ./TRUE names a file)"},
      {{"--check", "--server", "h", "--user", "u", "--password", "s3cret-pw"}, kPasswordRefused},
      {{"--check", "--server", "h", "--user", "u", "--password=s3cret-pw"}, kPasswordRefused},
      {{"--server", "h", "--bogus", "x", "--password", "s3cret-pw"}, kPasswordRefused},
  };
  char folder[] = "/tmp/tallyfen_words_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(folder), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstLine);
    std::vector<std::string> arguments = {TallyfenPath()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(arguments, "");
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(FirstLine(result.err), c.firstLine);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ((result.out + result.err).find("s3cret"), std::string::npos);
  }
  EXPECT_NE(access("false", F_OK), 0) << "no state file named false";
  EXPECT_EQ(chdir(cwd), 0);
  rmdir(folder);
}

// A missing CA file is named as such, not as an OpenSSL library failure.
TEST(FirstMinutes, AMissingCaFileSaysSo) {
  ScriptedPeer peer({Drain()}, std::chrono::seconds(10));
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--serverinfo", "--server",
                  "pop3s://127.0.0.1:" + std::to_string(peer.Port()), "--cafile", "/nonexistent/ca.pem"},
                 "");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(FirstLine(result.err),
            "tallyfen: Cannot read the certificates in /nonexistent/ca.pem: No such file or directory.");
}

// --serverinfo on a certificate the system does not trust ends with the two
// ways on: a CA file, or the pin it printed.
TEST(FirstMinutes, ServerInfoOnAnUntrustedCertificateNamesTheWaysOn) {
  const TestCertificates certificates;
  Pop3Script script;
  script.StartTls(certificates.SelfSigned().Certificate, certificates.SelfSigned().Key).Greeting();
  ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
  const ProcessResult result = RunProcess(
      {TallyfenPath(), "--serverinfo", "--server", "pop3s://localhost:" + std::to_string(peer.Port())}, "");
  const std::string pin = TestCertificates::PinByOpenSSLProgram(certificates.SelfSigned().Certificate);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(
      result.out.find("Not accepted: The server's certificate is not trusted (self-signed certificate)"),
      std::string::npos)
      << result.out;
  const std::string last =
      "To accept it: --cafile FILE (its authority's certificate, or this one if it is "
      "self-signed), or --pin " +
      pin + "\n";
  ASSERT_GE(result.out.size(), last.size());
  EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last);
}

// A plain-text connection to a port that speaks TLS from the first byte gets
// no greeting: the first bytes are a TLS record, or nothing comes (the
// server waits for the client's hello). Either way the check says which
// prefix reaches it, promptly, and sends nothing.
TEST(FirstMinutes, APortThatSpeaksTlsFromTheFirstByteIsNamedSo) {
  // A TLS alert record, as some servers send to a client that says nothing.
  const std::string record("\x16\x03\x03\x00\x02\x02\x28", 7);
  const struct {
    const char* name;
    std::vector<PeerStep> steps;
    std::string scheme;
    std::string secure;
    std::vector<std::string> options;
  } cases[] = {
      {"TLS record, POP3", {Send(record), Drain()}, "", "pop3s", {"--check", "--user", "u"}},
      {"TLS record, IMAP", {Send(record), Drain()}, "imap://", "imaps", {"--check", "--user", "u"}},
      {"silent, POP3", {Drain()}, "", "pop3s", {"--check", "--user", "u", "--timeout", "1"}},
      {"silent, IMAP, serverinfo", {Drain()}, "imap://", "imaps", {"--serverinfo", "--timeout", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.steps, std::chrono::seconds(30));
    const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
    std::vector<std::string> arguments = {TallyfenPath(), "--server", c.scheme + address};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProcessResult result = RunProcess(arguments, "pw\n");
    peer.Finish();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tallyfen: No greeting from " + address +
                              ". If this port speaks TLS from the first byte, use " + c.secure + "://" +
                              address + ".\n");
    EXPECT_EQ(peer.Received(), "");
    // Well inside the reply limit (120 s), and for a record inside the
    // greeting's own limit too.
    EXPECT_LT(result.wallSeconds, 9);
  }
}

}  // namespace
