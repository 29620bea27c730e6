#pragma once

#include <cstdint>
#include <string>

#include "net/stack.h"
#include "platform/rtl/collection.h"

// One socket with its local and remote IPv4 or IPv6 address and port. Every system
// call goes through SharedStack. Only the low 16 bits of a port reach the
// system.
class TIdSocketHandle : public TCollectionItem {
 public:
  // Starts with no socket and empty addresses.
  explicit TIdSocketHandle(TCollection* collection = nullptr);
  // Releases the socket (shut down and closed) if it is open.
  ~TIdSocketHandle() override;
  std::string ClassName() const override { return "TIdSocketHandle"; }

  // From a handle of exactly this class: copies IP, Port, RemoteIP and
  // RemotePort, not the socket. Anything else fails as TPersistent::Assign.
  void Assign(const TPersistent* source) override;

  // Shuts down and closes an open socket, then ClearBinding(resetLocal). Does
  // nothing without a socket, so a second release is harmless.
  virtual void ReleaseSocket(bool resetLocal);
  // Connects to RemoteIP:RemotePort and returns the raw result (-1 on
  // failure); on success reads back both addresses.
  virtual int32_t ConnectToPeer(int32_t family);
  // The same within `timeOut` milliseconds (0 or less: no limit); a connect
  // that does not finish in time fails with WSAETIMEDOUT.
  int32_t ConnectToPeerWithin(int32_t family, int32_t timeOut);
  // Raw recvfrom on the socket.
  virtual int32_t ReceiveDatagram(void* buffer, int32_t length, int32_t flags, std::string& ip,
                                  int32_t& port);

  // Releases any socket held, then creates a new one of the family, IPv4
  // unless told (EIdInvalidSocket).
  void OpenSocket(int32_t type, int32_t protocol, int32_t family = Id_PF_INET);
  // Forgets the socket without closing it; empties the remote address, and
  // the local one too when resetLocal.
  void ClearBinding(bool resetLocal);
  // Binds to IP:Port (empty IP is any address, Port 0 lets the system choose)
  // and reads back the local address. An address in use raises
  // EIdCouldNotBindSocket; other failures EIdSocketError.
  void BindLocal();
  // Raw send and recv on the socket; the caller checks the result.
  int32_t SendBytes(const void* buffer, int32_t length, int32_t flags);
  int32_t ReceiveBytes(void* buffer, int32_t length, int32_t flags);
  // setsockopt on the socket; a failure raises EIdSocketError.
  void SetOption(int32_t level, int32_t optionName, const void* value, int32_t valueLength);
  // Whether data (or the peer's close) can be read within `timeOut`
  // milliseconds (InfiniteTimeOut waits without limit). A failed wait counts
  // as a time-out. Without a socket raises EIdConnClosedGracefully. With an
  // active anti-freeze the wait is cut into slices of its IdleTimeOut, and
  // the anti-freeze runs after every slice.
  bool WaitReadable(int32_t timeOut);
  // Sets RemoteIP and RemotePort, nothing else.
  void SetRemote(const std::string& ip, int32_t port);
  // Read the local / peer address from the system (EIdSocketError).
  void RefreshLocal();
  void RefreshRemote();

  TIdSocket SocketId() const { return FSocketId; }
  bool SocketOpen() const { return FSocketOpen; }
  int32_t Family() const { return FFamily; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  int32_t RemotePort() const { return FRemotePort; }

  // The local address: set before BindLocal, replaced by what the system
  // reports after a bind or a connect.
  std::string IP;
  int32_t Port = 0;

 private:
  TIdSocket FSocketId = IdInvalidSocket;
  int32_t FFamily = Id_PF_INET;
  bool FSocketOpen = false;
  std::string FRemoteIP;
  int32_t FRemotePort = 0;
};
