/*
 * Tests the client's read side against scripted loopback peers: how ReadLine finds terminators,
 * joins pieces, and reports time-outs and peer closes. They also cover the raw input calls and how
 * each keeps buffered bytes when it fails, and ReadLinesUntil capturing a block into a list, a
 * stream or nowhere. Some tests attach the EventLog only after OpenTo, so it holds just the
 * receive span's entries.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/line_connection.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

// With an empty terminator a line ends at LF and drops one CR just before it, so "kept\r\r\n"
// gives "kept\r". An explicit terminator must match exactly, so "x\ny\r\n" read with CR LF keeps
// its bare LF. Multi-byte terminators such as ";;" or "\r\n.\r\n" work the same way.
TEST(LineConnectionReadLine, EndsLinesAsTheTerminatorSays) {
  const struct {
    const char* sent;
    const char* terminator;
    std::vector<std::string> lines;
  } cases[] = {
      {"one\r\ntwo\n", "", {"one", "two"}},
      {"kept\r\r\n", "", {"kept\r"}},
      {"\r\n\n", "", {"", ""}},
      {"a\r\nb\r\r\n", "\r\n", {"a", "b\r"}},
      {"x\ny\r\nz\r\n", "\r\n", {"x\ny", "z"}},
      {"1;;2;;", ";;", {"1", "2"}},
      {"a.\r\n.\r\nrest", "\r\n.\r\n", {"a."}},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({Send(c.sent)});
    TIdTCPClient client;
    OpenTo(client, peer);
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(client.ReadLine(c.terminator), expected) << "sent: " << c.sent;
      EXPECT_FALSE(client.ReadLineTimedOut);
    }
    client.Close();
  }
}

// The 23 bytes of text come in pieces of 5, 7 and 11, then CR and LF one byte each.
TEST(LineConnectionReadLine, JoinsALineThatArrivesInPieces) {
  // The CR LF terminator is itself split between two pieces.
  ScriptedPeer peer({SendInPieces("first part, second part\r\nnext\r\n", {5, 7, 11, 1, 1})});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine("\r\n"), "first part, second part");
  EXPECT_EQ(client.ReadLine(), "next");
}

// Both lines arrive in one receive. After the first read, the 9 bytes "+OK two\r\n" stay buffered,
// so the second read needs no receive, and the intercept logs only one "received".
TEST(LineConnectionReadLine, TwoLinesFromOneReceiveNeedNoSecondReceive) {
  ScriptedPeer peer({Send("+OK one\r\n+OK two\r\n"), ExpectLine("more"), Send("three\r\n")});
  TIdTCPClient client;
  RecordingIntercept intercept;
  client.SetIntercept(&intercept);
  client.SetInterceptEnabled(true);
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK one");
  EXPECT_EQ(client.InputSize(), 9);
  EXPECT_EQ(client.ReadLine(), "+OK two");
  EXPECT_EQ(intercept.Calls, (std::vector<std::string>{"connect", "received +OK one\r\n+OK two\r\n"}));
  client.WriteLine("more");
  EXPECT_EQ(client.ReadLine(), "three");
}

// A close after a full reply fails the next read with the graceful-close exception. That read also
// fires OnDisconnected and sets PeerClosed, and later reads keep raising.
TEST(LineConnectionReadLine, PeerClosingAfterAReplyFailsTheNextRead) {
  ScriptedPeer peer({Send("+OK bye\r\n"), Close()});
  TIdTCPClient client;
  bool disconnected = false;
  client.OnDisconnected = [&](TComponent*) { disconnected = true; };
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK bye");
  try {
    client.ReadLine();
    FAIL() << "no failure";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_TRUE(disconnected);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.PeerClosed);
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
}

// A close in the middle of a line first ends the read empty with ReadLineTimedOut set, keeping
// "+OK hal" buffered; only the next read raises.
TEST(LineConnectionReadLine, PeerClosingInsideALineEndsThatReadEmptyThenFails) {
  ScriptedPeer peer({Send("+OK hal"), Close()});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "");
  EXPECT_TRUE(client.ReadLineTimedOut);
  EXPECT_EQ(client.InBuffer()->ToString(), "+OK hal");
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
  // Bytes that came before the close are still there for reads that want them.
  EXPECT_EQ(client.TakeInput(3), "+OK");
}

TEST(LineConnectionReadLine, TimesOutWithoutALineAndKeepsWhatCame) {
  // The peer sends the rest of the line only when asked, so the first read
  // cannot find its end.
  ScriptedPeer peer({Send("par"), ExpectLine("go on"), Send("tial\r\n")});
  TIdTCPClient client;
  OpenTo(client, peer);
  // A 1 ms limit ends the read before the rest of the line is sent.
  EXPECT_EQ(client.ReadLine("", 1), "");
  EXPECT_TRUE(client.ReadLineTimedOut);
  client.WriteLine("go on");
  EXPECT_EQ(client.ReadLine(), "partial");
  EXPECT_FALSE(client.ReadLineTimedOut);
}

// Blank and whitespace-only lines are skipped, and the line found loses its outer spaces but keeps
// the double space inside.
TEST(LineConnectionReadLine, ReadNonEmptyLineSkipsBlankLinesAndTrims) {
  ScriptedPeer peer({Send("\r\n   \r\n\t\r\n  +OK  ready \r\n")});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadNonEmptyLine(), "+OK  ready");
}

// A server whose small writes each wait for an ACK gets it at once: every
// read asks the kernel for quick ACKs again, which it leaves by itself once
// the exchange looks interactive (set here by hand before each command).
TEST(LineConnectionInput, EveryReadAsksForQuickAcksAgain) {
  ScriptedPeer peer({ExpectLine("one"), Send("+OK 1\r\n"), ExpectLine("two"), Send("+OK 2\r\n")});
  TIdTCPClient client;
  OpenTo(client, peer);
  // The raw descriptor lets the test switch quick ACKs off itself and read the option back.
  const int fd = static_cast<int>(client.SocketHandle()->SocketId());
  auto quickAck = [fd] {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, &length);
    return value;
  };
  for (const std::string number : {"1", "2"}) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    ASSERT_EQ(quickAck(), 0);
    client.WriteLine(number == "1" ? "one" : "two");
    EXPECT_EQ(client.ReadLine(), "+OK " + number);
    EXPECT_EQ(quickAck(), 1) << "after reply " << number;
  }
  client.Close();
}

// Each byte loses its top bit: 0xE5 becomes 'e', 0xC1 'A', 0x80 a NUL byte and 0xFF 0x7F. The
// expected string is given a length of 6 so that the NUL counts.
TEST(LineConnectionInput, ASCIIFilterClearsTheTopBitOfEveryByte) {
  ScriptedPeer peer({Send("\xE5\xC1\x7F\x80X\xFF\r\n")});
  TIdTCPClient client;
  client.ASCIIFilter = true;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), std::string("eA\x7F\0X\x7F", 6));
}

// Asking for 3 of the 2 buffered bytes raises, in TakeInput as in DiscardInput, and both bytes
// stay for a later take.
TEST(LineConnectionInput, TakeInputBeyondTheBufferFailsAndKeepsIt) {
  ScriptedPeer peer({Send("abc\r\nde"), ExpectLine("done")});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "abc");
  ASSERT_EQ(client.InputSize(), 2);
  try {
    client.TakeInput(3);
    FAIL() << "no failure";
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_EQ(e.Message(), "Not enough data in buffer.");
  }
  EXPECT_THROW(client.DiscardInput(3), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(client.InBuffer()->ToString(), "de");
  EXPECT_EQ(client.TakeInput(2), "de");
  EXPECT_EQ(client.InputSize(), 0);
  client.WriteLine("done");
}

// The four header bytes come in pieces of 1, 1 and 2, and ReadExactly waits for all of them. A
// zero-length read returns at once, leaving "rest" for the read with terminator "t", which gives
// "res".
TEST(LineConnectionInput, ReadExactlyWaitsForAllTheBytes) {
  ScriptedPeer peer({SendInPieces(std::string("\x05\x00\x00\x01", 4) + "rest", {1, 1, 2})});
  TIdTCPClient client;
  OpenTo(client, peer);
  char head[4];
  client.ReadExactly(head, 4);
  EXPECT_EQ(std::string(head, 4), std::string("\x05\x00\x00\x01", 4));
  client.ReadExactly(head, 0);
  EXPECT_EQ(client.ReadLine("t"), "res");
}

// Only 2 of the 3 bytes come before the close; the read raises, and those 2 bytes stay buffered.
TEST(LineConnectionInput, ReadExactlyFailsWhenThePeerClosesTooEarly) {
  ScriptedPeer peer({Send("ab"), Close()});
  TIdTCPClient client;
  OpenTo(client, peer);
  char bytes[3];
  EXPECT_THROW(client.ReadExactly(bytes, 3), EIdConnClosedGracefully);
  EXPECT_EQ(client.InBuffer()->ToString(), "ab");
}

// The final receive count is 100010: the 100000-byte body plus the 5 bytes of "head " and the 5 of
// " tail". The closing notices are logged before that count.
TEST(LineConnectionInput, ReadAllGathersEverythingUntilTheClose) {
  std::string big(100000, 'x');
  ScriptedPeer peer({SendInPieces("head " + big + " tail", {10, 40000}), Close()});
  TIdTCPClient client;
  client.SetRecvBufferSize(4096);
  EventLog log;
  OpenTo(client, peer);
  log.Watch(client);
  EXPECT_EQ(client.ReadAll(), "head " + big + " tail");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.ReadAvailable(), "");
  ASSERT_GE(log.Entries.size(), 5u);
  EXPECT_EQ(log.Entries.front(), "receive begin 0");
  // The receive that finds the close drops the socket before its (empty) take.
  EXPECT_EQ(std::vector<std::string>(log.Entries.end() - 4, log.Entries.end()),
            (std::vector<std::string>{"status Disconnecting from 127.0.0.1.", "status Not connected.",
                                      "receive " + std::to_string(big.size() + 10), "receive end"}));
}

// OpenAndReadAll connects, returns every byte up to the peer's close, and leaves the socket
// closed.
TEST(LineConnectionInput, OpenAndReadAllReturnsTheWholeStream) {
  ScriptedPeer peer({Send("daytime\r\n"), Close()});
  TIdTCPClient client;
  client.Host = ScriptedPeer::Host();
  client.Port = peer.Port();
  EXPECT_EQ(client.OpenAndReadAll(), "daytime\r\n");
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

// ProbeClosed(false) returns 0 while the peer stays open. After "bye" the peer closes, and the
// loop probes until the client notices. Then ProbeClosed(true) raises, and FillInputBuffer(false,
// ...) returns 0.
TEST(LineConnectionInput, ProbeClosedNoticesAClosedPeer) {
  ScriptedPeer peer({ExpectLine("bye"), Close()});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.ProbeClosed(false), 0);
  EXPECT_TRUE(client.IsConnected());
  client.WriteLine("bye");
  while (client.IsConnected()) client.ProbeClosed(false);
  EXPECT_THROW(client.ProbeClosed(true), EIdConnClosedGracefully);
  EXPECT_EQ(client.FillInputBuffer(false, InfiniteTimeOut), 0);
}

// Each case starts with "kept" in the list, to show captured lines are appended. With unstuffing a
// leading ".." loses one dot; without it the line is kept. An empty delimiter ends the block at a
// blank line, so " ." does not end it, and "END " differs from "END".
TEST(LineConnectionLines, ReadLinesUntilCapturesABlock) {
  const struct {
    const char* sent;
    const char* delimiter;
    bool unstuff;
    std::vector<std::string> lines;
    const char* after;  // the next line on the wire
  } cases[] = {
      {"a\r\n..\r\n..b\r\n...\r\n.\r\nnext\r\n", ".", true, {"a", ".", ".b", ".."}, "next"},
      {"a\r\n..\r\n.\r\nnext\r\n", ".", false, {"a", ".."}, "next"},
      {"Subject: x\r\n .\r\n\r\nbody\r\n", "", true, {"Subject: x", " ."}, "body"},
      {"\r\nnext\r\n", "", true, {}, "next"},
      {"x\r\nEND \r\nEND\r\nnext\r\n", "END", true, {"x", "END "}, "next"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({Send(c.sent)});
    TIdTCPClient client;
    OpenTo(client, peer);
    TStringList lines;
    lines.Add("kept");
    client.ReadLinesUntil(&lines, c.delimiter, c.unstuff);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines.Lines(), expected) << c.sent;
    EXPECT_EQ(client.ReadLine(), c.after) << c.sent;
  }
}

// The stream gets each line with CR LF, so "..two\n" is stored as ".two\r\n". The logged counts 5,
// 11 and 14 add up the bytes read: 5 for "one\r\n", 6 for "..two\n", 3 for ".\r\n". A null target
// drops the next block. An unsupported object raises, yet the span still ends.
TEST(LineConnectionLines, ReadLinesUntilWritesAStreamOrDropsTheLines) {
  ScriptedPeer peer({Send("one\r\n..two\n.\r\nthree\r\n.\r\nfour\r\n.\r\n")});
  TIdTCPClient client;
  EventLog log;
  OpenTo(client, peer);
  log.Watch(client);
  TMemoryStream stream;
  client.ReadLinesUntil(&stream);
  EXPECT_EQ(stream.ToString(), "one\r\n.two\r\n");
  EXPECT_EQ(log.Entries, (std::vector<std::string>{"receive begin 0", "receive 5", "receive 11", "receive 14",
                                                   "receive end"}));
  client.ReadLinesUntil(nullptr);
  try {
    client.ReadLinesUntil(static_cast<TPersistent*>(client.SocksInfo()));
    FAIL() << "no failure";
  } catch (const EIdObjectTypeNotSupported& e) {
    EXPECT_EQ(e.Message(), "Object type not supported.");
  }
  EXPECT_EQ(log.Entries.back(), "receive end");
}

// The peer closes before the delimiter, so the read raises, but "a" and "b" stay in the list and
// the receive span is still ended.
TEST(LineConnectionLines, AFailureInsideABlockKeepsWhatWasStoredAndEndsTheSpan) {
  ScriptedPeer peer({Send("a\r\nb\r\n"), Close()});
  TIdTCPClient client;
  OpenTo(client, peer);
  EventLog log;
  log.Watch(client);
  TStringList lines;
  EXPECT_THROW(client.ReadLinesUntil(&lines), EIdConnClosedGracefully);
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.Entries.back(), "receive end");
}

}  // namespace
