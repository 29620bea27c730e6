// `tallyfen --check` against Dovecot's IMAP server over the same Maildir as
// its POP3 server: the same listing message for message, over every way to
// TLS and with every sign-in, and no flag changed by the check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/line_connection.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/token_check_endpoint.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/test_certificates.h"

namespace {

const char kUser[] = "bugs";
const char kPassword[] = "imap \"mailbox\" secret\\7";
const char kToken[] = "ya29.a0Af-good-imap-token-55e1";

// The output after its count line, and the count line's number.
struct Listing {
  std::string count;
  std::string lines;
};

Listing Split(const std::string& out) {
  const size_t end = out.find('\n');
  if (end == std::string::npos) return {};
  const std::string first = out.substr(0, end);
  const size_t word = first.rfind(" meldinger");
  const size_t blank = first.rfind(' ', word - 1);
  return {first.substr(blank + 1, word - blank - 1), out.substr(end + 1)};
}

// The flags of every message, read by a session of the test's own.
std::string FlagsOf(int port) {
  TIdTCPClient client;
  client.Host = DovecotServer::Host();
  client.Port = port;
  client.ReadTimeout = 10000;
  client.Open();
  std::string flags;
  const auto until = [&client, &flags](const std::string& tag) {
    for (;;) {
      const std::string line = client.ReadLine();
      if (line.rfind(tag + " ", 0) == 0) {
        EXPECT_EQ(line.substr(tag.size() + 1, 2), "OK") << line;
        return;
      }
      if (line.find(" FETCH ") != std::string::npos) flags += line + "\n";
    }
  };
  until("*");
  client.WriteLine(std::string("a LOGIN ") + kUser + " \"imap \\\"mailbox\\\" secret\\\\7\"");
  until("a");
  client.WriteLine("b EXAMINE INBOX");
  until("b");
  client.WriteLine("c FETCH 1:* (FLAGS)");
  until("c");
  client.WriteLine("d LOGOUT");
  client.Close();
  return flags;
}

class DovecotImapCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { Certificates.reset(); }

  void SetUp() override {
    char pattern[] = "/tmp/tallyfen-imap-check-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    std::ofstream(folder + "/password") << kPassword << "\n";
    std::ofstream(folder + "/token") << kToken << "\n";
    mailbox.AddGenerated(80);
    mailbox.AddCatalogue();
    mailbox.AddGenerated(40, 0.2);
    mailbox.WriteMaildir(server.MaildirPath());
    server.EnableTls(Certificates->Valid().Certificate, Certificates->Valid().Key);
    server.EnableOAuth2(endpoint.Url());
    server.EnableImap();
    server.Start();
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

  ProcessResult Check(const std::string& serverText, const std::string& auth, const std::string& secretFile,
                      std::vector<std::string> options = {}) const {
    std::vector<std::string> argv = {TallyfenPath(),
                                     "--check",
                                     "--server",
                                     serverText,
                                     "--user",
                                     kUser,
                                     "--auth",
                                     auth,
                                     "--password-command",
                                     "cat '" + folder + "/" + secretFile + "'"};
    // A certificate to trust means TLS: it does not go with --tls off.
    const bool plain = std::find(options.begin(), options.end(), "off") != options.end();
    if (!plain) argv.insert(argv.end(), {"--cafile", Certificates->CAFile()});
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProcess(argv, "");
  }

  std::string Port(int port) const { return "localhost:" + std::to_string(port); }

  static std::unique_ptr<TestCertificates> Certificates;
  std::string folder;
  MailboxBuilder mailbox{17};
  IntrospectionEndpoint endpoint{kToken, kUser};
  DovecotServer server{kUser, kPassword};
};

std::unique_ptr<TestCertificates> DovecotImapCheckTest::Certificates;

// Every way to IMAP lists what POP3 lists, and Dovecot records the login as
// made with the mechanism asked for, over TLS where TLS was asked for.
TEST_F(DovecotImapCheckTest, EveryWayToImapListsWhatPop3Lists) {
  const ProcessResult pop3 = Check("pop3s://" + Port(server.TlsPort()), "plain", "password");
  ASSERT_EQ(pop3.exitStatus, 0) << pop3.err;
  const Listing expected = Split(pop3.out);
  std::string fromMailbox;
  for (const std::string& line : mailbox.ExpectedListing()) fromMailbox += line + "\n";
  ASSERT_EQ(expected.lines, fromMailbox);
  ASSERT_EQ(expected.count, std::to_string(mailbox.Count()));

  const struct {
    std::string server;
    std::string auth;
    std::string secretFile;
    std::vector<std::string> options;
    std::string method;  // as Dovecot's log names it
    bool tls;
  } cases[] = {
      // LOGIN in plain text to a loopback server, and its quoted password.
      {"imap://" + Port(server.ImapPort()), "user", "password", {"--tls", "off"}, "method=PLAIN", false},
      // STARTTLS, then AUTHENTICATE PLAIN chosen by itself.
      {"imap://" + Port(server.ImapPort()), "auto", "password", {}, "method=PLAIN", true},
      {"imaps://" + Port(server.ImapsPort()), "user", "password", {}, "method=PLAIN", true},
      {"imaps://" + Port(server.ImapsPort()), "plain", "password", {}, "method=PLAIN", true},
      {"imaps://" + Port(server.ImapsPort()), "xoauth2", "token", {}, "method=XOAUTH2", true},
      {"imap://" + Port(server.ImapPort()), "xoauth2", "token", {}, "method=XOAUTH2", true},
      {"imap://" + Port(server.ImapPort()), "oauthbearer", "token", {}, "method=OAUTHBEARER", true},
  };
  size_t logins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth + " to " + c.server);
    const ProcessResult result = Check(c.server, c.auth, c.secretFile, c.options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Listing listing = Split(result.out);
    EXPECT_EQ(listing.count, expected.count);
    EXPECT_EQ(listing.lines, expected.lines);
    const std::vector<std::string> lines = server.Logins(++logins, "imap");
    ASSERT_EQ(lines.size(), logins);
    EXPECT_NE(lines.back().find(c.method), std::string::npos) << lines.back();
    EXPECT_EQ(lines.back().find(", TLS") != std::string::npos, c.tls) << lines.back();
    EXPECT_EQ((result.out + result.err).find(kToken), std::string::npos);
  }
  EXPECT_EQ(endpoint.Tokens(), std::vector<std::string>(3, kToken));
}

// The JSON objects of a bug report are the same whichever protocol ran.
TEST_F(DovecotImapCheckTest, JsonReportsAreThoseOfPop3) {
  const auto reports = [](const std::string& out) {
    std::string lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start + 1);
      if (line.find("\"type\":\"count\"") == std::string::npos) lines += line;
    }
    return lines;
  };
  const ProcessResult pop3 = Check("pop3s://" + Port(server.TlsPort()), "plain", "password", {"--json"});
  const ProcessResult imap = Check("imaps://" + Port(server.ImapsPort()), "plain", "password", {"--json"});
  ASSERT_EQ(pop3.exitStatus, 0) << pop3.err;
  ASSERT_EQ(imap.exitStatus, 0) << imap.err;
  EXPECT_NE(reports(imap.out).find("\"from\":\""), std::string::npos) << imap.out;
  EXPECT_EQ(reports(imap.out), reports(pop3.out));
}

// The check opens the mailbox read-only and peeks: no message is marked
// \Seen. The read-back is seen to work on a message the test itself reads.
TEST_F(DovecotImapCheckTest, TheCheckChangesNoFlag) {
  const std::string before = FlagsOf(server.ImapPort());
  ASSERT_EQ(before.find("\\Seen"), std::string::npos) << before;
  const ProcessResult result = Check("imaps://" + Port(server.ImapsPort()), "auto", "password");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(FlagsOf(server.ImapPort()), before);

  // A reading that does not peek marks the message: the read-back sees it.
  TIdTCPClient reader;
  reader.Host = DovecotServer::Host();
  reader.Port = server.ImapPort();
  reader.ReadTimeout = 10000;
  reader.Open();
  reader.ReadLine();
  reader.WriteLine(std::string("a LOGIN ") + kUser + " \"imap \\\"mailbox\\\" secret\\\\7\"");
  reader.WriteLine("b SELECT INBOX");
  reader.WriteLine("c FETCH 2 (BODY[HEADER])");
  reader.WriteLine("d LOGOUT");
  while (reader.ReadLine().rfind("d ", 0) != 0) {
  }
  reader.Close();
  const std::string after = FlagsOf(server.ImapPort());
  EXPECT_NE(after.find("* 2 FETCH (FLAGS (\\Seen))"), std::string::npos) << after;
  EXPECT_EQ(after.find("\\Seen"), after.rfind("\\Seen")) << after;
}

// --serverinfo over STARTTLS shows the greeting, the capabilities asked
// again inside TLS, and the certificate, and logs out without logging in.
TEST_F(DovecotImapCheckTest, ServerInfoShowsWhatTheImapServerOffersOverTls) {
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--serverinfo", "--server", "imap://" + Port(server.ImapPort()), "--cafile",
                  Certificates->CAFile()},
                 "");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("Greeting: * OK [CAPABILITY IMAP4rev1"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Capabilities:\n  IMAP4rev1\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n  AUTH=PLAIN\n"), std::string::npos) << result.out;
  // Asked again inside TLS: STARTTLS is no longer offered there.
  EXPECT_EQ(result.out.find("\n  STARTTLS\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nTLS: TLSv1."), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nPublic key pin: sha256//"), std::string::npos) << result.out;
  // Dovecot logs the session's end without a login.
  std::string log;
  for (int i = 0;
       i < 200 && (log = server.LogText()).find("imap-login: Info: Disconnected") == std::string::npos; ++i)
    usleep(50 * 1000);
  EXPECT_NE(log.find("no auth attempts"), std::string::npos) << log;
  EXPECT_EQ(log.find("imap-login: Info: Login:"), std::string::npos) << log;
}

// --new over IMAP: a second check lists nothing, a message that arrives
// afterwards is listed alone, and another folder keeps a state of its own.
TEST_F(DovecotImapCheckTest, NewListsOnlyMessagesThatArrivedSinceTheLastCheck) {
  const std::string state = folder + "/state";
  const std::vector<std::string> options = {"--new", state, "--json"};
  const std::string imaps = "imaps://" + Port(server.ImapsPort());
  const auto listed = [](const std::string& out) {
    size_t count = 0;
    for (size_t at = 0; (at = out.find("\"type\":\"bug_report\"", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const ProcessResult first = Check(imaps, "plain", "password", options);
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(listed(first.out), mailbox.ExpectedListing().size());
  const ProcessResult second = Check(imaps, "plain", "password", options);
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_NE(second.out.find("\"new\":0"), std::string::npos) << second.out;
  EXPECT_EQ(listed(second.out), 0u);

  MailboxBuilder more(29);
  for (size_t i = 0; i < mailbox.Count(); ++i) more.Add(subjects::Plain("filler"));
  more.Add(subjects::Plain("BUG REPORT: arrived later"));
  const std::string written = more.WriteMessage(server.MaildirPath(), mailbox.Count() + 1);
  ASSERT_FALSE(written.empty());
  std::system(("chown --reference='" + server.MaildirPath() + "' '" + written + "'").c_str());
  const ProcessResult third = Check(imaps, "plain", "password", options);
  ASSERT_EQ(third.exitStatus, 0) << third.err;
  EXPECT_NE(third.out.find("\"new\":1"), std::string::npos) << third.out;
  EXPECT_EQ(listed(third.out), 1u);
  EXPECT_NE(third.out.find("BUG REPORT: arrived later"), std::string::npos) << third.out;

  // The same file for another folder is another mailbox's state.
  const ProcessResult other = Check(imaps, "plain", "password", {"--new", state, "--folder", "Archive"});
  EXPECT_EQ(other.exitStatus, 1);
  EXPECT_NE(other.err.find("written for another server or user"), std::string::npos) << other.err;
}

}  // namespace
