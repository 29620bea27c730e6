/*
 * Tests how the line client opens, closes and passes its bytes through an intercept, each against
 * a scripted peer on the loopback. Open and Close are checked for the order of their status
 * notices and events, for refusing a second Open, and for what a failure during or after the
 * connect leaves behind. Intercept tests set the intercept before enabling it, because enabling
 * with none set raises outside loading. They cover the hook calls, an intercept that takes over
 * receiving or sending, the bounds a hook count must keep, and forgetting an intercept once it is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/line_connection.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

// Each host gives its own opening notices: an address connects at once, while a name first adds a
// resolving notice. Both then expect the same three closing entries, and nothing at all from a
// second Close.
TEST(LineConnectionOpen, ReportsStatusAndNoticesInOrder) {
  const struct {
    const char* host;
    // The log entries Open must produce, in order; the last one comes from the OnConnected
    // handler, so it also shows that the handler runs after the "Connected." notice.
    std::vector<std::string> opening;
  } cases[] = {
      {"127.0.0.1", {"status Connecting to 127.0.0.1.", "status Connected.", "connected"}},
      {"LocalHost",
       {"status Resolving hostname LocalHost.", "status Connecting to 127.0.0.1.", "status Connected.",
        "connected"}},
  };
  for (const auto& c : cases) {
    // The peer expects QUIT, so Problems() stays empty only if WriteLine reached it before Close.
    ScriptedPeer peer({Send("+OK\r\n"), ExpectLine("QUIT")});
    TIdTCPClient client;
    EventLog log;
    log.Watch(client);
    // The handler must receive the client itself as its sender.
    client.OnConnected = [&](TComponent* sender) {
      EXPECT_EQ(sender, &client);
      log.Entries.push_back("connected");
    };
    client.OnDisconnected = [&](TComponent*) { log.Entries.push_back("disconnected"); };
    client.Host = c.host;
    client.Port = peer.Port();
    client.Open();
    EXPECT_EQ(log.Entries, c.opening);
    log.Entries.clear();
    // Reads and writes outside a work span count nothing.
    EXPECT_EQ(client.ReadLine(), "+OK");
    client.WriteLine("QUIT");
    client.Close();
    EXPECT_EQ(log.Entries, (std::vector<std::string>{"status Disconnecting from 127.0.0.1.",
                                                     "status Not connected.", "disconnected"}));
    // After Close the handle reports an empty remote address.
    EXPECT_EQ(client.SocketHandle()->RemoteIP(), "");
    log.Entries.clear();
    // Closing a client that is already closed must add nothing to the log.
    client.Close();
    EXPECT_EQ(log.Entries, std::vector<std::string>{}) << "a second close reports nothing";
    EXPECT_EQ(peer.Problems(), "");
  }
}

// The first peer leaves "left over" with no terminator after its line. The second Open must raise
// without touching the connection or its input, so a read with terminator "over" still returns
// "left ".
TEST(LineConnectionOpen, OpeningTwiceFailsAndAClosedClientOpensAgain) {
  ScriptedPeer first({Send("+OK first\r\nleft over")});
  ScriptedPeer second({Send("+OK second\r\n")});
  TIdTCPClient client;
  // Binding to the loopback address is checked through the handle's IP once the connection is
  // open.
  client.BoundIP = "127.0.0.1";
  client.UseNagle = false;
  OpenTo(client, first);
  EXPECT_EQ(client.SocketHandle()->IP, "127.0.0.1");
  EXPECT_EQ(client.ReadLine(), "+OK first");
  try {
    client.Open();
    FAIL() << "no failure";
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_EQ(e.Message(), "Already connected.");
  }
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.ReadLine("over"), "left ");
  client.Close();
  // PeerClosed stays set after the client's own Close and is cleared by the next Open.
  EXPECT_TRUE(client.PeerClosed);

  // The same client object opens again, now to the second peer's port.
  client.Port = second.Port();
  client.Open();
  EXPECT_FALSE(client.PeerClosed);
  EXPECT_EQ(client.ReadLine(), "+OK second");
}

// UnusedPort gives a port nothing listens on, so the connect is refused with code 10061.
// Afterwards the client is fully closed, and its last notice is "Not connected.".
TEST(LineConnectionOpen, ARefusedConnectionLeavesTheClientClosed) {
  TIdTCPClient client;
  EventLog log;
  log.Watch(client);
  client.Host = "127.0.0.1";
  client.Port = ScriptedPeer::UnusedPort();
  try {
    client.Open();
    FAIL() << "no failure";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10061);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(log.Entries.back(), "status Not connected.");
  // Reading on a client that never connected raises the graceful-close exception, not a socket
  // error.
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);

  // The failed Open leaves nothing behind that stops the same client from opening again.
  ScriptedPeer peer({Send("+OK\r\n")});
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK");
  client.Close();
}

// A client whose own Close fails, as one that says goodbye on a dead socket.
class ClientWithFailingClose : public TIdTCPClient {
 public:
  int Closes = 0;
  // Counts each call and then always throws. The count checked later shows that Open called Close
  // exactly once while cleaning up after a failure.
  void Close() override {
    ++Closes;
    throw EIdException("goodbye failed");
  }
};

// Calls the base HookConnect first, so the handle is hooked, and then throws; the failure
// therefore comes after the socket has connected.
class FailingIntercept : public TIdConnectionIntercept {
 public:
  void HookConnect(TIdSocketHandle* handle) override {
    TIdConnectionIntercept::HookConnect(handle);
    throw EIdException("hook refused");
  }
};

// Open fails inside the hook, then calls the client's own Close, which throws as well. The test
// expects "hook refused", the first failure, to reach the caller, with Close called once and the
// socket closed.
TEST(LineConnectionOpen, AFailureAfterTheConnectClosesAndPassesTheFirstFailureOn) {
  ScriptedPeer peer(std::vector<PeerStep>{});
  ClientWithFailingClose client;
  FailingIntercept intercept;
  client.SetIntercept(&intercept);
  client.SetInterceptEnabled(true);
  try {
    OpenTo(client, peer);
    FAIL() << "no failure";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "hook refused");
  }
  EXPECT_EQ(client.Closes, 1);
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  EXPECT_EQ(peer.Problems(), "");
}

// An exception from OnConnected leaves Open, unlike a hook failure it does not close the
// connection, and the line the peer sent can still be read.
TEST(LineConnectionOpen, AFailingHandlerAtTheEndLeavesTheConnectionOpen) {
  ScriptedPeer peer({Send("+OK\r\n")});
  TIdTCPClient client;
  client.OnConnected = [](TComponent*) { throw EIdException("handler failed"); };
  EXPECT_THROW(OpenTo(client, peer), EIdException);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.ReadLine(), "+OK");
}

// SetSocksInfo keeps its own object with copied fields, so setting the source's Port to 9 later
// leaves the client's value at 1080.
TEST(LineConnectionOpen, SocksInfoIsCopiedNotShared) {
  TIdTCPClient client;
  TSocksInfo settings;
  settings.Version = svSocks5;
  settings.Host = "proxy";
  settings.Port = 1080;
  client.SetSocksInfo(&settings);
  EXPECT_NE(client.SocksInfo(), &settings);
  EXPECT_EQ(client.SocksInfo()->Version, svSocks5);
  EXPECT_EQ(client.SocksInfo()->Host, "proxy");
  EXPECT_EQ(client.SocksInfo()->Port, 1080);
  settings.Port = 9;
  EXPECT_EQ(client.SocksInfo()->Port, 1080);
}

// The intercept records each hook call. The received and sent entries hold the raw bytes, with the
// CR LF that WriteLine appends, and HookedHandle is cleared on Close.
TEST(LineConnectionIntercept, SeesConnectReceiveSendAndDisconnect) {
  ScriptedPeer peer({Send("+OK hi\r\n"), ExpectLine("USER me")});
  TIdTCPClient client;
  RecordingIntercept intercept;
  client.SetIntercept(&intercept);
  client.SetInterceptEnabled(true);
  OpenTo(client, peer);
  EXPECT_EQ(intercept.HookedHandle, client.SocketHandle());
  EXPECT_EQ(client.ReadLine(), "+OK hi");
  client.WriteLine("USER me");
  client.Close();
  EXPECT_EQ(intercept.HookedHandle, nullptr);
  EXPECT_EQ(intercept.Calls,
            (std::vector<std::string>{"connect", "received +OK hi\r\n", "sent USER me\r\n", "disconnect"}));
  // Closing without a socket still tells the intercept.
  client.Close();
  // A second Close with no socket adds a fifth entry, again a "disconnect".
  EXPECT_EQ(intercept.Calls.back(), "disconnect");
  EXPECT_EQ(intercept.Calls.size(), 5u);
}

// Stands in for the socket on both sides: serves canned bytes, then reports
// the peer closed, and keeps what is sent.
class TakeOverIntercept : public RecordingIntercept {
 public:
  // The bytes HookReceive hands out instead of reading the socket.
  std::string Incoming;
  // Everything HookSend accepted, in order.
  std::string Outgoing;
  // Caps the bytes accepted per send call. With 4, a 10-byte write takes three calls of 4, 4 and 2
  // bytes.
  size_t SendLimit = 4;

  TakeOverIntercept() {
    TakesOverReceive = true;
    TakesOverSend = true;
  }
  // Copies up to room bytes from the front of Incoming and removes them. Once Incoming is empty it
  // returns 0, which the test expects to be read as the peer closing.
  int32_t HookReceive(uint8_t* buffer, int32_t room) override {
    size_t n = std::min(Incoming.size(), static_cast<size_t>(room));
    Incoming.copy(reinterpret_cast<char*>(buffer), n);
    Incoming.erase(0, n);
    return static_cast<int32_t>(n);
  }
  // Returning fewer bytes than offered makes the connection call again with the rest, as the
  // "sent" entries in the test show.
  int32_t HookSend(const uint8_t* buffer, int32_t count) override {
    size_t n = std::min(SendLimit, static_cast<size_t>(count));
    Outgoing.append(reinterpret_cast<const char*>(buffer), n);
    return static_cast<int32_t>(n);
  }
};

// Both hooks take over, so the 23 bytes of Incoming are read through a 16-byte receive buffer and
// the peer's own line is never read. peer.Received() stays empty because nothing written reaches
// the socket.
TEST(LineConnectionIntercept, AnInterceptCanTakeOverReceivingAndSending) {
  ScriptedPeer peer({Send("from the socket\r\n")});
  TIdTCPClient client;
  TakeOverIntercept intercept;
  intercept.Incoming = "from the hook\r\nsecond\r\n";
  client.SetIntercept(&intercept);
  client.SetInterceptEnabled(true);
  client.SetRecvBufferSize(16);
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "from the hook");
  EXPECT_EQ(client.ReadLine(), "second");
  client.WriteText("ABCDEFGHIJ");
  EXPECT_EQ(intercept.Outgoing, "ABCDEFGHIJ");
  // Each send call is reported with the whole rest that was offered to it.
  EXPECT_EQ(std::vector<std::string>(intercept.Calls.end() - 3, intercept.Calls.end()),
            (std::vector<std::string>{"sent ABCDEFGHIJ", "sent EFGHIJ", "sent IJ"}));
  // The hook's 0 reads as the peer closing.
  EXPECT_THROW(client.ReadLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(peer.Received(), "");
}

// Receiving goes back to the socket while the hook still takes over sending. A hook that accepts 0
// bytes counts as a close: WriteLine raises and the socket shuts. Yet the "+OK two" line already
// buffered can still be read.
TEST(LineConnectionIntercept, ASendOfNothingFailsEvenWithInputBuffered) {
  ScriptedPeer peer({Send("+OK one\r\n+OK two\r\n")});
  TIdTCPClient client;
  TakeOverIntercept intercept;
  intercept.TakesOverReceive = false;
  intercept.SendLimit = 0;
  client.SetIntercept(&intercept);
  client.SetInterceptEnabled(true);
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK one");
  ASSERT_GT(client.InputSize(), 0);
  EXPECT_THROW(client.WriteLine("STAT"), EIdConnClosedGracefully);
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  EXPECT_EQ(client.ReadLine(), "+OK two");
}

// Answers every receive or send with a fixed count, as a faulty hook might.
class FixedCountIntercept : public TakeOverIntercept {
 public:
  // The count HookReceive returns whatever room it is given.
  int32_t ReceiveResult = 0;
  // The count HookSend returns whatever count it is offered.
  int32_t SendResult = 0;

  int32_t HookReceive(uint8_t*, int32_t) override { return ReceiveResult; }
  int32_t HookSend(const uint8_t*, int32_t) override { return SendResult; }
};

// Each case makes one hook return a count outside the range from -1 to the bytes offered. The
// message names the hook, the count and the bytes offered: 16 for a receive, the buffer size set
// below, and 4 for sending "ABCD". INT32_MIN is printed in full.
TEST(LineConnectionIntercept, AHookCountOutsideItsBoundsIsABrokenIntercept) {
  const struct {
    const char* what;
    bool receiving;
    int32_t result;
    const char* message;
  } cases[] = {
      {"receive below -1, not nothing yet", true, -3, "The intercept's HookReceive gave -3 for 16 bytes."},
      {"receive far below -1", true, INT32_MIN, "The intercept's HookReceive gave -2147483648 for 16 bytes."},
      {"receive beyond the room", true, 17, "The intercept's HookReceive gave 17 for 16 bytes."},
      {"send below -1", false, -7, "The intercept's HookSend gave -7 for 4 bytes."},
      {"send beyond the count", false, 5, "The intercept's HookSend gave 5 for 4 bytes."},
  };
  // After each rejected count no input may stay buffered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection waits for the socket before an intercept receives.
    ScriptedPeer peer({Send("+OK\r\n")});
    TIdTCPClient client;
    FixedCountIntercept intercept;
    (c.receiving ? intercept.ReceiveResult : intercept.SendResult) = c.result;
    client.SetIntercept(&intercept);
    client.SetInterceptEnabled(true);
    client.SetRecvBufferSize(16);
    OpenTo(client, peer);
    try {
      if (c.receiving) {
        client.ReadLine();
      } else {
        client.WriteText("ABCD");
      }
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(client.InputSize(), 0);
  }
}

// Stands in for a decoder of records: takes the socket's bytes, and gives
// them on only once a whole line has come; bytes beyond what one receive may
// take wait here.
class LineDecoderIntercept : public TIdConnectionIntercept {
 public:
  // Only receiving is taken over; sends still go straight to the socket.
  LineDecoderIntercept() { TakesOverReceive = true; }
  std::string Held;     // decoded, not yet handed on
  std::string Partial;  // taken from the socket, not yet decoded
  int NothingYet = 0;   // receives that gave nothing

  // Reports true while decoded bytes remain, so the client can read them without waiting on a
  // socket that stays silent until the client answers.
  bool HookPending() override { return !Held.empty(); }
  // When nothing is held, it reads up to 64 bytes from the hooked handle into Partial and moves
  // everything up to the last newline into Held. A piece with no newline yet gives
  // InterceptReceivedNothing. The held bytes are then handed out at most room bytes at a time.
  int32_t HookReceive(uint8_t* buffer, int32_t room) override {
    if (Held.empty()) {
      char chunk[64];
      const int32_t n = HookedHandle->ReceiveBytes(chunk, sizeof chunk, 0);
      // A result of zero or less from the handle is returned unchanged.
      if (n <= 0) return n;
      Partial.append(chunk, static_cast<size_t>(n));
      const size_t end = Partial.rfind('\n');
      if (end == std::string::npos) {
        ++NothingYet;
        return InterceptReceivedNothing;
      }
      Held = Partial.substr(0, end + 1);
      Partial.erase(0, end + 1);
    }
    const size_t n = std::min(Held.size(), static_cast<size_t>(room));
    Held.copy(reinterpret_cast<char*>(buffer), n);
    Held.erase(0, n);
    return static_cast<int32_t>(n);
  }
};

// A receive that gives nothing yet is not a close, also with a time-out; and
// bytes the intercept holds are read without waiting for the socket, where
// nothing more comes until the client answers.
TEST(LineConnectionIntercept, AnInterceptThatHoldsOrWithholdsBytesIsReadWithoutClosingOrWaiting) {
  // The same exchange runs once with no time-out and once with a 5000 ms limit.
  for (const int32_t timeOut : {InfiniteTimeOut, 5000}) {
    SCOPED_TRACE(timeOut);
    ScriptedPeer peer({SendInPieces("+OK one\r\n+OK two\r\n", {3, 4}, std::chrono::milliseconds(50)),
                       ExpectLine("NEXT"), Send("+OK three\r\n")});
    TIdTCPClient client;
    LineDecoderIntercept intercept;
    client.SetIntercept(&intercept);
    client.SetInterceptEnabled(true);
    // With a 4-byte buffer, room is 4, so the 18 decoded bytes of the two lines come out over
    // several receives. Those after the first line depend on HookPending, since the peer sends
    // nothing more until NEXT.
    client.SetRecvBufferSize(4);
    OpenTo(client, peer);
    EXPECT_EQ(client.ReadLine("", timeOut), "+OK one");
    EXPECT_EQ(client.ReadLine("", timeOut), "+OK two");
    EXPECT_GT(intercept.NothingYet, 0);
    client.WriteLine("NEXT");
    EXPECT_EQ(client.ReadLine("", timeOut), "+OK three");
    // The "nothing yet" results must not be reported as a time-out.
    EXPECT_FALSE(client.ReadLineTimedOut);
    EXPECT_TRUE(client.IsConnected());
    client.Close();
    EXPECT_EQ(peer.Problems(), "");
  }
}

// The scratch buffer is filled with '-' before Open. With an intercept, the 8 bytes "+OK hi\r\n"
// pass through it and fill it exactly. Without one it keeps its dashes.
TEST(LineConnectionIntercept, RecvScratchHoldsTheBytesOnlyOfReceivesMadeThroughIt) {
  for (bool withIntercept : {false, true}) {
    SCOPED_TRACE(withIntercept ? "with an intercept" : "without an intercept");
    ScriptedPeer peer({Send("+OK hi\r\n")});
    TIdTCPClient client;
    RecordingIntercept intercept;
    if (withIntercept) {
      client.SetIntercept(&intercept);
      client.SetInterceptEnabled(true);
    }
    client.SetRecvBufferSize(8);
    std::memset(client.RecvScratch()->Memory(), '-', 8);
    OpenTo(client, peer);
    EXPECT_EQ(client.ReadLine(), "+OK hi");
    EXPECT_EQ(client.RecvScratch()->ToString(), withIntercept ? "+OK hi\r\n" : "--------");
  }
}

// Enabling with no intercept raises and leaves the flag off. When the unique_ptr destroys the
// intercept at the end of the block, the client reads back no intercept and enabled is off.
// Setting nullptr also turns enabled off.
TEST(LineConnectionIntercept, TheConnectionForgetsADestroyedIntercept) {
  TIdTCPClient client;
  EXPECT_THROW(client.SetInterceptEnabled(true), EIdInterceptPropIsNil);
  EXPECT_FALSE(client.InterceptEnabled());
  {
    auto intercept = std::make_unique<RecordingIntercept>();
    client.SetIntercept(intercept.get());
    client.SetInterceptEnabled(true);
  }
  EXPECT_EQ(client.Intercept(), nullptr);
  EXPECT_FALSE(client.InterceptEnabled());
  RecordingIntercept other;
  client.SetIntercept(&other);
  client.SetInterceptEnabled(true);
  client.SetIntercept(nullptr);
  EXPECT_FALSE(client.InterceptEnabled());
}

}  // namespace

namespace {

// During loading, enabling with no intercept does not raise and the flag survives Loaded. The
// client then opens and talks normally with no intercept.
TEST(LineConnectionIntercept, EnabledWithoutAnInterceptWhileLoadingIsHarmless) {
  ScriptedPeer peer({Send("+OK\r\n"), ExpectLine("QUIT")});
  TIdTCPClient client;
  client.BeginLoading();
  client.SetInterceptEnabled(true);
  client.Loaded();
  EXPECT_TRUE(client.InterceptEnabled());
  OpenTo(client, peer);
  EXPECT_EQ(client.ReadLine(), "+OK");
  client.WriteLine("QUIT");
  client.Close();
  EXPECT_EQ(peer.Problems(), "");
}

// Setting no intercept while loading clears the enabled flag, even though none had been set.
TEST(LineConnectionIntercept, SettingNoInterceptTurnsEnabledOffAlsoWhenThereWasNone) {
  TIdTCPClient client;
  client.BeginLoading();
  client.SetInterceptEnabled(true);
  client.SetIntercept(nullptr);
  client.Loaded();
  EXPECT_FALSE(client.InterceptEnabled());
  EXPECT_EQ(client.Intercept(), nullptr);
}

}  // namespace
