#pragma once

#include <cstdint>
#include <string>

#include "net/component.h"

class TIdSocketHandle;

// HookReceive's result when it took bytes from the socket that give the
// connection nothing yet (part of a record, or a record that carries no
// data): not a close. The connection then waits for the socket again.
inline constexpr int32_t InterceptReceivedNothing = -2;

// Watches a connection's traffic, or takes its receiving and sending over.
// The connection calls the hooks only while its InterceptEnabled is true.
// This class watches and does nothing; subclasses override the hooks.
class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  std::string ClassName() const override { return "TIdConnectionIntercept"; }

  // The handle of the connection it is attached to; not owned, empty while
  // not connected.
  TIdSocketHandle* HookedHandle = nullptr;
  TNotifyEvent OnConnect;
  // When true the connection receives through HookReceive instead of its socket.
  bool TakesOverReceive = false;
  // When true the connection sends through HookSend instead of its socket.
  bool TakesOverSend = false;

  // After the connect: remembers the handle, then raises OnConnect.
  virtual void HookConnect(TIdSocketHandle* handle);
  // After each receive with the area received into and the count (0 when the
  // peer closed).
  virtual void HookReceived(const uint8_t* buffer, int32_t count);
  // After each send call with the whole rest that was offered to it.
  virtual void HookSent(const uint8_t* buffer, int32_t count);
  // After the close, also when no socket was open: forgets the handle.
  virtual void HookDisconnect();
  // Receives in place of the socket when TakesOverReceive; returns the count
  // (0 reads as the peer closing, InterceptReceivedNothing as no bytes yet).
  virtual int32_t HookReceive(uint8_t* buffer, int32_t room);
  // Sends in place of the socket when TakesOverSend; returns the count accepted.
  virtual int32_t HookSend(const uint8_t* buffer, int32_t count);
  // True while bytes for the next HookReceive are held here already, so that
  // the connection must not wait for the socket first.
  virtual bool HookPending();
};

// The rule for setting a connection's InterceptEnabled to `value`: raises
// EIdInterceptPropIsNil when `value` is true and `intercept` is empty, except
// while `connection` is loading from its stored description (the properties
// may then arrive in any order). Setting false always passes.
void CheckInterceptEnabled(const TComponent& connection, const TIdConnectionIntercept* intercept, bool value);
