#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_intercept.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "pop3/sasl.h"
#include "tests/pop3/pop3_fixture.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;

const std::string kCapaWithStls = "+OK\r\nSTLS\r\nUSER\r\n.\r\n";
const std::string kCapaOverTls = "+OK\r\nUSER\r\nSASL PLAIN\r\nPIPELINING\r\n.\r\n";

class Pop3Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() { Certificates = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { Certificates.reset(); }

  // Points the client at the peer by name, trusting the test authority.
  static void PointByName(TIdPOP3& pop, int port) {
    pop.Host = "localhost";
    pop.Port = port;
    pop.UserId = kUser;
    pop.Password = kPassword;
    pop.CAFile = Certificates->CAFile();
  }

  static std::unique_ptr<TestCertificates> Certificates;
};

std::unique_ptr<TestCertificates> Pop3Tls::Certificates;

// The message of the failure `run` raises, or "" when it raises none.
template <class TRun>
std::string FailureOf(TRun run) {
  try {
    run();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

TEST(Pop3Capa, KeepsWhatTheServerListsAndLogsInAsBefore) {
  const struct {
    std::string reply;
    std::vector<std::string> sasl;
    bool top, user, pipelining, uidl;
  } cases[] = {
      {"+OK Capability list follows\r\nTOP\r\nuser\r\nSASL PLAIN xoauth2\r\nPIPELINING\r\nUIDL\r\n"
       "RESP-CODES\r\n.\r\n",
       {"PLAIN", "XOAUTH2"},
       true,
       true,
       true,
       true},
      {"+OK\r\nTOP\r\n.\r\n", {}, true, false, false, false},
      {"-ERR unknown command\r\n", {}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Pop3Script script;
    script.GreetingOnly().CommandRaw("CAPA", c.reply).Login(kUser, kPassword).Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.Open();
    EXPECT_FALSE(pop.Encrypted());
    const TPOP3Capabilities& capabilities = pop.Capabilities();
    EXPECT_EQ(capabilities.SaslMechanisms(), c.sasl);
    EXPECT_EQ(capabilities.HasTop(), c.top);
    EXPECT_EQ(capabilities.HasUser(), c.user);
    EXPECT_EQ(capabilities.HasPipelining(), c.pipelining);
    EXPECT_EQ(capabilities.HasUidl(), c.uidl);
    EXPECT_FALSE(capabilities.HasSTLS());
    pop.Close();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

TEST(Pop3Capa, TlsOffKeepsTheDialogueWithoutCapa) {
  Pop3Script script;
  script.GreetingOnly().Login(kUser, kPassword).Command("STAT", "+OK 0 0").Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.UseTLS = tuOff;
  pop.Open();
  EXPECT_EQ(pop.CountMessages(), 0);
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), "USER ann\r\nPASS pw-test\r\nSTAT\r\nQuit\r\n");
}

// STLS is used once offered; the CAPA answer from before the handshake is
// forgotten and asked for again. The server's session tickets arrive on their
// own ahead of the CAPA reply (a receive that gives no data), and with a
// receive of 8 bytes most of each record waits decrypted in the intercept
// while the server waits for the next command.
TEST_F(Pop3Tls, StlsUpgradesBeforeTheLoginAndAsksCapaAgain) {
  const TestCertificates::Server& server = Certificates->Valid();
  Pop3Script script;
  script.GreetingOnly()
      .CommandRaw("CAPA", kCapaWithStls)
      .Command("STLS", "+OK Begin TLS negotiation now.")
      .StartTls(server.Certificate, server.Key);
  std::vector<PeerStep> steps = script.Steps();
  steps.push_back(script::ExpectLine("CAPA"));
  steps.push_back(script::Pause(100ms));
  steps.push_back(script::Send(kCapaOverTls));
  // Over TLS, with PLAIN offered, the login is AUTH PLAIN: "\0USER\0PASSWORD".
  Pop3Script rest;
  rest.Command("AUTH PLAIN " + Base64Encode(std::string(1, '\0') + kUser + '\0' + kPassword),
               "+OK Logged in.")
      .Command("STAT", "+OK 2 320")
      .Quit();
  steps.insert(steps.end(), rest.Steps().begin(), rest.Steps().end());

  ScriptedPeer peer(steps);
  TIdPOP3 pop;
  PointByName(pop, peer.Port());
  pop.SetRecvBufferSize(8);
  pop.Open();
  EXPECT_TRUE(pop.Encrypted());
  EXPECT_FALSE(pop.Capabilities().HasSTLS());
  EXPECT_TRUE(pop.Capabilities().HasSaslMechanism("PLAIN"));
  EXPECT_TRUE(pop.Capabilities().HasPipelining());
  EXPECT_EQ(pop.CountMessages(), 2);
  const TTLSPeerInfo& info = pop.TLSInfo();
  EXPECT_EQ(info.Pin, TestCertificates::PinByOpenSSLProgram(server.Certificate));
  EXPECT_EQ(info.Subject, "CN=localhost,O=Tallyfen tests");
  EXPECT_EQ(info.Issuer, "CN=Tallyfen test CA,O=Tallyfen tests");
  EXPECT_EQ(info.Problem, "");
  EXPECT_FALSE(info.Protocol.empty());
  EXPECT_FALSE(info.Cipher.empty());
  pop.Close();
  EXPECT_FALSE(pop.Encrypted());
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), "CAPA\r\nSTLS\r\nCAPA\r\n" + rest.Transcript());
}

TEST_F(Pop3Tls, ImplicitTlsStartsBeforeTheGreeting) {
  const TestCertificates::Server& server = Certificates->Valid();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Pop3Script script;
    script.StartTls(server.Certificate, server.Key).Greeting().Login(kUser, kPassword).Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointByName(pop, peer.Port());
    pop.Host = host;
    pop.ImplicitTLS = true;
    pop.Open();
    EXPECT_TRUE(pop.Encrypted());
    EXPECT_EQ(pop.Greeting(), "+OK POP3 ready");
    pop.Close();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

// Whatever goes wrong around STLS ends the session before the user name is
// sent, and the socket is closed.
TEST_F(Pop3Tls, StlsProblemsEndTheSessionBeforeTheLogin) {
  const struct {
    const char* name;
    TTLSUse use;
    std::vector<PeerStep> steps;  // after the greeting
    std::string message;          // the start of it
    std::string plain;            // what the client sends in plain text, first
  } cases[] = {
      {"refused",
       tuAuto,
       {script::ExpectLine("CAPA"), script::Send(kCapaWithStls), script::ExpectLine("STLS"),
        script::Send("-ERR [SYS/TEMP] Not now\r\n")},
       "The server refused STLS: -ERR [SYS/TEMP] Not now.",
       "CAPA\r\nSTLS\r\nQuit\r\n"},
      {"plain text injected after the +OK",
       tuAuto,
       {script::ExpectLine("CAPA"), script::Send(kCapaWithStls), script::ExpectLine("STLS"),
        script::Send("+OK Begin TLS\r\n+OK injected\r\n")},
       "The server sent data ahead of the TLS handshake.",
       "CAPA\r\nSTLS\r\n"},
      {"no TLS after the +OK",
       tuAuto,
       {script::ExpectLine("CAPA"), script::Send(kCapaWithStls), script::ExpectLine("STLS"),
        script::Send("+OK Begin TLS\r\n"), script::Pause(200ms), script::Send("+OK not TLS at all\r\n")},
       "TLS handshake failed: ",
       "CAPA\r\nSTLS\r\n"},
      {"required, not offered",
       tuRequired,
       {script::ExpectLine("CAPA"), script::Send("+OK\r\nUSER\r\nTOP\r\n.\r\n")},
       "The connection is not encrypted: the server does not offer STLS.",
       "CAPA\r\nQuit\r\n"},
      {"required, CAPA unknown",
       tuRequired,
       {script::ExpectLine("CAPA"), script::Send("-ERR\r\n")},
       "The connection is not encrypted: the server does not offer STLS.",
       "CAPA\r\nQuit\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> steps = {script::Send("+OK POP3 ready\r\n")};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    ScriptedPeer peer(steps);
    TIdPOP3 pop;
    PointByName(pop, peer.Port());
    pop.UseTLS = c.use;
    const std::string message = FailureOf([&] { pop.Open(); });
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    const std::string received = peer.Received();
    EXPECT_EQ(received.substr(0, c.plain.size()), c.plain);
    EXPECT_EQ(received.find("USER"), std::string::npos) << received;
  }
}

TEST_F(Pop3Tls, AServerThatNeverSpeaksTlsFailsWithinTheHandshakeLimit) {
  ScriptedPeer peer({script::Pause(5s)});
  TIdPOP3 pop;
  PointByName(pop, peer.Port());
  pop.ImplicitTLS = true;
  // The handshake gets the connect limit.
  pop.ConnectTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { pop.Open(); }), "TLS handshake failed: the server did not answer within 300 ms.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
}

// Each certificate problem has its own message; the client then sends
// nothing, not even a goodbye. A matching pin accepts a key whatever its chain.
// Names are checked as browsers check them: never against the common name,
// and a wildcard only as a whole label. A host other than localhost is
// reached through a SOCKS 5 proxy, which the peer plays first, so that the
// name need not resolve.
TEST_F(Pop3Tls, CertificatesAreCheckedAndEachProblemIsNamed) {
  const TestCertificates& c = *Certificates;
  const std::string otherPin = TestCertificates::PinByOpenSSLProgram(c.OtherName().Certificate);
  const std::string selfSignedPin = TestCertificates::PinByOpenSSLProgram(c.SelfSigned().Certificate);
  const struct {
    const char* name;
    const TestCertificates::Server& server;
    std::string caFile;
    std::string pin;
    std::string message;  // "" when the session runs
    std::string host = "localhost";
  } cases[] = {
      {"valid", c.Valid(), c.CAFile(), "", ""},
      {"self-signed", c.SelfSigned(), c.CAFile(), "",
       "The server's certificate is not trusted (self-signed certificate): localhost."},
      {"unknown authority", c.Valid(), c.SelfSigned().Certificate, "",
       "The server's certificate is not trusted (unable to get local issuer certificate): localhost."},
      {"expired", c.Expired(), c.CAFile(), "", "The server's certificate expired on " + c.ExpiredOn() + "."},
      {"other name", c.OtherName(), c.CAFile(), "",
       "The server's certificate is for mail.example.org, not localhost."},
      {"pinned self-signed", c.SelfSigned(), "", selfSignedPin, ""},
      {"pinned among others", c.SelfSigned(), "", otherPin + ";" + selfSignedPin, ""},
      {"pin not matching", c.Valid(), c.CAFile(), otherPin,
       "The server's public key " + TestCertificates::PinByOpenSSLProgram(c.Valid().Certificate) +
           " does not match the pinned key."},
      {"common name only", c.CommonNameOnly(), c.CAFile(), "",
       "The server's certificate has no subject alternative name (its common name localhost is not used), so "
       "it is not for localhost."},
      {"wildcard", c.Wildcard(), c.CAFile(), "", "", "mail.example.com"},
      {"partial wildcard", c.PartialWildcard(), c.CAFile(), "",
       "The server's certificate is for m*.example.com, not mail.example.com.", "mail.example.com"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool viaProxy = k.host != "localhost";
    Pop3Script script;
    if (viaProxy) script.SocksConnect(svSocks5, k.host, 995);
    const std::string beforeTls = script.Transcript();
    script.StartTls(k.server.Certificate, k.server.Key).Greeting().Login(kUser, kPassword).Quit();
    ScriptedPeer peer(script.Steps(), 5s);
    TIdPOP3 pop;
    PointByName(pop, peer.Port());
    if (viaProxy) {
      pop.Host = k.host;
      pop.Port = 995;
      pop.SocksInfo()->Version = svSocks5;
      pop.SocksInfo()->Host = ScriptedPeer::Host();
      pop.SocksInfo()->Port = peer.Port();
    }
    pop.ImplicitTLS = true;
    pop.CAFile = k.caFile;
    pop.Pin = k.pin;
    const std::string message = FailureOf([&] {
      pop.Open();
      pop.Close();
    });
    EXPECT_EQ(message, k.message);
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    EXPECT_EQ(peer.Received(), k.message.empty() ? script.Transcript() : beforeTls);
    if (!k.message.empty()) {
      EXPECT_EQ(pop.TLSInfo().Problem, k.message);
    }
  }
}

// A proxy (or whoever sits between) that adds bytes after its reply to
// CONNECT, or after the server's "+OK" to STLS: those bytes did not come over
// TLS, so the session ends before the handshake, and nothing is sent to the
// server. Taken as the server's, they would forge its greeting and replies.
TEST_F(Pop3Tls, BytesAheadOfTheHandshakeEndTheSessionThroughEveryProxy) {
  const TestCertificates::Server& server = Certificates->Valid();
  const std::string forged = "+OK forged\r\n+OK 1 0\r\n";
  const struct {
    const char* name;
    TSocksVersion version;
    bool implicitTls;
  } cases[] = {
      {"pop3s through SOCKS 4", svSocks4, true},
      {"pop3s through SOCKS 4A", svSocks4A, true},
      {"pop3s through SOCKS 5", svSocks5, true},
      {"STLS through SOCKS 5", svSocks5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.implicitTls ? 995 : 110;
    Pop3Script script;
    if (c.implicitTls) {
      script.SocksConnect(c.version, "localhost", port, forged);
    } else {
      script.SocksConnect(c.version, "localhost", port)
          .GreetingOnly()
          .CommandRaw("CAPA", kCapaWithStls)
          .CommandRaw("STLS", "+OK Begin TLS negotiation now.\r\n" + forged);
    }
    const std::string expected = script.Transcript();
    // A client that took the bytes for the server's would go on to the
    // handshake and the login.
    script.StartTls(server.Certificate, server.Key).Login(kUser, kPassword).Command("STAT", "+OK 0 0").Quit();
    ScriptedPeer peer(script.Steps(), 5s);
    TIdPOP3 pop;
    PointByName(pop, port);
    pop.ImplicitTLS = c.implicitTls;
    pop.SocksInfo()->Version = c.version;
    pop.SocksInfo()->Host = ScriptedPeer::Host();
    pop.SocksInfo()->Port = peer.Port();
    EXPECT_EQ(FailureOf([&] { pop.Open(); }), "The server sent data ahead of the TLS handshake.");
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    EXPECT_EQ(pop.Greeting(), c.implicitTls ? "" : "+OK POP3 ready");
    EXPECT_EQ(peer.Received(), expected);
  }
}

// Without TLS the password goes in plain text only to a server on this
// machine, unless the user said --tls off: a server elsewhere (the peer on
// loopback stands for one) that offers no STLS, or refuses it, gets no user
// name, password or AUTH.
TEST(Pop3TlsAuto, APlainServerElsewhereGetsNoPasswordUnlessTlsIsOff) {
  const struct {
    const char* name;
    TTLSUse use;
    TIdPOP3AuthType authType;
    std::string capa;       // the reply to CAPA
    std::string stlsReply;  // "" when STLS is not to be sent
    std::string error;      // "" when the login goes ahead
  } cases[] = {
      {"no CAPA", tuAuto, atAuto, "-ERR unknown command\r\n", "", NoTLSOffered},
      {"CAPA without STLS", tuAuto, atAuto, "+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n", "", NoTLSOffered},
      {"STLS refused", tuAuto, atAuto, kCapaWithStls, "-ERR [SYS/TEMP] Not now", NoTLSOffered},
      {"AUTH PLAIN asked for", tuAuto, atPlain, "+OK\r\nSASL PLAIN\r\n.\r\n", "", NoTLSOffered},
      {"tls off: the plain dialogue as before", tuOff, atAuto, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Script script;
    script.GreetingOnly();
    if (c.use != tuOff) script.CommandRaw("CAPA", c.capa);
    if (!c.stlsReply.empty()) script.Command("STLS", c.stlsReply);
    if (c.error.empty()) script.Login(kUser, kPassword);
    script.Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.IsLoopback = [](const std::string&) { return false; };
    pop.UseTLS = c.use;
    pop.AuthType = c.authType;
    EXPECT_EQ(FailureOf([&] {
                pop.Open();
                pop.Close();
              }),
              c.error);
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

// A handshake that fails after the certificate arrived proves nothing about
// that certificate: the pin is not checked, the session does not start, and
// the failure is named as OpenSSL names it.
TEST_F(Pop3Tls, AHandshakeThatFailsAfterTheCertificateIsAFailedHandshake) {
  const TestCertificates::Server& server = Certificates->SelfSigned();
  const std::string pin = TestCertificates::PinByOpenSSLProgram(server.Certificate);
  for (const std::string& usePin : {pin, std::string()}) {
    SCOPED_TRACE(usePin.empty() ? "without a pin" : "with the certificate's pin");
    Pop3Script script;
    script.StartTls(server.Certificate, server.Key, TLS1_2_VERSION).Greeting().Login(kUser, kPassword).Quit();
    ScriptedPeer peer(script.Steps(), 5s);
    TcpRelay relay(peer.Port(), std::numeric_limits<size_t>::max(), 0ms, TcpRelay::CorruptTls12Finished());
    TIdPOP3 pop;
    PointByName(pop, relay.Port());
    pop.ImplicitTLS = true;
    pop.Pin = usePin;
    const std::string message = FailureOf([&] { pop.Open(); });
    EXPECT_EQ(message.rfind("TLS handshake failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("bad record mac"), std::string::npos) << message;
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    EXPECT_FALSE(pop.Encrypted());
    EXPECT_EQ(pop.TLSInfo().Pin, "");
    EXPECT_EQ(pop.TLSInfo().Protocol, "");
    // The client sent its side of the handshake and nothing after it.
    relay.Finish();
    EXPECT_EQ(relay.FromClient().find("USER"), std::string::npos);
  }
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// How many whole TLS records `bytes` holds, and whether a piece of one more
// follows them.
struct TRecords {
  size_t whole = 0;
  bool partial = false;
};
TRecords CountTlsRecords(const std::string& bytes) {
  constexpr size_t kHeader = 5;
  TRecords records;
  size_t at = 0;
  while (at + kHeader <= bytes.size()) {
    const size_t length = static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]);
    if (at + kHeader + length > bytes.size()) break;
    at += kHeader + length;
    ++records.whole;
  }
  records.partial = at < bytes.size();
  return records;
}

// The server's side is cut after each byte in turn (handshake, session
// tickets, records, anywhere inside a record): every run ends in a reported
// failure, leaves no socket open, and the same client then runs a whole
// session.
TEST_F(Pop3Tls, AServerStoppingAfterAnyByteOfATlsSessionEndsItCleanly) {
  const TestCertificates::Server& server = Certificates->Valid();
  Pop3Script script;
  script.StartTls(server.Certificate, server.Key)
      .Greeting()
      .Login(kUser, kPassword)
      .Command("STAT", "+OK 1 120")
      .Top(1, {"Subject: BUG REPORT: one"})
      .Quit();
  TIdPOP3 pop;
  pop.ImplicitTLS = true;
  auto runSession = [&](int port, const std::function<void()>& beforeQuit = {}) {
    PointByName(pop, port);
    return FailureOf([&] {
      pop.Open();
      const int count = pop.CountMessages();
      TIdMessage message;
      // As the check reads them: a lost connection fails at once, where the
      // plain FetchHeader would call it a header that did not map and leave
      // it to Close to notice, or not, as the timing falls.
      for (int number = 1; number <= count; ++number) pop.FetchHeaderUnlessLost(number, message);
      if (beforeQuit) beforeQuit();
      pop.Close();
    });
  };
  // The records the client reads: what the server sends after "Quit" (its
  // close_notify) is never read, so a cut there fails nothing. A session
  // ticket's length varies a little from one handshake to the next (its
  // encrypted contents do), so a later session may need a few bytes less:
  // a cut run that succeeds must have had every record whole.
  size_t total = 0;
  size_t records = 0;
  {
    ScriptedPeer peer(script.Steps());
    TcpRelay relay(peer.Port());
    ASSERT_EQ(runSession(relay.Port(), [&] { total = relay.FromServerSoFar(); }), "");
    const TRecords read = CountTlsRecords(relay.FromServer().substr(0, total));
    ASSERT_FALSE(read.partial);
    records = read.whole;
  }
  const size_t descriptors = OpenDescriptors();
  for (size_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " bytes");
    ScriptedPeer peer(script.Steps(), 5s);
    TcpRelay relay(peer.Port(), cut);
    size_t beforeQuit = 0;
    if (runSession(relay.Port(), [&] { beforeQuit = relay.FromServerSoFar(); }).empty()) {
      const TRecords passed = CountTlsRecords(relay.FromServer().substr(0, beforeQuit));
      EXPECT_TRUE(passed.whole >= records && !passed.partial)
          << "a session succeeded on " << passed.whole << " whole records of " << records
          << (passed.partial ? " and a piece of one more" : "");
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    if (HasFailure()) break;
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  ScriptedPeer healthy(script.Steps());
  EXPECT_EQ(runSession(healthy.Port()), "");
  EXPECT_EQ(healthy.Problems(), "");
  EXPECT_EQ(healthy.Received(), script.Transcript());
}

}  // namespace
