/*
 * Exercises the write side of the connection against a scripted peer that records every byte it
 * receives. It covers the plain writers, stream and file sending, and how writes fail once the
 * peer has closed or reset. Each test opens a TIdTCPClient to a ScriptedPeer through OpenTo,
 * writes, and closes the client before it compares peer.Received(), so the comparison sees
 * everything that was sent. SendStream's begin, progress and end events are observed through an
 * EventLog that watches the client.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/line_connection.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

TEST(LineConnectionWrite, EveryWriterPutsExactlyItsBytesOnTheWire) {
  ScriptedPeer peer(std::vector<PeerStep>{});
  TIdTCPClient client;
  OpenTo(client, peer);
  client.WriteRaw("raw", 3);
  // A zero length or a null buffer writes nothing, and neither raises.
  client.WriteRaw("ignored", 0);
  client.WriteRaw(nullptr, 5);
  client.WriteText("text|");
  client.WriteText("");
  // WriteLine appends CR LF, so an empty line is just those two bytes, while WriteText adds
  // nothing.
  client.WriteLine("line");
  client.WriteLine("");
  TStringList lines;
  lines.Add("USER a");
  lines.Add("PASS b");
  client.WriteLines(lines);
  // The flag picks the byte order: true puts the most significant byte first (01 02 03 04) and
  // false reverses it. The expected total is 3+5+6+2+8+8+8 = 40 bytes.
  client.WriteInt32(0x01020304, true);
  client.WriteInt32(0x01020304, false);
  client.Close();
  EXPECT_EQ(peer.Received(),
            std::string("rawtext|line\r\n\r\nUSER a\r\nPASS b\r\n\x01\x02\x03\x04\x04\x03\x02\x01", 40));
}

TEST(LineConnectionWrite, SendStreamSendsTheRestInChunksAsOneSpan) {
  ScriptedPeer peer(std::vector<PeerStep>{});
  TIdTCPClient client;
  client.SendBufferSize = 4;
  OpenTo(client, peer);
  EventLog log;
  log.Watch(client);
  TMemoryStream stream;
  stream.Write("0123456789", 10);
  stream.SetPosition(3);
  // From position 3 seven bytes remain. With a send buffer of 4 they go as chunks reported by the
  // running totals 4 and 7, inside a single begin/end pair. With these arguments a four-byte
  // big-endian count (7) precedes the data.
  client.SendStream(&stream, false, true);
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"send begin 7", "send 4", "send 7", "send end"}));
  stream.SetPosition(8);
  // With the default arguments the whole stream goes from its start, ignoring position 8, and no
  // count is sent before it.
  client.SendStream(&stream);
  client.Close();
  EXPECT_EQ(peer.Received(), std::string("\0\0\0\x07", 4) + "3456789" + "0123456789");
}

// A stream that claims more bytes than it can give.
class ShortStream : public TMemoryStream {
 public:
  // Reports five bytes more than it holds, so a sender that reads up to Size runs out after the
  // real bytes.
  int64_t Size() const override { return TMemoryStream::Size() + 5; }
};

TEST(LineConnectionWrite, AStreamThatRunsDryFailsAndEndsTheSpan) {
  ScriptedPeer peer(std::vector<PeerStep>{});
  TIdTCPClient client;
  OpenTo(client, peer);
  EventLog log;
  log.Watch(client);
  ShortStream stream;
  stream.Write("abc", 3);
  try {
    // The three real bytes still reach the wire before the read of the five missing ones fails,
    // and the span is closed even though an exception is thrown.
    client.SendStream(&stream);
    FAIL() << "no failure";
  } catch (const EIdNoDataToRead& e) {
    EXPECT_EQ(e.Message(), "No data to read.");
  }
  EXPECT_EQ(log.Entries.back(), "send end");
  client.Close();
  EXPECT_EQ(peer.Received(), "abc");
}

TEST(LineConnectionWrite, SendFileSendsTheWholeFile) {
  char path[] = "/tmp/tallyfen_send_file_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(70000, 'f');
  content += "end";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ScriptedPeer peer(std::vector<PeerStep>{});
  TIdTCPClient client;
  OpenTo(client, peer);
  // The returned count must equal the file's full size of 70003 bytes.
  EXPECT_EQ(client.SendFile(path, false), static_cast<int64_t>(content.size()));
  client.Close();
  std::remove(path);
  EXPECT_EQ(peer.Received(), content);
}

TEST(LineConnectionWrite, AWriteAfterTheCloseWasSeenFailsBeforeSending) {
  ScriptedPeer peer({Send("+OK bye\r\n"), Close()});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK bye");
  // The second read observes the graceful close. From then on a write is refused with that same
  // exception before any bytes go out.
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
  try {
    client.WriteLine("STAT");
    FAIL() << "no failure";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
}

TEST(LineConnectionWrite, WritingToAPeerThatClosedEndsInASocketError) {
  // The first writes may still be accepted by the system; once the peer's
  // refusal is back, a write fails as a reset or as a shut-down socket.
  ScriptedPeer peer({ExpectLine("hello"), Close()});
  TIdTCPClient client;
  OpenTo(client, peer);
  client.WriteLine("hello");
  peer.Finish();
  int code = 0;
  // The loop retries because the system may accept several writes after the peer has gone. Once a
  // write fails, its message must begin with the code followed by CR LF.
  for (int attempt = 0; attempt < 1000000 && code == 0; ++attempt) {
    try {
      client.WriteLine("more");
    } catch (const EIdSocketError& e) {
      code = e.SocketErrorCode();
      EXPECT_EQ(e.Message().rfind("Socket Error # " + std::to_string(code) + "\r\n", 0), 0u);
    }
  }
  EXPECT_TRUE(code == 10054 || code == 10058) << code;
  // Only the shut-down outcome is expected to leave the client's socket closed.
  if (code == 10058) {
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  }
}

TEST(LineConnectionWrite, WritesAfterAResetKeepFailingAsAReset) {
  ScriptedPeer peer({ExpectLine("hello"), Reset()});
  TIdTCPClient client;
  OpenTo(client, peer);
  client.WriteLine("hello");
  peer.Finish();
  // The reset may take a moment to arrive; from then on each write reports it.
  int failures = 0;
  // The loop waits for three failures, so the reset must be reported on every later write and not
  // just once.
  for (int attempt = 0; attempt < 1000000 && failures < 3; ++attempt) {
    try {
      client.WriteLine("more");
    } catch (const EIdSocketError& e) {
      ++failures;
      EXPECT_EQ(e.SocketErrorCode(), 10054);
      EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
  }
  EXPECT_EQ(failures, 3);
  // Unlike the shut-down case, a reset leaves the handle's socket open.
  EXPECT_TRUE(client.SocketHandle()->SocketOpen());
}

}  // namespace
