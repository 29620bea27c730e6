/*
 * Shared setup: fixed credentials, PointAt aims a client at a scripted peer with them, and
 * LoggedIn starts a script that expects that same login.
 */
#pragma once

#include <string>

#include "pop3/pop3.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"

inline const std::string kUser = "ann";
inline const std::string kPassword = "pw-test";

inline void PointAt(TIdPOP3& pop, const ScriptedPeer& peer) {
  pop.Host = ScriptedPeer::Host();
  pop.Port = peer.Port();
  pop.UserId = kUser;
  pop.Password = kPassword;
}

// A session that has greeted and logged in.
inline Pop3Script LoggedIn() {
  Pop3Script script;
  script.Greeting().Login(kUser, kPassword);
  return script;
}
