// The Dovecot harness and the mailbox builder, checked with a plain POP3
// conversation of our own, so that the end-to-end tests stand on known ground.
#include "tests/harness/dovecot_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pop3/sasl.h"
#include "tests/harness/token_check_endpoint.h"
#include "tests/harness/mailbox_builder.h"

namespace {

const char kUser[] = "tester";
const char kPassword[] = "harness pass #1";

// A blocking POP3 line conversation over loopback.
class RawPop3 {
 public:
  // The password holds spaces and a '#', and the test expects "+OK" when it goes out as all the
  // text after "PASS ", so the whole rest of the line must count as the password.
  explicit RawPop3(int port) {
    // If socket() fails, the connect below fails on the bad descriptor, so Connected() reports
    // false instead of the constructor throwing.
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPop3() { close(FSocket); }
  bool Connected() const { return FConnected; }

  // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, which
  // would end the whole test binary; a short or failed send fails the test.
  void Send(const std::string& line) {
    std::string bytes = line + "\r\n";
    ASSERT_EQ(send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next line without its CR LF; "<closed>" when the server closed.
  std::string Line() {
    // One recv can carry several lines, such as a whole TOP reply, so bytes after the first CR LF
    // stay in FPending for later calls; a bare LF never ends a line here.
    size_t end;
    while ((end = FPending.find("\r\n")) == std::string::npos) {
      char buffer[4096];
      ssize_t n = recv(FSocket, buffer, sizeof buffer, 0);
      // recv gives 0 when the peer closes and -1 on error, and both end up as "<closed>", so
      // callers cannot loop forever on a dead socket.
      if (n <= 0) return "<closed>";
      FPending.append(buffer, static_cast<size_t>(n));
    }
    std::string line = FPending.substr(0, end);
    FPending.erase(0, end + 2);
    return line;
  }
  // Only the status line is read; for a multi-line answer, call Block next to read the rest.
  std::string Command(const std::string& line) {
    Send(line);
    return Line();
  }
  // The lines of a multi-line answer up to its "." line, dot-stuffing undone.
  std::vector<std::string> Block() {
    std::vector<std::string> lines;
    // Stopping at "<closed>" as well as "." keeps a server that closes mid-answer from hanging the
    // loop.
    for (std::string line = Line(); line != "." && line != "<closed>"; line = Line()) {
      // Only a leading ".." loses its first dot, so "..x" becomes ".x" and ".x" stays as it is.
      lines.push_back(line.rfind("..", 0) == 0 ? line.substr(1) : line);
    }
    return lines;
  }

 private:
  int FSocket;
  bool FConnected = false;
  std::string FPending;
};

// Text after the last LF is dropped and CRs are kept, so "a\nb\n" gives {"a","b"} and "a\nb" gives
// only {"a"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(DovecotServerTest, ServesTheBuiltMailboxInMessageOrder) {
  MailboxBuilder mailbox(7);
  mailbox.AddCatalogue();
  mailbox.AddGenerated(60);
  DovecotServer server(kUser, kPassword);
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();

  RawPop3 pop(server.Port());
  ASSERT_TRUE(pop.Connected());
  EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
  EXPECT_EQ(pop.Command(std::string("USER ") + kUser).substr(0, 3), "+OK");
  EXPECT_EQ(pop.Command(std::string("PASS ") + kPassword).substr(0, 3), "+OK") << server.LogText();

  // The size the server counts has every line ended by CR LF.
  size_t octets = 0;
  // STAT must report the count and the octet total for the messages the builder wrote, taken in
  // numbering order.
  for (size_t n = 1; n <= mailbox.Count(); ++n) {
    std::string message = mailbox.MessageOf(n);
    // Every LF in the builder's text goes out as CR LF, so each line adds one octet: "A\nB\n" is 4
    // bytes in 2 lines, which makes 6 octets.
    octets += message.size() + Lines(message).size();
  }
  EXPECT_EQ(pop.Command("STAT"), "+OK " + std::to_string(mailbox.Count()) + " " + std::to_string(octets));

  for (size_t n = 1; n <= mailbox.Count(); ++n) {
    // TOP with 0 body lines returns the header and then the empty line that ends it, which is why
    // "" is appended to the expected lines.
    ASSERT_EQ(pop.Command("TOP " + std::to_string(n) + " 0").substr(0, 3), "+OK") << "message " << n;
    std::vector<std::string> expected = Lines(mailbox.HeaderOf(n));
    expected.push_back("");
    ASSERT_EQ(pop.Block(), expected) << "message " << n;
  }
  EXPECT_EQ(pop.Command("QUIT").substr(0, 3), "+OK");
}

// A fresh connection is made for each case; USER is accepted even for an unknown name, so the
// refusal is expected only at PASS.
TEST(DovecotServerTest, RefusesAWrongPasswordAndUnknownUser) {
  DovecotServer server(kUser, kPassword);
  server.Start();
  struct Case {
    std::string user, password;
  } cases[] = {{kUser, "not the password"}, {"nobody-here", kPassword}};
  for (const Case& c : cases) {
    RawPop3 pop(server.Port());
    ASSERT_TRUE(pop.Connected());
    EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
    EXPECT_EQ(pop.Command("USER " + c.user).substr(0, 3), "+OK");
    EXPECT_EQ(pop.Command("PASS " + c.password).substr(0, 4), "-ERR") << "user " << c.user;
  }
}

TEST(DovecotServerTest, StopFreesThePortAndTheFolderGoes) {
  std::string folder;
  int port;
  {
    DovecotServer server(kUser, kPassword);
    server.Start();
    port = server.Port();
    folder = server.MaildirPath();
    {
      // The inner scope closes this connection before Stop, so no open client is left when the
      // port is checked.
      RawPop3 pop(port);
      ASSERT_TRUE(pop.Connected());
      EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
    }
    server.Stop();
    RawPop3 refused(port);
    EXPECT_FALSE(refused.Connected());
    struct stat info;
    // Stop frees the port but leaves the maildir in place; the folder goes only when the server
    // object is destroyed at the end of this scope.
    EXPECT_EQ(stat(folder.c_str(), &info), 0);
  }
  struct stat info;
  EXPECT_NE(stat(folder.c_str(), &info), 0);
}

// The token mechanisms as the server speaks them, with tokens checked at an
// endpoint of the test's own, and the password still good for PLAIN.
TEST(DovecotServerTest, WithOAuth2ChecksTokensAtTheIntrospectionEndpoint) {
  IntrospectionEndpoint endpoint("good-token-1", kUser);
  DovecotServer server(kUser, kPassword);
  server.EnableOAuth2(endpoint.Url());
  server.Start();
  {
    RawPop3 pop(server.Port());
    ASSERT_TRUE(pop.Connected());
    EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
    // XOAUTH2 is sent without an initial response, so the server answers with an empty "+ "
    // continuation.
    EXPECT_EQ(pop.Command("AUTH XOAUTH2"), "+ ");
    EXPECT_EQ(pop.Command(XOAuth2Response(kUser, "good-token-1")), "+OK Logged in.") << server.LogText();
  }
  {
    RawPop3 pop(server.Port());
    EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
    EXPECT_EQ(pop.Command("AUTH XOAUTH2"), "+ ");
    // A refused token gets a "+ " challenge carrying the status and not an immediate -ERR; the
    // empty line sent afterwards is what draws the final failure.
    const std::string challenge = pop.Command(XOAuth2Response(kUser, "stale-token"));
    ASSERT_EQ(challenge.substr(0, 2), "+ ");
    EXPECT_EQ(ChallengeStatus(challenge.substr(2)), "401") << challenge;
    EXPECT_EQ(pop.Command(""), "-ERR [AUTH] Authentication failed.");
  }
  {
    RawPop3 pop(server.Port());
    EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
    const std::string response = OAuthBearerResponse(kUser, "127.0.0.1", server.Port(), "good-token-1");
    EXPECT_EQ(pop.Command("AUTH OAUTHBEARER " + response), "+OK Logged in.");
  }
  {
    RawPop3 pop(server.Port());
    EXPECT_EQ(pop.Line().substr(0, 3), "+OK");
    EXPECT_EQ(pop.Command("AUTH PLAIN " + PlainResponse(kUser, kPassword)), "+OK Logged in.");
  }
  // Only the token mechanisms reach the endpoint, in the order they were used; the PLAIN login
  // adds nothing to this list.
  EXPECT_EQ(endpoint.Tokens(), (std::vector<std::string>{"good-token-1", "stale-token", "good-token-1"}));
  EXPECT_NE(server.LogText().find("method=XOAUTH2"), std::string::npos);
  EXPECT_NE(server.LogText().find("method=OAUTHBEARER"), std::string::npos);
}

}  // namespace
