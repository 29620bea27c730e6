#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "net/stack.h"

// Holds the shared stack for one test, as a component would.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireSharedStack();
    stack = SharedStack;
  }
  void TearDown() override { ReleaseSharedStack(); }

  // A listening socket on 127.0.0.1 with a port the system chose.
  TIdSocket Listener(int& port) {
    TIdSocket listener = stack->NewSocket(Id_SOCK_STREAM, 0);
    EXPECT_FALSE(stack->CheckSocketResult(stack->BindSocket(listener, Id_PF_INET, "127.0.0.1", 0)));
    EXPECT_FALSE(stack->CheckSocketResult(stack->ListenSocket(listener, 5)));
    int family;
    std::string ip;
    stack->LocalAddressOf(listener, family, ip, port);
    return listener;
  }

  // A connected loopback pair: {client, accepted server side}.
  std::pair<TIdSocket, TIdSocket> ConnectedPair() {
    int port = 0;
    TIdSocket listener = Listener(port);
    TIdSocket client = stack->NewSocket(Id_SOCK_STREAM, 0);
    EXPECT_FALSE(stack->CheckSocketResult(stack->ConnectSocket(client, Id_PF_INET, "127.0.0.1", port)));
    std::string ip;
    int peerPort = 0;
    TIdSocket server = stack->AcceptPeer(listener, ip, peerPort);
    EXPECT_NE(server, IdInvalidSocket);
    stack->DestroySocket(listener);
    return {client, server};
  }

  TIdStack* stack = nullptr;
};
