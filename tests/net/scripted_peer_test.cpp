/*
 * Checks ScriptedPeer on its own, using RawClient, a bare loopback socket, as the other end. The
 * peer plays its Send, SendInPieces and Close steps and matches ExpectLine and ExpectBytes steps
 * against what arrives. It records everything the client sends in Received() and lists mismatches,
 * an early close or a missing client in Problems(). UnusedPort is checked to return a port nobody
 * listens on.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace script;

namespace {

// A bare client, so that the peer is checked without the connection classes.
class RawClient {
 public:
  explicit RawClient(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only whether connect succeeded is recorded; a failed connect keeps its descriptor until
    // Close.
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { Close(); }
  bool Connected() const { return FConnected; }
  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, and the assertion requires
    // the whole string to go in one call.
    ASSERT_EQ(::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the peer closes.
  std::string ReadToEnd() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(FFd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, static_cast<size_t>(n));
    return all;
  }
  void Close() {
    // Resetting to -1 makes a second Close, such as the one in the destructor, do nothing.
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
  bool FConnected = false;
};

TEST(ScriptedPeer, PlaysItsScriptAndRecordsTheClientsBytes) {
  ScriptedPeer peer({Send("+OK hello\r\n"), ExpectLine("USER alice"), SendInPieces("+OK\r\n+OK 2", {2, 3}),
                     ExpectBytes("\x05\x01"), Send(" 320\r\n"), Close()});
  RawClient client(peer.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("USER alice\r\n");
  client.Send(std::string("\x05\x01", 2));
  // The pieces and the final Send join on the wire, so chunk boundaries are invisible to the
  // reader.
  EXPECT_EQ(client.ReadToEnd(), "+OK hello\r\n+OK\r\n+OK 2 320\r\n");
  client.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), "USER alice\r\n\x05\x01");
}

TEST(ScriptedPeer, ReportsWhatDiffersFromTheScript) {
  ScriptedPeer peer({ExpectLine("STAT"), ExpectBytes("AB"), ExpectLine("QUIT")});
  RawClient client(peer.Port());
  // The line ends at a bare LF, so step 1 reads LIST, step 2 reads the next two bytes AX, and step
  // 3 finds the client gone.
  client.Send("LIST\nAX");
  client.Close();
  std::string problems = peer.Problems();
  EXPECT_NE(problems.find("step 1: expected the line \"STAT\", got \"LIST\""), std::string::npos) << problems;
  EXPECT_NE(problems.find("step 2: expected the bytes \"AB\", got \"AX\""), std::string::npos) << problems;
  EXPECT_NE(problems.find("step 3: expected the line \"QUIT\", the client closed"), std::string::npos)
      << problems;
}

TEST(ScriptedPeer, RecordsWhatTheClientSendsAfterTheScriptUntilItCloses) {
  ScriptedPeer peer({Send("+OK\r\n")});
  RawClient client(peer.Port());
  client.Send("Quit\r\n");
  client.Close();
  // Bytes sent after the last step are still recorded, and a script that ran out is not reported
  // as a problem.
  EXPECT_EQ(peer.Received(), "Quit\r\n");
  EXPECT_EQ(peer.Problems(), "");
}

TEST(ScriptedPeer, NotesAClientThatNeverCame) {
  ScriptedPeer peer({Send("+OK\r\n")}, std::chrono::milliseconds(50));
  // The 50 ms second argument bounds how long the peer waits for a client to connect.
  EXPECT_NE(peer.Problems().find("no client connected"), std::string::npos);
}

TEST(ScriptedPeer, UnusedPortRefusesConnections) {
  RawClient client(ScriptedPeer::UnusedPort());
  EXPECT_FALSE(client.Connected());
}

}  // namespace
