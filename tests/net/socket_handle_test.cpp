/*
 * Exercises TIdSocketHandle, which holds one socket and its local and remote addresses, against
 * real loopback sockets reached through the shared stack. The fixture builds listening, connected
 * and accepted sockets the way the connection opens them, and its TIdComponent member keeps
 * SharedStack alive during each test. The tests follow the open, bind, connect, release and clear
 * steps, and which address fields each step keeps or resets. They also check the codes and
 * messages raised on failure, raw send, receive and datagram counts, and Assign. Finally they
 * cover how WaitReadable is cut into slices, with idle work after each, while an active
 * anti-freeze exists.
 */
#include "net/socket_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/anti_freeze.h"
#include "net/component.h"
#include "net/exceptions.h"
#include "platform/rtl/strings.h"

namespace {

class SocketHandleTest : public testing::Test {
 protected:
  // A handle listening on 127.0.0.1 at the given port (0: one the system picks).
  std::unique_ptr<TIdSocketHandle> Listen(const std::string& ip = "127.0.0.1", int32_t port = 0) {
    auto listener = std::make_unique<TIdSocketHandle>();
    // The order is open, set the address, bind, then listen with a backlog of 4. Binding port 0
    // makes BindLocal write the chosen port back into Port, which Connect then reads.
    listener->OpenSocket(Id_SOCK_STREAM, 0);
    listener->IP = ip;
    listener->Port = port;
    listener->BindLocal();
    EXPECT_EQ(SharedStack->ListenSocket(listener->SocketId(), 4), 0);
    return listener;
  }

  // A handle connected to `listener`, the way the connection opens one.
  std::unique_ptr<TIdSocketHandle> Connect(const TIdSocketHandle& listener) {
    auto client = std::make_unique<TIdSocketHandle>();
    client->OpenSocket(Id_SOCK_STREAM, 0);
    client->BindLocal();
    client->SetRemote(listener.IP, listener.Port);
    EXPECT_FALSE(SharedStack->CheckSocketResult(client->ConnectToPeer(Id_PF_INET)));
    return client;
  }

  // Accepts the next connection of `listener`; the caller closes it.
  TIdSocket Accept(const TIdSocketHandle& listener) {
    std::string ip;
    int port = 0;
    TIdSocket peer = SharedStack->AcceptPeer(listener.SocketId(), ip, port);
    EXPECT_NE(peer, IdInvalidSocket);
    return peer;
  }

  void SendFromPeer(TIdSocket peer, const std::string& bytes) {
    ASSERT_EQ(SharedStack->SendData(peer, bytes.data(), static_cast<int>(bytes.size()), 0),
              static_cast<int>(bytes.size()));
  }

  TIdComponent stackUser;  // keeps the shared stack alive
};

TEST_F(SocketHandleTest, StartsWithoutASocketAndEmptyAddresses) {
  TIdSocketHandle handle;
  EXPECT_FALSE(handle.SocketOpen());
  EXPECT_EQ(handle.SocketId(), IdInvalidSocket);
  EXPECT_EQ(handle.IP, "");
  EXPECT_EQ(handle.Port, 0);
  EXPECT_EQ(handle.RemoteIP(), "");
  EXPECT_EQ(handle.RemotePort(), 0);
  // The same class name appears in Assign's failure message below.
  EXPECT_EQ(handle.ClassName(), "TIdSocketHandle");
}

TEST_F(SocketHandleTest, BindToAnyAddressLetsTheSystemChooseThePort) {
  TIdSocketHandle handle;
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  EXPECT_TRUE(handle.SocketOpen());
  EXPECT_NE(handle.SocketId(), IdInvalidSocket);
  handle.BindLocal();
  EXPECT_EQ(handle.IP, "0.0.0.0");
  EXPECT_GT(handle.Port, 0);
}

TEST_F(SocketHandleTest, ReleaseClosesOnceAndASecondReleaseIsHarmless) {
  TIdSocketHandle first;
  first.OpenSocket(Id_SOCK_STREAM, 0);
  first.IP = "127.0.0.1";
  first.BindLocal();
  first.SetRemote("127.0.0.9", 9);
  // With false, the local IP and Port survive the release while the remote address is cleared.
  first.ReleaseSocket(false);
  EXPECT_FALSE(first.SocketOpen());
  EXPECT_EQ(first.SocketId(), IdInvalidSocket);
  EXPECT_EQ(first.IP, "127.0.0.1");  // kept without reset
  EXPECT_GT(first.Port, 0);
  EXPECT_EQ(first.RemoteIP(), "");
  EXPECT_EQ(first.RemotePort(), 0);

  // The system hands the freed socket value out again; a second release of the
  // first handle must not close the new owner's socket.
  TIdSocketHandle second;
  second.OpenSocket(Id_SOCK_STREAM, 0);
  // first no longer holds a socket, so this must not close second's socket, which may reuse the
  // same value. second binding successfully afterwards shows that its socket is intact.
  first.ReleaseSocket(true);
  EXPECT_EQ(first.IP, "127.0.0.1");  // nothing happens without a socket
  second.IP = "127.0.0.1";
  EXPECT_NO_THROW(second.BindLocal());
  EXPECT_TRUE(second.SocketOpen());
}

TEST_F(SocketHandleTest, ClearBindingForgetsTheSocketWithoutClosingIt) {
  TIdSocketHandle handle;
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  handle.IP = "127.0.0.1";
  handle.BindLocal();
  TIdSocket socket = handle.SocketId();
  int32_t port = handle.Port;
  handle.SetRemote("127.0.0.2", 110);
  // The socket is dropped without being closed, so closing it becomes the job of whoever kept the
  // value, here the test.
  handle.ClearBinding(false);
  EXPECT_FALSE(handle.SocketOpen());
  EXPECT_EQ(handle.SocketId(), IdInvalidSocket);
  EXPECT_EQ(handle.IP, "127.0.0.1");
  EXPECT_EQ(handle.Port, port);
  EXPECT_EQ(handle.RemoteIP(), "");
  EXPECT_EQ(handle.RemotePort(), 0);

  // The forgotten socket is still open and bound.
  int family = 0, localPort = 0;
  std::string ip;
  SharedStack->LocalAddressOf(socket, family, ip, localPort);
  EXPECT_EQ(localPort, port);
  SharedStack->DestroySocket(socket);

  // With true, the local address is also reset to empty and 0.
  handle.ClearBinding(true);
  EXPECT_EQ(handle.IP, "");
  EXPECT_EQ(handle.Port, 0);
}

TEST_F(SocketHandleTest, OpenSocketReleasesTheSocketHeldBefore) {
  TIdSocketHandle handle;
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  handle.IP = "127.0.0.1";
  handle.BindLocal();
  int32_t port = handle.Port;
  // Reopening releases the old socket and resets the local address, which frees port so it can be
  // bound again below.
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  EXPECT_EQ(handle.IP, "");
  EXPECT_EQ(handle.Port, 0);
  // The old socket's port is free again.
  handle.IP = "127.0.0.1";
  handle.Port = port;
  EXPECT_NO_THROW(handle.BindLocal());
}

TEST_F(SocketHandleTest, BindFailuresRaiseTheDocumentedExceptions) {
  auto listener = Listen();

  TIdSocketHandle handle;
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  handle.IP = "127.0.0.1";
  // A port that is in use gives EIdCouldNotBindSocket rather than the generic socket error, and
  // the socket stays open.
  handle.Port = listener->Port;
  try {
    handle.BindLocal();
    FAIL() << "bound to a port in use";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_TRUE(handle.SocketOpen());  // the caller closes it

  // An address that is not this machine's (nothing is sent anywhere).
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  handle.IP = "192.0.2.1";
  try {
    handle.BindLocal();
    FAIL() << "bound to a foreign address";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10049);
    EXPECT_EQ(e.Message(), "Socket Error # 10049\r\nCannot assign requested address.");
  }

  // A host name is not looked up: the address conversion fails before bind.
  handle.OpenSocket(Id_SOCK_STREAM, 0);
  handle.IP = "localhost";
  // Only numeric addresses are accepted; the conversion fails before bind and leaves the socket
  // open.
  EXPECT_THROW(handle.BindLocal(), EConvertError);
  EXPECT_TRUE(handle.SocketOpen());
}

TEST_F(SocketHandleTest, ConnectOverLoopbackReadsBothAddressesBack) {
  auto listener = Listen();
  TIdSocketHandle client;
  client.OpenSocket(Id_SOCK_STREAM, 0);
  client.BindLocal();
  // The address as the system reports it replaces the one given.
  client.SetRemote("127.000.000.001", listener->Port);
  EXPECT_EQ(client.RemoteIP(), "127.000.000.001");
  ASSERT_EQ(client.ConnectToPeer(Id_PF_INET), 0);
  EXPECT_EQ(client.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), listener->Port);
  EXPECT_EQ(client.IP, "127.0.0.1");
  EXPECT_GT(client.Port, 0);

  TIdSocket peer = Accept(*listener);
  int family = 0, peerPort = 0;
  std::string peerIP;
  SharedStack->PeerAddressOf(peer, family, peerIP, peerPort);
  // The accepted side sees the client's port, which confirms that Port reflects the real local
  // end.
  EXPECT_EQ(peerPort, client.Port);
  SharedStack->DestroySocket(peer);
}

TEST_F(SocketHandleTest, ARefusedConnectGivesTheRawFailure) {
  int32_t port;
  {
    auto listener = Listen();
    port = listener->Port;
  }
  TIdSocketHandle client;
  client.OpenSocket(Id_SOCK_STREAM, 0);
  client.SetRemote("127.0.0.1", port);
  // ConnectToPeer does not raise. It returns IdSocketError and leaves the code in LastSocketError,
  // keeping the remote address and the open socket for the caller.
  EXPECT_EQ(client.ConnectToPeer(Id_PF_INET), IdSocketError);
  EXPECT_EQ(SharedStack->LastSocketError(), 10061);
  EXPECT_EQ(client.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(client.RemotePort(), port);
  EXPECT_TRUE(client.SocketOpen());
}

TEST_F(SocketHandleTest, OnlyTheLowSixteenBitsOfAPortReachTheSystem) {
  auto listener = Listen();
  TIdSocketHandle client;
  client.OpenSocket(Id_SOCK_STREAM, 0);
  // Ports are cut to their low 16 bits: listener->Port + 65536 reaches listener->Port, and
  // RemotePort reads back the cut value.
  client.SetRemote("127.0.0.1", listener->Port + 65536);
  ASSERT_EQ(client.ConnectToPeer(Id_PF_INET), 0);
  EXPECT_EQ(client.RemotePort(), listener->Port);

  // 65616 is port 80: a privileged port, so only root may bind it.
  TIdSocketHandle web;
  web.OpenSocket(Id_SOCK_STREAM, 0);
  web.IP = "127.0.0.80";
  // 65616 - 65536 = 80, so a successful bind reads back Port 80.
  web.Port = 65616;
  if (geteuid() == 0) {
    web.BindLocal();
    EXPECT_EQ(web.Port, 80);
  } else {
    try {
      web.BindLocal();
      FAIL() << "bound a privileged port without privilege";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.SocketErrorCode(), 10013);
    }
  }
}

TEST_F(SocketHandleTest, SendAndReceiveBytesGiveTheRawCounts) {
  auto listener = Listen();
  auto client = Connect(*listener);
  TIdSocket peer = Accept(*listener);

  const std::string line = "+OK ready\r\n";
  // SendBytes and ReceiveBytes return the system's byte counts directly.
  EXPECT_EQ(client->SendBytes(line.data(), static_cast<int>(line.size()), 0), static_cast<int>(line.size()));
  char buffer[64];
  EXPECT_EQ(SharedStack->ReceiveData(peer, buffer, sizeof buffer, 0), static_cast<int>(line.size()));
  EXPECT_EQ(std::string(buffer, line.size()), line);

  SendFromPeer(peer, "abc");
  // The receive returns what has arrived, 3 bytes here, not the 64 the buffer could hold.
  EXPECT_EQ(client->ReceiveBytes(buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  // The peer's orderly close reads as 0 bytes.
  SharedStack->DestroySocket(peer);
  EXPECT_EQ(client->ReceiveBytes(buffer, sizeof buffer, 0), 0);
}

TEST_F(SocketHandleTest, WaitReadableWithAndWithoutData) {
  auto listener = Listen();
  auto client = Connect(*listener);
  TIdSocket peer = Accept(*listener);

  // A timeout of 0 checks once without waiting, and 20 waits 20 ms; both find nothing before the
  // peer sends.
  EXPECT_FALSE(client->WaitReadable(0));
  EXPECT_FALSE(client->WaitReadable(20));

  SendFromPeer(peer, "x");
  EXPECT_TRUE(client->WaitReadable(InfiniteTimeOut));
  EXPECT_TRUE(client->WaitReadable(0));  // nothing was consumed
  char byte;
  ASSERT_EQ(client->ReceiveBytes(&byte, 1, 0), 1);
  EXPECT_FALSE(client->WaitReadable(0));

  // A peer that closed makes the socket readable (the receive then gives 0).
  SharedStack->DestroySocket(peer);
  EXPECT_TRUE(client->WaitReadable(InfiniteTimeOut));

  // On a released handle WaitReadable raises instead of returning false.
  client->ReleaseSocket(true);
  try {
    client->WaitReadable(0);
    FAIL() << "waited on a released handle";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
}

TEST_F(SocketHandleTest, SetOptionRaisesOnFailure) {
  auto listener = Listen();
  auto client = Connect(*listener);
  int32_t on = 1;
  // A rejected option raises EIdSocketError carrying the system's code instead of returning a
  // result.
  EXPECT_NO_THROW(client->SetOption(Id_IPPROTO_TCP, Id_TCP_NODELAY, &on, sizeof on));
  try {
    client->SetOption(Id_IPPROTO_TCP, 9999, &on, sizeof on);
    FAIL() << "an unknown option was accepted";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10042);
  }
}

TEST_F(SocketHandleTest, ReceiveDatagramGivesTheSendersAddress) {
  TIdSocketHandle receiver;
  receiver.OpenSocket(Id_SOCK_DGRAM, 0);
  receiver.IP = "127.0.0.1";
  receiver.BindLocal();
  TIdSocketHandle sender;
  sender.OpenSocket(Id_SOCK_DGRAM, 0);
  sender.IP = "127.0.0.1";
  sender.BindLocal();
  ASSERT_EQ(SharedStack->SendDataTo(sender.SocketId(), "ping", 4, 0, "127.0.0.1", receiver.Port), 4);

  char buffer[16];
  std::string ip;
  int32_t port = 0;
  ASSERT_TRUE(receiver.WaitReadable(InfiniteTimeOut));
  // ReceiveDatagram fills ip and port with the sender's address and returns the datagram's length.
  EXPECT_EQ(receiver.ReceiveDatagram(buffer, sizeof buffer, 0, ip, port), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, sender.Port);
}

TEST_F(SocketHandleTest, AssignCopiesTheAddressesNotTheSocket) {
  auto listener = Listen();
  auto client = Connect(*listener);

  TIdSocketHandle copy;
  // Only the addresses are copied; copy gets no socket, so the two handles never share one.
  copy.Assign(client.get());
  EXPECT_EQ(copy.IP, client->IP);
  EXPECT_EQ(copy.Port, client->Port);
  EXPECT_EQ(copy.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(copy.RemotePort(), listener->Port);
  EXPECT_FALSE(copy.SocketOpen());
  EXPECT_EQ(copy.SocketId(), IdInvalidSocket);

  TStringList other;
  try {
    copy.Assign(&other);
    FAIL() << "assigned a string list";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TIdSocketHandle");
  }

  // A subclass is not exactly the same class.
  struct DerivedHandle : TIdSocketHandle {};
  DerivedHandle derived;
  // Assign accepts only the exact class, so even a derived handle is refused.
  EXPECT_THROW(copy.Assign(&derived), EConvertError);
}

// Counts its idle work; on the given run it makes the peer send a byte.
class PokingAntiFreeze : public TIdAntiFreezeBase {
 public:
  // Called after each slice of a sliced wait. On run number SendOnRun it calls Poke, which the
  // tests use to deliver a byte or release the socket mid-wait; the default of 0 never matches.
  void DoIdleWork() override {
    ++IdleRuns;
    if (IdleRuns == SendOnRun) Poke();
  }
  int IdleRuns = 0;
  int SendOnRun = 0;
  std::function<void()> Poke;
};

TEST_F(SocketHandleTest, AnActiveAntiFreezeSlicesTheWaitAndRunsAfterEachSlice) {
  auto listener = Listen();
  auto client = Connect(*listener);
  TIdSocket peer = Accept(*listener);
  PokingAntiFreeze antiFreeze;
  // While this active anti-freeze exists, waits are cut into slices of at most IdleTimeOut, here
  // 10 ms.
  antiFreeze.IdleTimeOut = 10;

  // 35 ms: slices of 5, 10, 10 and 10.
  EXPECT_FALSE(client->WaitReadable(35));
  EXPECT_EQ(antiFreeze.IdleRuns, 4);

  antiFreeze.IdleRuns = 0;
  EXPECT_FALSE(client->WaitReadable(10));
  // A wait equal to IdleTimeOut is a single slice with one run of idle work.
  EXPECT_EQ(antiFreeze.IdleRuns, 1);

  // Without limit: slices until data comes; the slice that finds data runs the
  // anti-freeze as not idle, which OnlyWhenIdle skips.
  antiFreeze.IdleRuns = 0;
  antiFreeze.SendOnRun = 3;
  antiFreeze.Poke = [&] { SendFromPeer(peer, "x"); };
  // Runs 1 and 2 find nothing and run 3 pokes the peer. The following slice sees the byte, so the
  // count stays at 3.
  EXPECT_TRUE(client->WaitReadable(InfiniteTimeOut));
  EXPECT_EQ(antiFreeze.IdleRuns, 3);

  // An inactive anti-freeze leaves one plain wait.
  antiFreeze.IdleRuns = 0;
  antiFreeze.Active = false;
  // The byte from the poke was never consumed, so one unsliced wait finds it and DoIdleWork never
  // runs.
  EXPECT_TRUE(client->WaitReadable(1000));
  EXPECT_EQ(antiFreeze.IdleRuns, 0);
  SharedStack->DestroySocket(peer);
}

TEST_F(SocketHandleTest, ALongWaitIsSlicedWithoutExhaustingTheStack) {
  auto listener = Listen();
  auto client = Connect(*listener);
  TIdSocket peer = Accept(*listener);
  PokingAntiFreeze antiFreeze;
  antiFreeze.IdleTimeOut = 1;
  antiFreeze.SendOnRun = 2;
  antiFreeze.Poke = [&] { SendFromPeer(peer, "x"); };
  // About two thousand million slices of 1 ms: taking them one level deeper
  // each would overflow the stack before the first wait.
  EXPECT_TRUE(client->WaitReadable(0x7FFFFFFF));
  EXPECT_EQ(antiFreeze.IdleRuns, 2);
  SharedStack->DestroySocket(peer);
}

TEST_F(SocketHandleTest, ReleasingTheSocketDuringIdleWorkEndsTheWait) {
  auto listener = Listen();
  auto client = Connect(*listener);
  PokingAntiFreeze antiFreeze;
  antiFreeze.IdleTimeOut = 5;
  antiFreeze.SendOnRun = 2;
  antiFreeze.Poke = [&] { client->ReleaseSocket(true); };
  // A release during idle work is noticed before the next slice, and the wait raises just as it
  // does on a released handle.
  EXPECT_THROW(client->WaitReadable(InfiniteTimeOut), EIdConnClosedGracefully);
  EXPECT_EQ(antiFreeze.IdleRuns, 2);
}

}  // namespace
