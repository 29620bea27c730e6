/*
 * These are the default intercept hooks. Connect records the handle and raises OnConnect, and
 * disconnect forgets it. The data hooks do nothing: receive and send report zero bytes, and
 * pending reports false.
 */
#include "net/intercept.h"

#include "net/exceptions.h"

void TIdConnectionIntercept::HookConnect(TIdSocketHandle* handle) {
  HookedHandle = handle;
  if (OnConnect) OnConnect(this);
}

void TIdConnectionIntercept::HookReceived(const uint8_t*, int32_t) {}

void TIdConnectionIntercept::HookSent(const uint8_t*, int32_t) {}

void TIdConnectionIntercept::HookDisconnect() {
  HookedHandle = nullptr;
}

int32_t TIdConnectionIntercept::HookReceive(uint8_t*, int32_t) {
  return 0;
}

int32_t TIdConnectionIntercept::HookSend(const uint8_t*, int32_t) {
  return 0;
}

bool TIdConnectionIntercept::HookPending() {
  return false;
}

void CheckInterceptEnabled(const TComponent& connection, const TIdConnectionIntercept* intercept,
                           bool value) {
  // While the connection is loading, enabling without an intercept is allowed.
  if (value && intercept == nullptr && !connection.HasState(csLoading)) throw EIdInterceptPropIsNil();
}
