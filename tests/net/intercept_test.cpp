/*
 * Tests the base connection intercept and the rule for enabling an intercept on a connection. The
 * base TIdConnectionIntercept takes over neither direction: HookConnect records the handle and
 * then calls OnConnect if set, HookDisconnect forgets the handle, and the receive and send hooks
 * leave the bytes alone. CheckInterceptEnabled raises only when true is set with no intercept
 * outside component loading.
 */
#include "net/intercept.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "net/exceptions.h"
#include "net/socket_handle.h"

namespace {

TEST(ConnectionIntercept, BaseClassWatchesAndTakesNothingOver) {
  TIdComponent stackUser;  // the handle needs the shared stack
  TIdConnectionIntercept intercept;
  EXPECT_FALSE(intercept.TakesOverReceive);
  EXPECT_FALSE(intercept.TakesOverSend);
  EXPECT_EQ(intercept.HookedHandle, nullptr);

  TIdSocketHandle handle;
  intercept.HookConnect(&handle);  // without OnConnect it only remembers the handle
  EXPECT_EQ(intercept.HookedHandle, &handle);
  intercept.HookDisconnect();

  TComponent* connectSender = nullptr;
  int connects = 0;
  intercept.OnConnect = [&](TComponent* sender) {
    connectSender = sender;
    ++connects;
    // The handle is already set when OnConnect runs.
    EXPECT_NE(intercept.HookedHandle, nullptr);
  };
  intercept.HookConnect(&handle);
  EXPECT_EQ(intercept.HookedHandle, &handle);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(connectSender, &intercept);

  uint8_t bytes[4] = {1, 2, 3, 4};
  // The base hooks return 0 and leave the buffer as it was, which bytes[0] confirms below.
  EXPECT_EQ(intercept.HookReceive(bytes, sizeof bytes), 0);
  EXPECT_EQ(intercept.HookSend(bytes, sizeof bytes), 0);
  intercept.HookReceived(bytes, 4);
  intercept.HookSent(bytes, 4);
  EXPECT_EQ(bytes[0], 1);

  intercept.HookDisconnect();
  EXPECT_EQ(intercept.HookedHandle, nullptr);

  // One intercept serves many opens and closes.
  intercept.HookConnect(&handle);
  EXPECT_EQ(connects, 2);
  intercept.HookDisconnect();
  // A second HookDisconnect with no handle does not throw and keeps it null.
  intercept.HookDisconnect();
  EXPECT_EQ(intercept.HookedHandle, nullptr);
}

TEST(ConnectionIntercept, AFailingOnConnectPassesItsExceptionOn) {
  TIdConnectionIntercept intercept;
  intercept.OnConnect = [](TComponent*) { throw std::runtime_error("refused by the hook"); };
  // Even with a null handle, HookConnect runs OnConnect and lets its exception reach the caller.
  EXPECT_THROW(intercept.HookConnect(nullptr), std::runtime_error);
}

struct EnabledRuleCase {
  bool hasIntercept;
  bool loading;
  bool value;
  bool raises;
};

// Rows give hasIntercept, loading, value and raises: only true without an intercept and outside
// loading raises; false is accepted in every row, and while loading even true without an intercept
// passes.
TEST(CheckInterceptEnabled, TrueNeedsAnInterceptExceptWhileLoading) {
  const EnabledRuleCase cases[] = {
      {false, false, true, true},  {false, true, true, false},   {true, false, true, false},
      {true, true, true, false},   {false, false, false, false}, {false, true, false, false},
      {true, false, false, false},
  };
  TIdConnectionIntercept intercept;
  for (const EnabledRuleCase& c : cases) {
    // A fresh connection for each row, so one row's BeginLoading does not carry into the next.
    TComponent connection;
    if (c.loading) connection.BeginLoading();
    const TIdConnectionIntercept* given = c.hasIntercept ? &intercept : nullptr;
    SCOPED_TRACE(testing::Message() << "intercept " << c.hasIntercept << " loading " << c.loading << " value "
                                    << c.value);
    if (c.raises) {
      try {
        CheckInterceptEnabled(connection, given, c.value);
        ADD_FAILURE() << "no exception";
      } catch (const EIdInterceptPropIsNil& e) {
        EXPECT_EQ(e.Message(), "InterceptEnabled cannot be set to true when Intercept is nil.");
      }
    } else {
      EXPECT_NO_THROW(CheckInterceptEnabled(connection, given, c.value));
    }
  }
}

// The exception is also an EIdTCPConnectionError; after BeginLoading and Loaded the connection is
// no longer loading, so the check raises again.
TEST(CheckInterceptEnabled, TheFailureIsAConnectionError) {
  TComponent connection;
  EXPECT_THROW(CheckInterceptEnabled(connection, nullptr, true), EIdTCPConnectionError);
  connection.BeginLoading();
  connection.Loaded();
  EXPECT_THROW(CheckInterceptEnabled(connection, nullptr, true), EIdInterceptPropIsNil);
}

}  // namespace
