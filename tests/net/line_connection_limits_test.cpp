#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/exceptions.h"
#include "net/line_connection.h"
#include "net/stack.h"
#include "platform/rtl/strings.h"
#include "tests/harness/loopback.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

using namespace std::chrono_literals;

TEST(ReadTimeout, AReplyThatNeverComesTimesOutAndClosesTheSocket) {
  // The peer answers the first line, then stays silent until the client closes.
  ScriptedPeer peer({Send("+OK first\r\n+OK par"), Drain()});
  TIdTCPClient client;
  client.ReadTimeout = 200;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK first");
  try {
    client.ReadLine();
    ADD_FAILURE() << "the read ended without a time-out";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ("Read timed out.", e.Message());
  }
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  // A read with its own limit keeps its own rule: no line, no failure.
  ScriptedPeer quiet({Drain()});
  OpenTo(client, quiet);
  EXPECT_EQ("", client.ReadLine("", 50));
  EXPECT_TRUE(client.ReadLineTimedOut);
  EXPECT_TRUE(client.SocketHandle()->SocketOpen());
  uint8_t bytes[4];
  EXPECT_THROW(client.ReadExactly(bytes, 4), EIdReadTimeout);
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

// A line over the limit is dropped whole, wherever its pieces end, and the
// line after it is read as usual.
TEST(MaxLineLength, ALongerLineFailsAndTheNextLineIsReadAsUsual) {
  const std::string longLine(40, 'x');
  const struct {
    const char* situation;
    PeerStep send;
  } cases[] = {
      {"in one piece", Send(longLine + "\r\nnext\r\n")},
      {"in pieces", SendInPieces(longLine + "\r\nnext\r\n", {7, 20, 14, 1, 2}, 5ms)},
      {"terminator split", SendInPieces(longLine + "\r\nnext\r\n", {41, 1, 6}, 5ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer({Send("exactly sixteen!\r\n"), c.send});
    TIdTCPClient client;
    client.MaxLineLength = 16;
    OpenTo(client, peer);
    EXPECT_EQ("exactly sixteen!", client.ReadLine("\r\n"));
    EXPECT_THROW(client.ReadLine("\r\n"), EIdMaxLineLengthExceeded);
    EXPECT_EQ("next", client.ReadLine("\r\n"));
    EXPECT_LT(client.InBuffer()->Size(), 64);
    client.Close();
  }
}

TEST(MaxLineLength, TheDefaultDropsALineOverSixteenMebibytesWithoutKeepingIt) {
  const std::string huge(17 * 1024 * 1024, 'h');
  ScriptedPeer peer({Send(huge + "\r\n+OK after\r\n")});
  TIdTCPClient client;
  OpenTo(client, peer);
  try {
    client.ReadLine();
    ADD_FAILURE() << "the long line was returned";
  } catch (const EIdMaxLineLengthExceeded& e) {
    EXPECT_EQ("Max line length exceeded.", e.Message());
  }
  EXPECT_LE(client.InBuffer()->Size(), 16 * 1024 * 1024 + 64 * 1024);
  EXPECT_EQ("+OK after", client.ReadLine());
}

TEST(MaxCaptureLength, ABlockOverTheLimitFailsAndLeavesTheRestUnread) {
  ScriptedPeer peer({Send("a: 1234\r\nb: 5678\r\nc: 9\r\n.\r\nnext\r\n")});
  TIdTCPClient client;
  client.MaxCaptureLength = 15;
  OpenTo(client, peer);
  TStringList lines;
  EXPECT_THROW(client.ReadLinesUntil(&lines, "."), EIdCaptureTooLarge);
  EXPECT_EQ(1, lines.Count());
  // Lines read nowhere are not counted.
  client.ReadLinesUntil(nullptr, ".");
  EXPECT_EQ("next", client.ReadLine());
}

// The counts of the input are 64-bit: a line of 2^31 bytes is returned once
// and removed with its terminator.
TEST(LongInput, ALineOfTwoGibibytesIsReturnedOnceAndRemoved) {
  TIdTCPClient client;
  client.MaxLineLength = 0;
  const size_t length = size_t{1} << 31;
  uint8_t* tail = client.InBuffer()->Tail(length + 16);
  std::memset(tail, 'L', length);
  std::memcpy(tail + length, "\r\nnext\r\n", 8);
  client.InBuffer()->CommitTail(length + 8);
  EXPECT_EQ(static_cast<int64_t>(length) + 8, client.InputSize());
  std::string line = client.ReadLine();
  EXPECT_EQ(length, line.size());
  EXPECT_EQ('L', line.back());
  line = std::string();
  EXPECT_EQ(6, client.InputSize());
  EXPECT_EQ("next", client.ReadLine());
}

// WriteText sends every byte of a text longer than a 32-bit count holds.
TEST(LongInput, WriteTextSendsATextOfMoreThanTwoGibibytesWhole) {
  int port = 0;
  const int listener = LoopbackListener(1, port);
  ASSERT_GE(listener, 0);
  uint64_t counted = 0;
  char last = 0;
  std::thread reader([&] {
    int peer = ::accept(listener, nullptr, nullptr);
    std::vector<char> chunk(1 << 20);
    for (ssize_t n; (n = ::read(peer, chunk.data(), chunk.size())) > 0;) {
      counted += static_cast<uint64_t>(n);
      last = chunk[static_cast<size_t>(n) - 1];
    }
    ::close(peer);
  });
  const std::string text = std::string((size_t{1} << 31) + 5, 'w') + "!";
  {
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = port;
    client.Open();
    client.WriteText(text);
    client.Close();
  }
  reader.join();
  ::close(listener);
  EXPECT_EQ(text.size(), counted);
  EXPECT_EQ('!', last);
}

// A listener whose queue is full takes no more connections: a connect to it
// waits until the limit.
TEST(ConnectTimeout, AConnectThatIsNotAnsweredFailsWithATimeOut) {
  int port = 0;
  const int listener = LoopbackListener(0, port);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = port;
  client.ConnectTimeout = 300;
  bool timedOut = false;
  // Each connection that is taken fills the queue further.
  for (int attempt = 0; attempt < 8 && !timedOut; ++attempt) {
    try {
      client.Open();
      client.Close();
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(10060, e.SocketErrorCode());
      EXPECT_EQ("Socket Error # 10060\r\nConnection timed out.", e.Message());
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  ::close(listener);
}

}  // namespace
