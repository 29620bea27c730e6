/*
 * Shared helpers for the line connection tests. OpenTo points a client at a scripted peer and
 * opens it, RecordingIntercept logs each hook call in order, and EventLog gathers a component's
 * status texts and work events into one ordered list. With these a test can compare a whole
 * exchange with one expected vector.
 */
#pragma once

#include <string>
#include <vector>

#include "net/intercept.h"
#include "net/line_connection.h"
#include "tests/support/scripted_peer.h"

inline void OpenTo(TIdTCPClient& client, const ScriptedPeer& peer) {
  client.Host = ScriptedPeer::Host();
  client.Port = peer.Port();
  client.Open();
}

// Writes down every hook call, in order, with the bytes it saw.
class RecordingIntercept : public TIdConnectionIntercept {
 public:
  std::vector<std::string> Calls;

  // The base call runs first, so HookedHandle is set and OnConnect has run before "connect" is
  // logged.
  void HookConnect(TIdSocketHandle* handle) override {
    TIdConnectionIntercept::HookConnect(handle);
    Calls.push_back("connect");
  }
  // Exactly count bytes are copied, so embedded NULs and CRLF stay in the entry.
  void HookReceived(const uint8_t* buffer, int32_t count) override {
    Calls.push_back("received " +
                    std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count)));
  }
  void HookSent(const uint8_t* buffer, int32_t count) override {
    Calls.push_back("sent " + std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count)));
  }
  // The base call runs first, so the handle is already cleared when "disconnect" is logged.
  void HookDisconnect() override {
    TIdConnectionIntercept::HookDisconnect();
    Calls.push_back("disconnect");
  }
};

// Status texts and work events of a component, as one list in order.
struct EventLog {
  std::vector<std::string> Entries;

  // Replaces any handlers the component had; entries read like "status Connected." or "receive
  // begin 0".
  void Watch(TIdComponent& component) {
    component.OnStatus = [this](TComponent*, TIdStatus, const std::string& text) {
      Entries.push_back("status " + text);
    };
    component.OnWorkBegin = [this](TComponent*, TWorkMode mode, int32_t max) {
      Entries.push_back(std::string(mode == wkReceive ? "receive" : "send") + " begin " +
                        std::to_string(max));
    };
    component.OnWork = [this](TComponent*, TWorkMode mode, int32_t count) {
      Entries.push_back(std::string(mode == wkReceive ? "receive" : "send") + " " + std::to_string(count));
    };
    component.OnWorkEnd = [this](TComponent*, TWorkMode mode) {
      Entries.push_back(std::string(mode == wkReceive ? "receive" : "send") + " end");
    };
  }
};
