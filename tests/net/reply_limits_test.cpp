// Every reply the connection collects is bounded in size and in time: a
// status reply of the multi-line form, a block of lines, and the time one
// reply may take however slowly its bytes come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/exceptions.h"
#include "net/line_connection.h"
#include "platform/rtl/strings.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;
using namespace std::chrono_literals;

namespace {

// Concatenates count copies of line; a count of zero or less gives an empty string.
std::string Repeated(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line;
  return text;
}

// One byte a piece, `pause` apart: a peer that keeps every single wait short.
PeerStep Trickle(const std::string& bytes, std::chrono::milliseconds pause) {
  // Builds one piece size of 1 per byte, so an empty string yields no pieces and no pauses.
  return SendInPieces(bytes, std::vector<size_t>(bytes.size(), 1), pause);
}

TEST(ReplyLimits, AStatusReplyWhoseFinalLineNeverComesFailsAtItsLimit) {
  const struct {
    const char* situation;
    int32_t maxLines;
    int64_t maxBytes;
    std::string flood;
  } cases[] = {
      {"too many lines", 20, 64 * 1024 * 1024, Repeated("+OK-more\r\n", 40)},
      {"too many bytes", 0, 1000, Repeated("+OK-" + std::string(96, 'x') + "\r\n", 40)},
  };
  // The first case sends 40 continuation lines against a limit of 20 lines. The second sends 40
  // lines of 4+96+2 = 102 bytes (4080 in all) against 1000 bytes, with maxLines 0. Neither flood
  // ever sends a final status line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer({Send(c.flood), Drain()});
    TIdTCPClient client;
    // The generous read timeout makes sure the failure comes from the size limit and not from
    // waiting.
    client.ReadTimeout = 10000;
    client.MaxReplyLines = c.maxLines;
    client.MaxCaptureLength = c.maxBytes;
    OpenTo(client, peer);
    try {
      client.ReadReply({});
      ADD_FAILURE() << "the reply was taken whole";
    } catch (const EIdReplyUnended& e) {
      EXPECT_EQ("The server's reply does not end: no final status line within its size limit.", e.Message());
    }
    // A refused reply leaves ReplyLines empty instead of keeping the lines read so far.
    EXPECT_EQ(0, client.ReplyLines.Count());
    client.Close();
  }
}

TEST(ReplyLimits, AMultiLineStatusReplyWithinTheLimitsIsReadAsBefore) {
  ScriptedPeer peer({Send("+OK-one\r\n+OK-two\r\n+OK three\r\n"), Drain()});
  TIdTCPClient client;
  // A limit of exactly 3 still accepts a three-line reply, so the limit is inclusive.
  client.MaxReplyLines = 3;
  OpenTo(client, peer);
  EXPECT_EQ(ReplyOk, client.ReadReply({}));
  EXPECT_EQ(3, client.ReplyLines.Count());
  // ReplyText gives the final line, the one with a space rather than a dash after the status.
  EXPECT_EQ("+OK three", client.ReplyText());
  client.Close();
}

TEST(ReplyLimits, ABlockOfMoreLinesThanTheLimitFailsWhereverItIsStored) {
  const std::string four = "a\r\nb\r\nc\r\nd\r\n.\r\n";
  // The first block has three lines, followed by three blocks of four. Each block ends with a line
  // holding a single dot.
  ScriptedPeer peer({Send("a\r\nb\r\nc\r\n.\r\n" + four + four + four), Drain()});
  TIdTCPClient client;
  client.MaxCaptureLines = 3;
  OpenTo(client, peer);
  TStringList lines;
  client.ReadLinesUntil(&lines);
  EXPECT_EQ(3, lines.Count()) << "as many lines as the limit";
  // The fourth line of the second block goes past MaxCaptureLines 3 and raises, leaving the rest
  // of that block unread.
  EXPECT_THROW(client.ReadLinesUntil(&lines), EIdCaptureTooManyLines);
  client.ReadLinesUntil(nullptr);  // the rest of that block
  int handed = 0;
  // The callback form counts the same way: three lines are handed over before the fourth raises.
  EXPECT_THROW(client.ReadLinesEach([&handed](std::string&) { ++handed; }), EIdCaptureTooManyLines);
  EXPECT_EQ(3, handed);
  // This read finishes the third block, which leaves the fourth block for the uncounted read
  // below.
  client.ReadLinesUntil(nullptr);
  // Lines that are dropped cost nothing to keep and are not counted.
  EXPECT_NO_THROW(client.ReadLinesUntil(nullptr));
  client.Close();
}

// The peer sends every byte well within ReadTimeout of the one before, but
// the reply as a whole takes far longer.
TEST(ReplyTime, ATrickledReplyEndsAtTheReplysTimeLimitNotAtEachWait) {
  const struct {
    const char* situation;
    std::string bytes;
    std::function<void(TIdTCPClient&)> read;
  } cases[] = {
      {"a status line", "+OK a status line that takes its time\r\n",
       [](TIdTCPClient& client) { client.ReadReply({}); }},
      {"a block of lines", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\ni\r\nj\r\nk\r\nl\r\n.\r\n",
       [](TIdTCPClient& client) {
         TStringList lines;
         client.ReadLinesUntil(&lines);
       }},
      {"lines read under one clock", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\ni\r\nj\r\nk\r\nl\r\n",
       [](TIdTCPClient& client) {
         // For its lifetime TReplyClock puts the twelve separate ReadLine calls under one time
         // limit, so they run out of time as a single reply would.
         TIdTCPConnection::TReplyClock clock(client);
         for (int i = 0; i < 12; ++i) client.ReadLine();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer({Trickle(c.bytes, 60ms), Drain()});
    TIdTCPClient client;
    client.ReadTimeout = 400;
    OpenTo(client, peer);
    EXPECT_THROW(c.read(client), EIdReadTimeout);
    // Running out of time also closes the socket.
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  }
}

TEST(Deadline, ARunningSessionEndsAtItsDeadlineWhateverTheReplyLimit) {
  const struct {
    const char* situation;
    int32_t readTimeout;
  } cases[] = {{"no reply limit", 0}, {"a reply limit far away", 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // The first line arrives at once. The 20 trickled lines are 120 bytes at 50 ms each, about 6
    // s, which is far beyond the 500 ms deadline.
    ScriptedPeer peer({Send("+OK\r\n"), Trickle(Repeated("line\r\n", 20), 50ms), Drain()});
    TIdTCPClient client;
    // Neither 0 nor 60000 can end the session first, so only the deadline can stop the reads.
    client.ReadTimeout = c.readTimeout;
    OpenTo(client, peer);
    client.Deadline = std::chrono::steady_clock::now() + 500ms;
    EXPECT_EQ("+OK", client.ReadLine());
    try {
      for (;;) client.ReadLine();
    } catch (const EIdDeadlineReached& e) {
      EXPECT_EQ("The time allowed for the session ran out.", e.Message());
    }
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  }
}

TEST(Deadline, ADeadlineThatHasPassedAllowsNoConnection) {
  ScriptedPeer peer({Drain()}, 500ms);
  TIdTCPClient client;
  // A deadline that has already passed stops the connect itself. The 500 ms argument only bounds
  // how long the peer waits for a client.
  client.Deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_THROW(OpenTo(client, peer), EIdDeadlineReached);
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

}  // namespace
