/*
 * Wraps one socket whose system calls all go through SharedStack. OpenSocket releases any earlier
 * socket and creates a new one. BindLocal and the connect methods use the stored local and remote
 * addresses, then read back the addresses the system reports. WaitReadable gates reads.
 * ReleaseSocket shuts the socket down and destroys it. FSocketOpen is checked by every release, so
 * one socket is destroyed at most once.
 */
#include "net/socket_handle.h"

#include <typeinfo>

#include "net/anti_freeze.h"

TIdSocketHandle::TIdSocketHandle(TCollection* collection) : TCollectionItem(collection) {
  ClearBinding(true);
}

TIdSocketHandle::~TIdSocketHandle() {
  ReleaseSocket(true);
}

void TIdSocketHandle::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TIdSocketHandle*>(source);
  // Only exactly this class counts; a subclass falls back to TCollectionItem::Assign.
  if (other == nullptr || typeid(*other) != typeid(*this)) {
    TCollectionItem::Assign(source);
    return;
  }
  // Only addresses are copied; the socket id and open flag stay with each object.
  IP = other->IP;
  Port = other->Port;
  FRemoteIP = other->FRemoteIP;
  FRemotePort = other->FRemotePort;
}

void TIdSocketHandle::ReleaseSocket(bool resetLocal) {
  if (!FSocketOpen) return;
  // Cleared first, so if ShutdownSocket or DestroySocket raises, the handle already counts as
  // released.
  FSocketOpen = false;
  SharedStack->ShutdownSocket(FSocketId, Id_SD_Send);
  SharedStack->DestroySocket(FSocketId);
  ClearBinding(resetLocal);
}

int32_t TIdSocketHandle::ConnectToPeer(int32_t family) {
  int32_t result = SharedStack->ConnectSocket(FSocketId, family, FRemoteIP, FRemotePort);
  // On failure the raw -1 is given back and no addresses are read.
  if (result != IdSocketError) {
    RefreshLocal();
    RefreshRemote();
  }
  return result;
}

int32_t TIdSocketHandle::ConnectToPeerWithin(int32_t family, int32_t timeOut) {
  // 0 or less: a plain blocking connect.
  if (timeOut <= 0) return ConnectToPeer(family);
  // The socket connects without blocking, the wait for its outcome has the
  // limit, and then it blocks again as every other call expects.
  uint32_t nonBlocking = 1;
  SharedStack->CheckSocketResult(SharedStack->IOControlSocket(FSocketId, Id_FIONBIO, &nonBlocking));
  int32_t result = SharedStack->ConnectSocket(FSocketId, family, FRemoteIP, FRemotePort);
  if (result == IdSocketError) {
    // In-progress results are let through; any other error raises.
    SharedStack->CheckSocketResult(result, {Id_WSAEWOULDBLOCK, Id_WSAEINPROGRESS});
    TIdSocketList writeList{FSocketId};
    TIdSocketList errorList{FSocketId};
    const int ready = SharedStack->SelectSockets(nullptr, &writeList, &errorList, timeOut);
    SharedStack->CheckSocketResult(ready);
    // No socket became ready within timeOut: the connect timed out.
    if (ready == 0) SharedStack->RaiseSocketFailure(Id_WSAETIMEDOUT);
    int error = 0;
    int length = sizeof error;
    // SO_ERROR holds the connect's outcome; a nonzero value is raised as that failure.
    SharedStack->CheckSocketResult(
        SharedStack->GetSocketOption(FSocketId, Id_SOL_SOCKET, Id_SO_ERROR, &error, &length));
    if (error != 0) SharedStack->RaiseSocketFailure(error);
  }
  uint32_t blocking = 0;
  SharedStack->CheckSocketResult(SharedStack->IOControlSocket(FSocketId, Id_FIONBIO, &blocking));
  RefreshLocal();
  RefreshRemote();
  // Every failure on this path raises, so success is the only return, unlike ConnectToPeer's raw
  // result.
  return 0;
}

int32_t TIdSocketHandle::ReceiveDatagram(void* buffer, int32_t length, int32_t flags, std::string& ip,
                                         int32_t& port) {
  return SharedStack->ReceiveDataFrom(FSocketId, buffer, length, flags, ip, port);
}

void TIdSocketHandle::OpenSocket(int32_t type, int32_t protocol, int32_t family) {
  ReleaseSocket(true);
  FSocketId = SharedStack->NewSocket(type, protocol, family);
  FFamily = family;
  // Set only after NewSocket returns, so a failed create leaves the handle without a socket.
  FSocketOpen = true;
}

void TIdSocketHandle::ClearBinding(bool resetLocal) {
  FSocketOpen = false;
  FSocketId = IdInvalidSocket;
  if (resetLocal) {
    IP.clear();
    Port = 0;
  }
  FRemoteIP.clear();
  FRemotePort = 0;
}

void TIdSocketHandle::BindLocal() {
  int32_t result = SharedStack->BindSocket(FSocketId, FFamily, IP, Port);
  // Address in use becomes EIdCouldNotBindSocket; other errors raise in CheckSocketResult.
  if (SharedStack->CheckSocketResult(result, {Id_WSAEADDRINUSE})) throw EIdCouldNotBindSocket();
  // With Port 0 this reads back the port the system chose.
  RefreshLocal();
}

int32_t TIdSocketHandle::SendBytes(const void* buffer, int32_t length, int32_t flags) {
  return SharedStack->SendData(FSocketId, buffer, length, flags);
}

int32_t TIdSocketHandle::ReceiveBytes(void* buffer, int32_t length, int32_t flags) {
  return SharedStack->ReceiveData(FSocketId, buffer, length, flags);
}

void TIdSocketHandle::SetOption(int32_t level, int32_t optionName, const void* value, int32_t valueLength) {
  SharedStack->CheckSocketResult(
      SharedStack->SetSocketOption(FSocketId, level, optionName, value, valueLength));
}

// With an active anti-freeze the wait is cut into slices of its IdleTimeOut,
// the first taking the remainder, and the anti-freeze runs after each slice.
// The slices are taken in a loop, not by recursion, so that a long time-out
// cannot exhaust the stack; an IdleTimeOut of 0 or less does not slice.
bool TIdSocketHandle::WaitReadable(int32_t timeOut) {
  for (;;) {
    // Checked on every pass, so a socket released between slices raises instead of being waited
    // on.
    if (!FSocketOpen) throw EIdConnClosedGracefully();
    TIdAntiFreezeBase* antiFreeze = GlobalAntiFreeze;
    int32_t idle = antiFreeze != nullptr && antiFreeze->Active ? antiFreeze->IdleTimeOut : 0;
    int32_t slice = timeOut;
    // The first slice takes the remainder: timeOut 2500 with idle 1000 gives slices of 500, 1000
    // and 1000; timeOut 2000 gives 1000 each.
    if (idle > 0) {
      if (timeOut == InfiniteTimeOut)
        slice = idle;
      else if (timeOut > idle)
        slice = (timeOut - 1) % idle + 1;
    }
    TIdSocketList readList{FSocketId};
    // A select result of 0 or an error counts as not readable.
    bool readable = SharedStack->SelectSockets(&readList, nullptr, nullptr, slice) == 1;
    TIdAntiFreezeBase::RunAntiFreeze(!readable, false);
    if (readable) return true;
    if (timeOut == InfiniteTimeOut) {
      // An unsliced infinite select that returns without data failed, so it reports false; a
      // sliced infinite wait loops until readable.
      if (slice == InfiniteTimeOut) return false;
      continue;
    }
    timeOut -= slice;
    // A finite wait ends once its slices have used up timeOut.
    if (timeOut <= 0) return false;
  }
}

void TIdSocketHandle::SetRemote(const std::string& ip, int32_t port) {
  FRemoteIP = ip;
  FRemotePort = port;
}

void TIdSocketHandle::RefreshLocal() {
  int family = 0;
  int port = 0;
  // The family is discarded; IP and Port are overwritten with what the system reports.
  SharedStack->LocalAddressOf(FSocketId, family, IP, port);
  Port = port;
}

void TIdSocketHandle::RefreshRemote() {
  int family = 0;
  int port = 0;
  SharedStack->PeerAddressOf(FSocketId, family, FRemoteIP, port);
  FRemotePort = port;
}
