/*
 * Exercises the stack's socket calls on real loopback sockets: refused and in-use addresses,
 * stream and datagram transfer, address queries, waiting on many sockets and the file-serving
 * hook. Each test gets the stack from StackTest and destroys every socket it creates. Errors come
 * back as Winsock codes such as 10061 and 10048, and CheckSocketResult is where a -1 result either
 * raises EIdSocketError or, for a code in its ignore list, returns true.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/stack.h"
#include "tests/net/stack_fixture.h"

using StackSocketsTest = StackTest;

TEST_F(StackSocketsTest, ConnectingToAClosedPortIsRefusedWith10061) {
  int port = 0;
  TIdSocket listener = Listener(port);
  // Destroying the listener frees the port the system chose, so nothing listens there and the
  // connect below is refused.
  stack->DestroySocket(listener);
  TIdSocket client = stack->NewSocket(Id_SOCK_STREAM, 0);
  try {
    stack->CheckSocketResult(stack->ConnectSocket(client, Id_PF_INET, "127.0.0.1", port));
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.SocketErrorCode(), 10061);
    // The message is "Socket Error # ", the code, CRLF, then the text for that code.
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  stack->DestroySocket(client);
}

TEST_F(StackSocketsTest, ALoopbackConnectionCarriesDataBothWays) {
  auto [client, server] = ConnectedPair();
  int family = 0, port = 0, localPort = 0;
  std::string ip, localIp;
  stack->PeerAddressOf(client, family, ip, port);
  EXPECT_EQ(family, Id_PF_INET);
  EXPECT_EQ(ip, "127.0.0.1");
  stack->LocalAddressOf(server, family, localIp, localPort);
  // The client's peer port and the accepted socket's local port are the same listening port.
  EXPECT_EQ(localPort, port);

  int one = 1;
  // A false result from CheckSocketResult means the call did not fail.
  EXPECT_FALSE(stack->CheckSocketResult(
      stack->SetSocketOption(client, Id_IPPROTO_TCP, Id_TCP_NODELAY, &one, sizeof(one))));
  EXPECT_EQ(stack->SendData(client, "USER a\r\n", 8, 0), 8);
  char buffer[32] = {};
  EXPECT_EQ(stack->ReceiveData(server, buffer, sizeof(buffer), 0), 8);
  EXPECT_EQ(std::string(buffer, 8), "USER a\r\n");

  // An orderly close reads as 0 bytes.
  EXPECT_EQ(stack->ShutdownSocket(server, Id_SD_Send), 0);
  // After the server shuts down its sending side, the client's receive returns 0 bytes instead of
  // an error.
  EXPECT_EQ(stack->ReceiveData(client, buffer, sizeof(buffer), 0), 0);
  stack->DestroySocket(client);
  stack->DestroySocket(server);
}

TEST_F(StackSocketsTest, SendingToAClosedPeerFailsWithoutSigpipe) {
  // With SIGPIPE at its default action, a send that raised the signal would end the test process;
  // the old handler is put back at the end.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  auto [client, server] = ConnectedPair();
  stack->DestroySocket(server);
  std::vector<char> block(8192, 'x');
  int result = 0;
  // Up to 1000 blocks of 8192 bytes are sent, because the first sends can still succeed into the
  // system's buffers before the peer's close is seen.
  for (int i = 0; i < 1000 && result != IdSocketError; ++i)
    result = stack->SendData(client, block.data(), static_cast<int>(block.size()), 0);
  ASSERT_EQ(result, IdSocketError);
  int code = stack->LastSocketError();
  // Which of the two codes appears depends on when the closed peer is noticed.
  EXPECT_TRUE(code == 10054 || code == 10058) << code;
  // The connection ignores 10058 on a send and raises the rest.
  if (code == 10058) {
    // A code in the ignore list makes CheckSocketResult return true instead of raising.
    EXPECT_TRUE(stack->CheckSocketResult(result, {Id_WSAESHUTDOWN}));
  }
  stack->DestroySocket(client);
  std::signal(SIGPIPE, old);
}

TEST_F(StackSocketsTest, BindingAnAddressInUseGives10048) {
  int port = 0;
  TIdSocket listener = Listener(port);
  TIdSocket second = stack->NewSocket(Id_SOCK_STREAM, 0);
  EXPECT_TRUE(
      stack->CheckSocketResult(stack->BindSocket(second, Id_PF_INET, "127.0.0.1", port), {Id_WSAEADDRINUSE}));
  // Only the low 16 bits of a port reach the system.
  TIdSocket third = stack->NewSocket(Id_SOCK_STREAM, 0);
  // port + 65536 has the same low 16 bits as port, so this bind hits the same address in use.
  EXPECT_TRUE(stack->CheckSocketResult(stack->BindSocket(third, Id_PF_INET, "127.0.0.1", port + 65536),
                                       {Id_WSAEADDRINUSE}));
  for (TIdSocket s : {listener, second, third}) stack->DestroySocket(s);
}

TEST_F(StackSocketsTest, DatagramsCarryTheirSender) {
  TIdSocket receiver = stack->NewSocket(Id_SOCK_DGRAM, 0);
  ASSERT_FALSE(stack->CheckSocketResult(stack->BindSocket(receiver, Id_PF_INET, "127.0.0.1", 0)));
  int family, port;
  std::string ip;
  stack->LocalAddressOf(receiver, family, ip, port);
  TIdSocket sender = stack->NewSocket(Id_SOCK_DGRAM, 0);
  // The sender was never bound, so the system gives it a port as part of this send.
  EXPECT_EQ(stack->SendDataTo(sender, "ping", 4, 0, "127.0.0.1", port), 4);
  char buffer[16];
  std::string from;
  int fromPort = 0;
  EXPECT_EQ(stack->ReceiveDataFrom(receiver, buffer, sizeof(buffer), 0, from, fromPort), 4);
  EXPECT_EQ(from, "127.0.0.1");
  int senderFamily, senderPort;
  std::string senderIp;
  stack->LocalAddressOf(sender, senderFamily, senderIp, senderPort);
  // The sender's address reported with the datagram matches the port the system gave the sender.
  EXPECT_EQ(fromPort, senderPort);
  stack->DestroySocket(sender);
  stack->DestroySocket(receiver);
}

TEST_F(StackSocketsTest, SelectSocketsTakes64SocketsAndRefuses65) {
  std::vector<int> pairs;
  TIdSocketList all;
  // Socket pairs of 65 sockets; each even index gets one byte written to its partner, so exactly
  // those become readable.
  for (int i = 0; i < 65; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    all.push_back(fds[0]);
    pairs.push_back(fds[1]);
    if (i % 2 == 0) {
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    }
  }
  TIdSocketList tooMany = all;
  try {
    // A list of 65 sockets is refused before any waiting, whichever of the lists holds it.
    stack->SelectSockets(&tooMany, nullptr, nullptr, 0);
    FAIL() << "no exception";
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), "Set Size Exceeded.");
  }
  EXPECT_THROW(stack->SelectSockets(nullptr, nullptr, &tooMany, 0), EIdStackError);

  TIdSocketList readable(all.begin(), all.begin() + 64);
  // SelectSockets returns the number of ready sockets and trims each list to them: of the first
  // 64, the 32 even ones hold data. The infinite wait returns at once because some are already
  // ready.
  EXPECT_EQ(stack->SelectSockets(&readable, nullptr, nullptr, InfiniteTimeOut), 32);
  TIdSocketList expected;
  for (int i = 0; i < 64; i += 2) expected.push_back(all[i]);
  EXPECT_EQ(readable, expected);

  TIdSocketList quiet = {all[1], all[3]};
  // A zero timeout returns at once; with no data on the odd sockets the list is emptied and 0 is
  // returned.
  EXPECT_EQ(stack->SelectSockets(&quiet, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(quiet.empty());
  TIdSocketList writable = {all[1]};
  TIdSocketList errors = {all[1]};
  quiet = {all[1]};
  // The same socket passed in all three lists is ready for writing only, so the count is 1 and the
  // read and error lists come back empty.
  EXPECT_EQ(stack->SelectSockets(&quiet, &writable, &errors, 1500), 1);
  EXPECT_EQ(writable, TIdSocketList{all[1]});
  EXPECT_TRUE(quiet.empty());
  EXPECT_TRUE(errors.empty());

  for (int fd : all) ::close(fd);
  for (int fd : pairs) ::close(fd);
}

TEST_F(StackSocketsTest, AFailedWaitIsReportedAsMinusOne) {
  TIdSocketList bogus = {-7};
  // A negative handle makes the wait itself fail: -1 is returned and the last error is 10038.
  EXPECT_EQ(stack->SelectSockets(&bogus, nullptr, nullptr, 0), -1);
  EXPECT_EQ(stack->LastSocketError(), 10038);
}

TEST_F(StackSocketsTest, HostNamesAndLocalAddresses) {
  std::string own = stack->OwnHostName();
  EXPECT_FALSE(own.empty());
  EXPECT_EQ(stack->HostToAddress("localhost"), "127.0.0.1");
  EXPECT_EQ(stack->AddressToHost("127.0.0.1"), "localhost");
  TStrings& list = stack->LocalAddressList();
  ASSERT_GT(list.Count(), 0);
  // Each local address is a dotted literal, and FirstLocalAddress is the first entry of the list.
  EXPECT_TRUE(stack->IsIPLiteral(list[0]));
  EXPECT_EQ(stack->FirstLocalAddress(), list[0]);
}

TEST_F(StackSocketsTest, ServeFileHookSendsTheWholeFile) {
  // InstallStackHooks is what sets ServeFileHook; before it the hook may be null.
  InstallStackHooks();
  ASSERT_NE(ServeFileHook, nullptr);
  std::string path = ::testing::TempDir() + "stack_serve_file.txt";
  std::string content;
  // 20000 lines make a file far larger than one 8192-byte read, so the transfer takes many reads.
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\r\n";
  std::ofstream(path, std::ios::binary) << content;

  auto [client, server] = ConnectedPair();
  std::string received;
  // The reader drains the server side at the same time, so the hook's sends are not held up by
  // full buffers; the init-capture copies the structured binding into the lambda.
  std::thread reader([&, server = server] {
    char buffer[8192];
    int n;
    while ((n = stack->ReceiveData(server, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, n);
  });
  // The hook returns the number of bytes sent, here the whole file size.
  EXPECT_EQ(ServeFileHook(client, path), static_cast<int64_t>(content.size()));
  // A file that does not exist sends nothing and returns 0 rather than raising.
  EXPECT_EQ(ServeFileHook(client, path + ".absent"), 0);
  // Shutting down the client's send side makes the reader's next receive return 0, which ends its
  // loop before join.
  stack->ShutdownSocket(client, Id_SD_Send);
  reader.join();
  EXPECT_EQ(received, content);
  stack->DestroySocket(client);
  stack->DestroySocket(server);
  std::remove(path.c_str());
}
