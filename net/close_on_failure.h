#pragma once

#include "net/line_connection.h"
#include "net/socket_handle.h"

// Runs `step` on a session over `connection`; a failure closes the session
// (its Close says goodbye as the protocol wants) and is passed on. The
// failure that ended the session names the cause, so a failing goodbye after
// it is not reported, and a Close that failed before it dropped the socket
// leaves it closed all the same.
template <class TStep>
void CloseSessionOnFailure(TIdTCPConnection& connection, TStep step) {
  try {
    step();
  } catch (...) {
    try {
      connection.Close();
    } catch (...) {
    }
    if (connection.SocketHandle()->SocketOpen()) {
      connection.SocketHandle()->ReleaseSocket(true);
      connection.PeerClosed = true;
    }
    throw;
  }
}
