// Opening over IPv6, and a name with several addresses tried in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/line_connection.h"
#include "platform/winsock/library.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

using namespace std::chrono_literals;

// Answers a test name from a fixed list of addresses while it lives.
class TestHostName {
 public:
  // The fake addresses are set on construction and cleared with an empty list on destruction, so
  // the name resolves only within one scope.
  TestHostName(std::string name, const std::vector<std::string>& addresses) : FName(std::move(name)) {
    winsock::SetHostAddressesForTesting(FName, addresses);
  }
  ~TestHostName() { winsock::SetHostAddressesForTesting(FName, {}); }

 private:
  std::string FName;
};

TEST(LineConnectionIPv6, ConnectsToAnIPv6LiteralAndShowsItsAddresses) {
  // The last argument puts the peer on IPv6, as peerOnIPv6 does below; the script sends a greeting
  // and then expects QUIT.
  ScriptedPeer peer({Send("+OK over IPv6\r\n"), ExpectLine("QUIT")}, 20s, true);
  TIdTCPClient client;
  EventLog log;
  log.Watch(client);
  client.Host = "::1";
  client.Port = peer.Port();
  client.Open();
  // A literal address needs no lookup, so no resolving status appears.
  EXPECT_EQ((std::vector<std::string>{"status Connecting to ::1.", "status Connected."}), log.Entries);
  EXPECT_EQ("::1", client.SocketHandle()->RemoteIP());
  EXPECT_EQ(peer.Port(), client.SocketHandle()->RemotePort());
  EXPECT_EQ("::1", client.SocketHandle()->IP);
  EXPECT_EQ("+OK over IPv6", client.ReadLine());
  client.WriteLine("QUIT");
  client.Close();
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
}

// Every address of a name is tried in the resolver's order until one
// answers; when none does, the last failure is passed on.
TEST(LineConnectionIPv6, EachAddressOfANameIsTriedInOrderUntilOneAnswers) {
  // A port with no listener, for the final open that must fail.
  const int unused = ScriptedPeer::UnusedPort();
  const struct {
    const char* situation;
    bool peerOnIPv6;
    std::vector<std::string> addresses;
    std::vector<std::string> connecting;  // the addresses tried
  } cases[] = {
      {"IPv6 first, nothing there", false, {"::1", "127.0.0.1"}, {"::1", "127.0.0.1"}},
      {"another IPv4 address first", false, {"127.0.0.2", "127.0.0.1"}, {"127.0.0.2", "127.0.0.1"}},
      {"IPv4 first, the server on IPv6", true, {"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}},
      {"the first answers", false, {"127.0.0.1", "::1"}, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer({Send("+OK\r\n")}, 20s, c.peerOnIPv6);
    TestHostName name("pop.tallyfen.test", c.addresses);
    TIdTCPClient client;
    EventLog log;
    log.Watch(client);
    client.Host = "pop.tallyfen.test";
    client.Port = peer.Port();
    client.Open();
    std::vector<std::string> expected = {"status Resolving hostname pop.tallyfen.test."};
    for (const std::string& address : c.connecting)
      expected.push_back("status Connecting to " + address + ".");
    expected.push_back("status Connected.");
    EXPECT_EQ(expected, log.Entries);
    // The connection ends up on the last address tried.
    EXPECT_EQ(c.connecting.back(), client.SocketHandle()->RemoteIP());
    EXPECT_EQ("+OK", client.ReadLine());
    client.Close();
  }
  // Both addresses are refused on the unused port; the error code of the last attempt is passed on
  // and the handle is left closed.
  TestHostName nowhere("nowhere.tallyfen.test", {"::1", "127.0.0.1"});
  TIdTCPClient client;
  client.Host = "nowhere.tallyfen.test";
  client.Port = unused;
  try {
    client.Open();
    ADD_FAILURE() << "the open succeeded";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(10061, e.SocketErrorCode());
  }
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

}  // namespace
