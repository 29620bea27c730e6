/*
 * Keeps each thread's Windows Sockets last error and translates POSIX errno and resolver codes
 * into Windows Sockets codes. FailWithErrno and Fail record the code and give SOCKET_ERROR, and
 * RequireStarted gates every entry on WSAStartup having succeeded.
 */
#include <netdb.h>

#include <cerrno>

#include "platform/winsock/entries.h"
#include "platform/winsock/library.h"

namespace winsock::detail {

namespace {
// Per thread, so a failure on one thread never changes what WSAGetLastError reports on another.
thread_local int lastError = 0;
}

void SetLastError(int code) {
  lastError = code;
}
int LastError() {
  return lastError;
}

// An errno with no case below is reported as WSAEINVAL.
int ErrnoToWSAError(int errnoValue) {
  switch (errnoValue) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      // A bad descriptor means the value passed as a socket is not a socket.
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    // A connect that cannot finish at once: Windows Sockets reports it as
    // would-block; its "in progress" code means another blocking call.
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // Linux gives EPIPE for every send after the peer reset the connection,
    // where Windows Sockets keeps reporting the reset.
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    default:
      return WSAEINVAL;
  }
}

// For EAI_SYSTEM the cause is in errno, so callers must pass errno as read right after the failing
// call. Example: EAI_SYSTEM with EAGAIN gives WSATRY_AGAIN, and with any other errno gives
// WSANO_RECOVERY.
int ResolverErrorToWSAError(int eaiCode, int errnoValue) {
  switch (eaiCode) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    // Both a name with no addresses and a name with none in the asked family become WSANO_DATA.
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
    case EAI_SYSTEM:
      return errnoValue == EAGAIN ? WSATRY_AGAIN : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

int FailWithErrno(int errnoValue) {
  return Fail(ErrnoToWSAError(errnoValue));
}

// Every failing entry that returns an int goes through here, so the last error is set before
// SOCKET_ERROR is returned.
int Fail(int code) {
  SetLastError(code);
  return SOCKET_ERROR;
}

bool RequireStarted() {
  // Reads the shared startup count, so a WSAStartup on any thread starts the library for all
  // threads.
  if (StartupCount() > 0) return true;
  SetLastError(WSANOTINITIALISED);
  return false;
}

int ws_WSAGetLastError() {
  return LastError();
}
void ws_WSASetLastError(int error) {
  SetLastError(error);
}

}  // namespace winsock::detail
