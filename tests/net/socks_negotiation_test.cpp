// Opening through a scripted proxy: the exact bytes each protocol version
// sends, and what each answer of the proxy makes of the open.
#include <gtest/gtest.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "net/line_connection.h"
#include "net/socks_errors.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

// Bytes written as numbers, so that zero bytes are easy to write.
std::string B(std::initializer_list<int> values) {
  // Each int is narrowed to one char, so values 0 to 255 become single bytes; B({0x12, 0x34}) is a
  // two-byte string, and a 0 stays in the string as a byte.
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// The target port 4660 travels as the bytes 0x12, 0x34.
constexpr int kTargetPort = 0x1234;
// The port in network byte order, high byte first, as it follows the command byte in every SOCKS 4
// and SOCKS 5 connect request below.
const std::string kPortBytes = B({0x12, 0x34});
// Follows the proxy's last reply in the same send in every successful case, so Play can show the
// client read no further than the reply.
const std::string kServerGreeting = "+OK server ready\r\n";

using ErrorCheck = bool (*)(const std::exception&);

// Is<E> gives a plain function that fits ErrorCheck, so each case can name the exception class it
// expects.
template <class E>
bool Is(const std::exception& e) {
  // A pointer dynamic_cast yields nullptr instead of throwing when the object is not an E or a
  // class derived from it.
  return dynamic_cast<const E*>(&e) != nullptr;
}

// Fields are set by position in many cases below (version, authentication, userId, password,
// host), so their order matters. host is the target the proxy is asked to reach; the proxy's own
// address comes from ScriptedPeer in Configure. The defaults give SOCKS 5 without a login.
struct ProxySettings {
  TSocksVersion version = svSocks5;
  TSocksAuthentication authentication = saNoAuthentication;
  std::string userId;
  std::string password;
  std::string host = "pop.example.invalid";
};

// One request of the client and the proxy's answer to it.
struct Exchange {
  // The exact bytes the scripted proxy waits for before answering; Play also joins them to compare
  // with everything the proxy received.
  std::string request;
  // Sent back in one send, and may be cut short or odd on purpose to test how the client reads it.
  std::string answer;
};

struct ProxyCase {
  const char* name;
  ProxySettings settings;
  // Empty when the client must fail before it sends anything, as in the IPv6 cases for SOCKS 4.
  std::vector<Exchange> exchanges;
  // Empty when the open succeeds; the proxy then follows its last answer,
  // in the same send, with the server's greeting.
  std::string error;
  // Called only when error is not empty; Granted leaves it null.
  ErrorCheck isError = nullptr;
};

ProxyCase Granted(const char* name, ProxySettings settings, std::vector<Exchange> exchanges) {
  // The empty error is what makes Play take the success branch and append the server greeting.
  return {name, std::move(settings), std::move(exchanges), "", nullptr};
}

void Configure(TIdTCPClient& client, const ProxySettings& s, int proxyPort) {
  // The client's own Host and Port name the target; the SOCKS settings below send the real
  // connection to the scripted peer on proxyPort.
  client.Host = s.host;
  client.Port = kTargetPort;
  // SocksInfo gives the client's own settings object, so writing through the pointer changes what
  // the next Open uses.
  TSocksInfo* info = client.SocksInfo();
  info->Version = s.version;
  info->Authentication = s.authentication;
  info->UserID = s.userId;
  info->Password = s.password;
  info->Host = ScriptedPeer::Host();
  info->Port = proxyPort;
}

// Plays the case against a fresh client and checks the bytes on both sides.
void Play(const ProxyCase& c) {
  // Many cases run inside one TEST, so each failure is tagged with its case name.
  SCOPED_TRACE(c.name);
  std::vector<PeerStep> steps;
  std::string sent;
  for (size_t i = 0; i < c.exchanges.size(); ++i) {
    // Each answer is sent only after the exact request is seen; a request that differs shows up in
    // Problems.
    steps.push_back(ExpectBytes(c.exchanges[i].request));
    sent += c.exchanges[i].request;
    bool last = i + 1 == c.exchanges.size();
    // Only the last exchange of a success case carries the greeting, in the same send, so a client
    // that read past the reply would take part of it. For a SOCKS 4 grant that is the 8 reply
    // bytes and the 18 greeting bytes at once.
    steps.push_back(Send(c.exchanges[i].answer + (last && c.error.empty() ? kServerGreeting : "")));
  }
  ScriptedPeer proxy(steps);
  TIdTCPClient client;
  Configure(client, c.settings, proxy.Port());
  if (c.error.empty()) {
    ASSERT_NO_THROW(client.Open());
    // Nothing of the server's own data was taken as part of the proxy's reply.
    EXPECT_EQ(client.ReadLine(), "+OK server ready");
    // Nothing is left buffered after the greeting, so the client also did not hold back reply
    // bytes.
    EXPECT_EQ(client.InputSize(), 0);
    client.Close();
  } else {
    // try and catch rather than EXPECT_THROW, so both the exact message and the exception class
    // can be checked.
    try {
      client.Open();
      ADD_FAILURE() << "the open succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_TRUE(c.isError(e)) << "wrong class for " << e.what();
    }
    // A failed open must leave the socket closed and the client not connected.
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    EXPECT_FALSE(client.IsConnected());
  }
  // Problems and Received are read only after Finish.
  proxy.Finish();
  EXPECT_EQ(proxy.Problems(), "");
  // The proxy got the joined requests and nothing more: a missing, extra or repeated byte in any
  // request fails here.
  EXPECT_EQ(proxy.Received(), sent);
}

// SOCKS 4 settings never carry a password or an authentication method; only the version varies,
// svSocks4 unless 4A is asked for.
ProxySettings Socks4(std::string userId, std::string host, TSocksVersion version = svSocks4) {
  return {version, saNoAuthentication, std::move(userId), "", std::move(host)};
}

// An 8-byte SOCKS 4 reply: a first byte, the status code under test, then six bytes of bound port
// and address.
std::string Socks4Reply(int answer) {
  return B({0, answer, 0xAB, 0xCD, 10, 0, 0, 9});
}

TEST(SocksNegotiation, Socks4AndSocks4ARequestsAndAnswers) {
  const std::string localTarget = B({4, 1}) + kPortBytes + B({127, 0, 0, 1});
  const std::string byName = B({4, 1}) + kPortBytes + B({0, 0, 0, 1});
  // 300 bytes is over the 255 the client keeps; the expected request holds only the first 255,
  // then the closing zero.
  const std::string longId(300, 'u');
  // 200 + 54 = 254 bytes of id and host, plus two zero bytes, make 256 bytes after the 8-byte
  // head; the settings test shows 200 + 55 is refused.
  const std::string idAtLimit(200, 'i'), hostAtLimit(54, 'h');
  std::vector<ProxyCase> cases = {
      Granted("empty user id: exactly 9 bytes", Socks4("", "127.0.0.1"),
              {{localTarget + B({0}), Socks4Reply(90)}}),
      Granted("the client resolves the host itself", Socks4("bugs", "localhost"),
              {{localTarget + "bugs" + B({0}), Socks4Reply(90)}}),
      Granted("the user id is cut to 255 bytes", Socks4(longId, "127.0.0.1"),
              {{localTarget + longId.substr(0, 255) + B({0}), Socks4Reply(90)}}),
      Granted("only the second reply byte counts", Socks4("", "127.0.0.1"),
              {{localTarget + B({0}), B({0xFF, 90, 1, 2, 3, 4, 5, 6})}}),
      Granted("4A sends 0.0.0.1 and the host name", Socks4("bugs", "pop.example.invalid", svSocks4A),
              {{byName + "bugs" + B({0}) + "pop.example.invalid" + B({0}), Socks4Reply(90)}}),
      Granted("4A with exactly 256 bytes after the head", Socks4(idAtLimit, hostAtLimit, svSocks4A),
              {{byName + idAtLimit + B({0}) + hostAtLimit + B({0}), Socks4Reply(90)}}),
  };
  // Codes 91 to 93 each map to their own class; any other code, including 0 and the values just
  // outside 90 to 93, becomes EIdSocksUnknownError.
  const struct {
    int answer;
    const char* error;
    ErrorCheck isError;
  } refusals[] = {
      {91, "Request rejected or failed.", Is<EIdSocksRequestFailed>},
      {92, "Request rejected because SOCKS server cannot connect.", Is<EIdSocksRequestServerFailed>},
      {93, "Request rejected because the client program and identd report different user-ids.",
       Is<EIdSocksRequestIdentFailed>},
      {0, "Unknown socks error.", Is<EIdSocksUnknownError>},
      {89, "Unknown socks error.", Is<EIdSocksUnknownError>},
      {94, "Unknown socks error.", Is<EIdSocksUnknownError>},
      {255, "Unknown socks error.", Is<EIdSocksUnknownError>},
  };
  for (const auto& r : refusals) {
    // Each code is played under both versions, so SOCKS 4A is held to the same mapping.
    for (TSocksVersion version : {svSocks4, svSocks4A}) {
      // SOCKS 4 is given a dotted host it resolves itself; 4A gets the one-letter name "a", which
      // it sends as written.
      ProxySettings settings = Socks4("", version == svSocks4 ? "127.0.0.1" : "a", version);
      std::string request = version == svSocks4 ? localTarget + B({0}) : byName + B({0}) + "a" + B({0});
      // No greeting follows these replies, since error is set.
      cases.push_back({"refusal", settings, {{request, Socks4Reply(r.answer)}}, r.error, r.isError});
    }
  }
  // Each case gets a fresh ScriptedPeer and client, so one failure cannot disturb the next case.
  for (const ProxyCase& c : cases) Play(c);
}

std::string Socks5Connect(const std::string& host) {
  // SOCKS 5 connect: version 5, command 1, reserved 0, address type 3 (a name), one length byte,
  // the name, then the port. The size is narrowed to one byte, and no host here is longer than
  // 255.
  return B({5, 1, 0, 3, static_cast<int>(host.size())}) + host + kPortBytes;
}

// A success reply bound to 10.0.0.9:2000, the address given by its type.
std::string Socks5Success(int addressType) {
  // Version 5, status 0 (success), reserved 0, then the address type.
  std::string reply = B({5, 0, 0, addressType});
  switch (addressType) {
    case 1:
      return reply + B({10, 0, 0, 9, 7, 208});
    case 3:
      return reply + B({10}) + "proxy.test" + B({7, 208});
    default:
      return reply + std::string(16, '\x01') + B({7, 208});
  }
}

// Offers one method: 0, no authentication.
const std::string kGreeting = B({5, 1, 0});
// Offers one method: 2, user name and password; the client never offers both at once.
const std::string kPasswordGreeting = B({5, 1, 2});

TEST(SocksNegotiation, Socks5RequestsAndAnswers) {
  const std::string target = "pop.example.invalid";
  const ProxySettings plain;
  // A login case: user "u", password "pw".
  ProxySettings login{svSocks5, saUsernamePassword, "u", "pw", target};
  // Login sub-request: version 1, length 1, "u", length 2, "pw"; an answer of 1, 0 accepts it and
  // 1, 1 refuses it.
  const std::string loginRequest = B({1, 1}) + "u" + B({2}) + "pw";
  // 255 is the most one length byte can state; the settings test shows 256 is refused before
  // sending.
  const std::string longHost(255, 'h'), longUser(255, 'n'), longPassword(255, 'p');
  std::vector<ProxyCase> cases = {
      Granted("address type 1", plain, {{kGreeting, B({5, 0})}, {Socks5Connect(target), Socks5Success(1)}}),
      Granted("address type 3", plain, {{kGreeting, B({5, 0})}, {Socks5Connect(target), Socks5Success(3)}}),
      Granted("address type 4", plain, {{kGreeting, B({5, 0})}, {Socks5Connect(target), Socks5Success(4)}}),
      Granted("a dotted host still travels as a name", {svSocks5, saNoAuthentication, "", "", "127.0.0.1"},
              {{kGreeting, B({5, 0})}, {Socks5Connect("127.0.0.1"), Socks5Success(1)}}),
      Granted("the first byte of the method answer is not examined", plain,
              {{kGreeting, B({0, 0})}, {Socks5Connect(target), Socks5Success(1)}}),
      Granted("user name and password", login,
              {{kPasswordGreeting, B({5, 2})},
               {loginRequest, B({1, 0})},
               {Socks5Connect(target), Socks5Success(3)}}),
      Granted("every field at 255 bytes", {svSocks5, saUsernamePassword, longUser, longPassword, longHost},
              {{kPasswordGreeting, B({5, 2})},
               {B({1, 255}) + longUser + B({255}) + longPassword, B({1, 0})},
               {Socks5Connect(longHost), Socks5Success(4)}}),
      {"no method offered is acceptable",
       plain,
       {{kGreeting, B({5, 255})}},
       "Invalid socks authentication method.",
       Is<EIdSocksAuthMethodError>},
      {"the proxy asks for a password that was not offered",
       plain,
       {{kGreeting, B({5, 2})}},
       "Invalid socks authentication method.",
       Is<EIdSocksAuthMethodError>},
      {"the proxy refuses the password method",
       login,
       {{kPasswordGreeting, B({5, 255})}},
       "Invalid socks authentication method.",
       Is<EIdSocksAuthMethodError>},
      {"the proxy skips the offered password method",
       login,
       {{kPasswordGreeting, B({5, 0})}},
       "Invalid socks authentication method.",
       Is<EIdSocksAuthMethodError>},
      {"user name and password refused",
       login,
       {{kPasswordGreeting, B({5, 2})}, {loginRequest, B({1, 1})}},
       "Authentication error to socks server.",
       Is<EIdSocksAuthError>},
      Granted("an IPv6 address travels as its 16 bytes",
              {svSocks5, saNoAuthentication, "", "", "2001:db8::7"},
              {{kGreeting, B({5, 0})},
               {B({5, 1, 0, 4, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}) + kPortBytes,
                Socks5Success(4)}}),
      {"SOCKS 4 cannot carry an IPv6 address: nothing is sent",
       {svSocks4, saNoAuthentication, "", "", "::1"},
       {},
       "A SOCKS 4 proxy cannot reach an IPv6 address; use SOCKS 5.",
       Is<EIdSocksError>},
      {"nor SOCKS 4A",
       {svSocks4A, saNoAuthentication, "", "", "::1"},
       {},
       "A SOCKS 4 proxy cannot reach an IPv6 address; use SOCKS 5.",
       Is<EIdSocksError>},
      {"a success reply of unknown address type: nothing more is read",
       plain,
       {{kGreeting, B({5, 0})}, {Socks5Connect(target), B({5, 0, 0, 2, 9})}},
       "Unknown socks error.",
       Is<EIdSocksUnknownError>},
  };
  // Codes 1 to 8 each map to their own class; 9 and 255 fall outside and become
  // EIdSocksUnknownError.
  const struct {
    int answer;
    const char* error;
    ErrorCheck isError;
  } answers[] = {
      {1, "General SOCKS server failure.", Is<EIdSocksServerGeneralError>},
      {2, "Connection not allowed by ruleset.", Is<EIdSocksServerPermissionError>},
      {3, "Network unreachable.", Is<EIdSocksServerNetUnreachableError>},
      {4, "Host unreachable.", Is<EIdSocksServerHostUnreachableError>},
      {5, "Connection refused.", Is<EIdSocksServerConnectionRefusedError>},
      {6, "TTL expired.", Is<EIdSocksServerTTLExpiredError>},
      {7, "Command not supported.", Is<EIdSocksServerCommandError>},
      {8, "Address type not supported.", Is<EIdSocksServerAddressError>},
      {9, "Unknown socks error.", Is<EIdSocksUnknownError>},
      {255, "Unknown socks error.", Is<EIdSocksUnknownError>},
  };
  // A refusal is judged on the first five bytes alone: the proxy sends no more.
  for (const auto& a : answers) {
    // The reply has address type 1 but only one of its four address bytes, so the client must
    // raise before reading an address.
    cases.push_back({"refusal",
                     plain,
                     {{kGreeting, B({5, 0})}, {Socks5Connect(target), B({5, a.answer, 0, 1, 10})}},
                     a.error,
                     a.isError});
  }
  for (const ProxyCase& c : cases) Play(c);
}

// The proxy closes (or aborts) the connection after every byte of its
// answers in turn, having read everything the client sent before that point.
TEST(SocksNegotiation, ProxyDroppingTheConnectionDuringEachReadFailsTheOpen) {
  // Each conversation gives the expected message and class for a clean close and the class for a
  // reset. For SOCKS 4 a close surfaces as the graceful-close error and a reset as a socket error;
  // for SOCKS 5 both are reported as the server not responding.
  const struct {
    const char* name;
    ProxySettings settings;
    std::vector<Exchange> exchanges;
    const char* closedError;
    ErrorCheck closedIs;
    ErrorCheck resetIs;
  } conversations[] = {
      {"SOCKS 4",
       Socks4("bugs", "127.0.0.1"),
       {{B({4, 1}) + kPortBytes + B({127, 0, 0, 1}) + "bugs" + B({0}), Socks4Reply(90)}},
       "Connection Closed Gracefully.",
       Is<EIdConnClosedGracefully>,
       Is<EIdSocketError>},
      {"SOCKS 5",
       {svSocks5, saUsernamePassword, "u", "pw", "pop.example.invalid"},
       {{kPasswordGreeting, B({5, 2})},
        {B({1, 1}) + "u" + B({2}) + "pw", B({1, 0})},
        {Socks5Connect("pop.example.invalid"), Socks5Success(3)}},
       "Socks server did not respond.",
       Is<EIdSocksServerRespondError>,
       Is<EIdSocksServerRespondError>},
  };
  for (const auto& c : conversations) {
    size_t total = 0;
    // total counts the answer bytes of all exchanges: 8 for SOCKS 4 and 2 + 2 + 17 = 21 for SOCKS
    // 5.
    for (const Exchange& e : c.exchanges) total += e.answer.size();
    for (bool abort : {false, true}) {
      // cut stops at total - 1, so the drop always comes before the last answer byte and the open
      // can never finish.
      for (size_t cut = 0; cut < total; ++cut) {
        SCOPED_TRACE(std::string(c.name) + (abort ? " reset" : " closed") + " after byte " +
                     std::to_string(cut));
        std::vector<PeerStep> steps;
        std::string sent;
        // left is the number of answer bytes still to send before the drop.
        size_t left = cut;
        for (const Exchange& e : c.exchanges) {
          steps.push_back(ExpectBytes(e.request));
          sent += e.request;
          // The drop falls inside this answer: only its first left bytes are sent, none when left
          // is 0, and later requests are neither expected nor added to sent.
          if (left < e.answer.size()) {
            if (left > 0) steps.push_back(Send(e.answer.substr(0, left)));
            break;
          }
          steps.push_back(Send(e.answer));
          // The whole answer was sent before the drop, so the next exchange is played.
          left -= e.answer.size();
        }
        steps.push_back(abort ? Reset() : Close());
        ScriptedPeer proxy(steps);
        TIdTCPClient client;
        Configure(client, c.settings, proxy.Port());
        try {
          client.Open();
          ADD_FAILURE() << "the open succeeded";
        } catch (const std::exception& e) {
          // For a reset only the class is checked; the message is not compared.
          if (abort) {
            EXPECT_TRUE(c.resetIs(e)) << e.what();
          } else {
            EXPECT_EQ(std::string(e.what()), c.closedError);
            EXPECT_TRUE(c.closedIs(e)) << e.what();
          }
        }
        // The socket must be closed after every cut, in both modes.
        EXPECT_FALSE(client.SocketHandle()->SocketOpen());
        proxy.Finish();
        EXPECT_EQ(proxy.Problems(), "");
        // The client sent exactly the requests up to the drop, with nothing sent after it.
        EXPECT_EQ(proxy.Received(), sent);
      }
    }
  }
}

// A cut value would reach another host or log in as another user, so these
// fail before the first byte goes to the proxy; the message names the
// setting and never shows its value.
TEST(SocksNegotiation, SettingsTooLongFailBeforeAnythingIsSent) {
  // 256 bytes is one more than a single length byte can state.
  const std::string host256(256, 'h'), user256(256, 'n'), password256(256, 'p');
  // value is the too-long setting; its first 20 bytes must not appear in the message.
  const struct {
    const char* name;
    ProxySettings settings;
    const char* error;
    std::string value;
  } cases[] = {
      {"SOCKS 5 host name",
       {svSocks5, saNoAuthentication, "", "", host256},
       "Host name is longer than the 255 bytes a SOCKS 5 proxy accepts.",
       host256},
      {"SOCKS 5 host name with a login",
       {svSocks5, saUsernamePassword, "u", "pw", host256},
       "Host name is longer than the 255 bytes a SOCKS 5 proxy accepts.",
       host256},
      {"SOCKS 5 user name",
       {svSocks5, saUsernamePassword, user256, "pw", "pop.example.invalid"},
       "SOCKS user name is longer than the 255 bytes a SOCKS 5 proxy accepts.",
       user256},
      {"SOCKS 5 password",
       {svSocks5, saUsernamePassword, "u", password256, "pop.example.invalid"},
       "SOCKS password is longer than the 255 bytes a SOCKS 5 proxy accepts.",
       password256},
      {"SOCKS 4A request one byte over",
       {svSocks4A, saNoAuthentication, std::string(200, 'i'), "", std::string(55, 'h')},
       "Host name is too long for a SOCKS 4A request: with the user id it may hold at most 254 bytes.",
       std::string(55, 'h')},
      {"SOCKS 4A with a user id cut to 255 bytes",
       {svSocks4A, saNoAuthentication, user256, "", ""},
       "SOCKS user id is too long for a SOCKS 4A request: it may hold at most 254 bytes.",
       user256},
      {"SOCKS 4A user id of 255 bytes beside a short host name",
       {svSocks4A, saNoAuthentication, std::string(255, 'i'), "", "h"},
       "SOCKS user id is too long for a SOCKS 4A request: it may hold at most 254 bytes.",
       std::string(255, 'i')},
      {"SOCKS 4A host name too long on its own",
       {svSocks4A, saNoAuthentication, "", "", host256},
       "Host name is too long for a SOCKS 4A request: with the user id it may hold at most 254 bytes.",
       host256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer has no steps, so any byte the client sent would show in Received.
    ScriptedPeer proxy(std::vector<PeerStep>{});
    TIdTCPClient client;
    Configure(client, c.settings, proxy.Port());
    try {
      client.Open();
      ADD_FAILURE() << "the open succeeded";
    } catch (const EIdSocksSettingTooLong& e) {
      EXPECT_EQ(e.Message(), c.error);
      // Twenty bytes are searched rather than one, because a single letter such as the 'h' in
      // "the" already appears in the messages.
      EXPECT_EQ(e.Message().find(c.value.substr(0, 20)), std::string::npos) << "the value was shown";
    }
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    proxy.Finish();
    EXPECT_EQ(proxy.Received(), "");
  }
  // Unused settings are not judged: a SOCKS 5 login is only checked when offered.
  ProxyCase unused =
      Granted("long login settings without the password method",
              {svSocks5, saNoAuthentication, user256, password256, "pop.example.invalid"},
              {{kGreeting, B({5, 0})}, {Socks5Connect("pop.example.invalid"), Socks5Success(1)}});
  // A 256-byte user and password with no authentication still open: the login is checked only when
  // the password method is offered.
  Play(unused);
}

TEST(SocksNegotiation, StatusNamesTheProxyAndTheTargetIsLeftToIt) {
  // Both versions send the target name to the proxy, so only the proxy host has to be resolved.
  for (TSocksVersion version : {svSocks4A, svSocks5}) {
    const std::string answer = version == svSocks5 ? B({5, 0}) : Socks4Reply(90);
    std::vector<PeerStep> steps = {Send(answer)};
    // The 4A proxy grants without waiting for the request; the SOCKS 5 proxy waits only for the
    // method offer, then sends the method answer and a success reply together.
    if (version == svSocks5) steps = {ExpectBytes(kGreeting), Send(answer + Socks5Success(1))};
    ScriptedPeer proxy(steps);
    TIdTCPClient client;
    EventLog log;
    log.Watch(client);
    client.Host = "pop.example.invalid";
    client.Port = kTargetPort;
    TSocksInfo settings;
    settings.Version = version;
    settings.Host = "localhost";
    settings.Port = proxy.Port();
    TSocksInfo* own = client.SocksInfo();
    // SetSocksInfo copies the values into the client's own object: the later change to
    // settings.Port does not reach the client and the pointer stays the same.
    client.SetSocksInfo(&settings);
    settings.Port = 1;
    EXPECT_EQ(client.SocksInfo(), own) << "the client keeps its own settings object";
    EXPECT_EQ(client.SocksInfo()->Port, proxy.Port());
    // The target name is never looked up here: it does not exist.
    client.Open();
    // Exactly these three events: the proxy host is resolved and connected, and no event names
    // pop.example.invalid.
    EXPECT_EQ(log.Entries,
              (std::vector<std::string>{"status Resolving hostname localhost.",
                                        "status Connecting to 127.0.0.1.", "status Connected."}));
    client.Close();
    proxy.Finish();
    EXPECT_EQ(proxy.Problems(), "");
  }
}

TEST(SocksNegotiation, AFailedOpenThroughAProxyCanBeRetried) {
  // The refusing peer sends code 91 at once, without waiting for the request.
  ScriptedPeer refusing({Send(Socks4Reply(91))});
  ScriptedPeer granting({ExpectBytes(B({4, 1}) + kPortBytes + B({127, 0, 0, 1, 0})), Send(Socks4Reply(90))});
  TIdTCPClient client;
  Configure(client, Socks4("", "127.0.0.1"), refusing.Port());
  EXPECT_THROW(client.Open(), EIdSocksRequestFailed);
  EXPECT_FALSE(client.IsConnected());
  // Only the proxy port changes; the same client object is opened again after the failure.
  client.SocksInfo()->Port = granting.Port();
  client.Open();
  EXPECT_TRUE(client.IsConnected());
  client.WriteText("hello");
  client.Close();
  granting.Finish();
  EXPECT_EQ(granting.Problems(), "");
  // The retry sends the full SOCKS 4 request again, and data written after the open goes straight
  // through to the peer.
  EXPECT_EQ(granting.Received(), B({4, 1}) + kPortBytes + B({127, 0, 0, 1, 0}) + "hello");
}

}  // namespace
