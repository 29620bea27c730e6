/*
 * Implements the Windows Sockets 1.1 socket calls over POSIX sockets, using the descriptor itself
 * as the SOCKET value. Most calls check the startup state with RequireStarted, validate their
 * arguments, convert Windows records, flags and option values into POSIX ones, make the system
 * call, and report failure as a Windows Sockets error through Fail or FailWithErrno. Address
 * records go in through ToPosix and come back out through FromPosix, and socket options are looked
 * up in one table, MapOption, shared by setsockopt and getsockopt. Blocking calls interrupted by a
 * signal are retried, except connect, which is finished by waiting for its outcome.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/winsock/entries.h"

namespace winsock::detail {

namespace {

// The least `namelen` accepted for each family: 16 bytes for IPv4, 28 for IPv6.
constexpr int RecordSize = static_cast<int>(sizeof(TSockAddrIn));
constexpr int Record6Size = static_cast<int>(sizeof(TSockAddrIn6));

// The POSIX address of an IPv4 or IPv6 record.
bool ToPosix(const TSockAddr* name, int namelen, sockaddr_storage& out, socklen_t& outLength, int& error) {
  // Preset so that every early return before the family is known reports WSAEFAULT.
  error = WSAEFAULT;
  if (name == nullptr || namelen < static_cast<int>(sizeof(uint16_t))) return false;
  uint16_t family = 0;
  // Copied bytewise, so no alignment of `name` is assumed.
  std::memcpy(&family, name, sizeof family);
  // Zeroing leaves every POSIX field not set below at zero.
  std::memset(&out, 0, sizeof(out));
  if (family == WS_AF_INET) {
    // Example: an IPv4 record with namelen 8 fails with WSAEFAULT.
    if (namelen < RecordSize) return false;
    TSockAddrIn record;
    std::memcpy(&record, name, sizeof(record));
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = record.sin_port;
    // Port and address bytes are already in network order in both layouts, so they are copied
    // unchanged.
    std::memcpy(&in.sin_addr, record.sin_addr.s_b, 4);
    outLength = sizeof(sockaddr_in);
    return true;
  }
  if (family == WS_AF_INET6) {
    if (namelen < Record6Size) return false;
    TSockAddrIn6 record;
    std::memcpy(&record, name, sizeof(record));
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = record.sin6_port;
    in6.sin6_flowinfo = record.sin6_flowinfo;
    std::memcpy(&in6.sin6_addr, record.sin6_addr.s6_bytes, 16);
    in6.sin6_scope_id = record.sin6_scope_id;
    outLength = sizeof(sockaddr_in6);
    return true;
  }
  // A readable record of any other family.
  error = WSAEAFNOSUPPORT;
  return false;
}

}  // namespace

// The record of a POSIX address, written when `*namelen` leaves room for it;
// `*namelen` then holds its size.
bool FromPosix(const sockaddr_storage& in, TSockAddr* name, int* namelen) {
  if (name == nullptr || namelen == nullptr) return false;
  // Only IPv6 uses the 28-byte record; every other family is written in the 16-byte IPv4 layout.
  if (in.ss_family == AF_INET6) {
    // When the record does not fit, nothing is written and `*namelen` keeps its value.
    if (*namelen < Record6Size) return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(in);
    TSockAddrIn6 record{};
    record.sin6_family = static_cast<uint16_t>(WS_AF_INET6);
    record.sin6_port = in6.sin6_port;
    record.sin6_flowinfo = in6.sin6_flowinfo;
    std::memcpy(record.sin6_addr.s6_bytes, &in6.sin6_addr, 16);
    record.sin6_scope_id = in6.sin6_scope_id;
    std::memcpy(name, &record, sizeof(record));
    *namelen = Record6Size;
    return true;
  }
  if (*namelen < RecordSize) return false;
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(in);
  TSockAddrIn record{};
  // Only AF_INET is renumbered; any other POSIX family number passes through as it is.
  record.sin_family = static_cast<uint16_t>(in4.sin_family == AF_INET ? WS_AF_INET : in4.sin_family);
  record.sin_port = in4.sin_port;
  std::memcpy(record.sin_addr.s_b, &in4.sin_addr, 4);
  // The value-initialised record makes sin_zero all zeros.
  std::memcpy(name, &record, sizeof(record));
  *namelen = RecordSize;
  return true;
}

namespace {

// Checks room for the smaller IPv4 record only; FromPosix makes the final check for IPv6.
bool CheckOutRecord(TSockAddr* name, int* namelen) {
  return name != nullptr && namelen != nullptr && *namelen >= RecordSize;
}

// `ok` becomes false when any bit other than the three mapped flags is set, e.g. WS_MSG_PARTIAL
// (0x8000), and every caller then fails with WSAEOPNOTSUPP.
int PosixFlags(int flags, bool& ok) {
  int result = 0;
  if (flags & WS_MSG_OOB) result |= MSG_OOB;
  if (flags & WS_MSG_PEEK) result |= MSG_PEEK;
  if (flags & WS_MSG_DONTROUTE) result |= MSG_DONTROUTE;
  ok = (flags & ~(WS_MSG_OOB | WS_MSG_PEEK | WS_MSG_DONTROUTE)) == 0;
  return result;
}

// A socket whose connect was interrupted goes on connecting; wait for the
// outcome instead of calling connect again.
int FinishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    // Becoming writable marks the end of the connect attempt; there is no time limit, and signals
    // only restart the wait.
    ready = ::poll(&p, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return FailWithErrno(errno);
  int error = 0;
  socklen_t length = sizeof(error);
  // SO_ERROR holds the outcome of the attempt: 0 when connected, otherwise the errno that ended
  // it.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return FailWithErrno(errno);
  if (error != 0) return FailWithErrno(error);
  return 0;
}

// `kind` chooses how the value is converted: Int passes an int, Linger converts the linger record,
// DontLinger inverts the on/off flag of SO_LINGER, and Milliseconds converts a 32-bit millisecond
// count to a timeval.
struct TOption {
  int level;
  int name;
  enum Kind { Int, Linger, DontLinger, Milliseconds } kind;
};

// Any level and name pair not listed gives false, which both callers report as WSAENOPROTOOPT.
bool MapOption(int level, int optname, TOption& out) {
  if (level == WS_SOL_SOCKET) {
    switch (optname) {
      case WS_SO_DEBUG:
        out = {SOL_SOCKET, SO_DEBUG, TOption::Int};
        return true;
      case WS_SO_ACCEPTCONN:
        out = {SOL_SOCKET, SO_ACCEPTCONN, TOption::Int};
        return true;
      case WS_SO_REUSEADDR:
        out = {SOL_SOCKET, SO_REUSEADDR, TOption::Int};
        return true;
      case WS_SO_KEEPALIVE:
        out = {SOL_SOCKET, SO_KEEPALIVE, TOption::Int};
        return true;
      case WS_SO_DONTROUTE:
        out = {SOL_SOCKET, SO_DONTROUTE, TOption::Int};
        return true;
      case WS_SO_BROADCAST:
        out = {SOL_SOCKET, SO_BROADCAST, TOption::Int};
        return true;
      case WS_SO_LINGER:
        out = {SOL_SOCKET, SO_LINGER, TOption::Linger};
        return true;
      // WS_SO_DONTLINGER is ~WS_SO_LINGER and uses the same POSIX option with the opposite
      // meaning.
      case WS_SO_DONTLINGER:
        out = {SOL_SOCKET, SO_LINGER, TOption::DontLinger};
        return true;
      case WS_SO_OOBINLINE:
        out = {SOL_SOCKET, SO_OOBINLINE, TOption::Int};
        return true;
      case WS_SO_SNDBUF:
        out = {SOL_SOCKET, SO_SNDBUF, TOption::Int};
        return true;
      case WS_SO_RCVBUF:
        out = {SOL_SOCKET, SO_RCVBUF, TOption::Int};
        return true;
      case WS_SO_SNDTIMEO:
        out = {SOL_SOCKET, SO_SNDTIMEO, TOption::Milliseconds};
        return true;
      case WS_SO_RCVTIMEO:
        out = {SOL_SOCKET, SO_RCVTIMEO, TOption::Milliseconds};
        return true;
      case WS_SO_ERROR:
        out = {SOL_SOCKET, SO_ERROR, TOption::Int};
        return true;
      case WS_SO_TYPE:
        out = {SOL_SOCKET, SO_TYPE, TOption::Int};
        return true;
    }
  } else if (level == WS_IPPROTO_TCP && optname == WS_TCP_NODELAY) {
    out = {IPPROTO_TCP, TCP_NODELAY, TOption::Int};
    return true;
  } else if (level == WS_IPPROTO_IP && optname == WS_IP_TTL) {
    out = {IPPROTO_IP, IP_TTL, TOption::Int};
    return true;
  } else if (level == WS_IPPROTO_IP && optname == WS_IP_TOS) {
    out = {IPPROTO_IP, IP_TOS, TOption::Int};
    return true;
  }
  return false;
}

}  // namespace

SOCKET ws_socket(int af, int type, int protocol) {
  if (!RequireStarted()) return INVALID_SOCKET;
  // Only the two Internet families are accepted; `protocol` passes through unchanged.
  if (af != WS_AF_INET && af != WS_AF_INET6) return Fail(WSAEAFNOSUPPORT);
  int posixType;
  switch (type) {
    case WS_SOCK_STREAM:
      posixType = SOCK_STREAM;
      break;
    case WS_SOCK_DGRAM:
      posixType = SOCK_DGRAM;
      break;
    case WS_SOCK_RAW:
      posixType = SOCK_RAW;
      break;
    default:
      return Fail(WSAESOCKTNOSUPPORT);
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs started through exec.
  int fd = ::socket(af == WS_AF_INET6 ? AF_INET6 : AF_INET, posixType | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailWithErrno(errno);
  return fd;
}

int ws_closesocket(SOCKET s) {
  if (!RequireStarted()) return SOCKET_ERROR;
  // An interrupted close has still released the descriptor, so it is not repeated.
  if (::close(s) != 0 && errno != EINTR) return FailWithErrno(errno);
  return 0;
}

int ws_shutdown(SOCKET s, int how) {
  if (!RequireStarted()) return SOCKET_ERROR;
  int posixHow;
  switch (how) {
    case WS_SD_RECEIVE:
      posixHow = SHUT_RD;
      break;
    case WS_SD_SEND:
      posixHow = SHUT_WR;
      break;
    case WS_SD_BOTH:
      posixHow = SHUT_RDWR;
      break;
    default:
      return Fail(WSAEINVAL);
  }
  if (::shutdown(s, posixHow) != 0) return FailWithErrno(errno);
  return 0;
}

int ws_bind(SOCKET s, const TSockAddr* name, int namelen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  sockaddr_storage address;
  socklen_t length = 0;
  int error;
  // ToPosix has set `error` to WSAEFAULT or WSAEAFNOSUPPORT.
  if (!ToPosix(name, namelen, address, length, error)) return Fail(error);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) return FailWithErrno(errno);
  return 0;
}

int ws_connect(SOCKET s, const TSockAddr* name, int namelen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  sockaddr_storage address;
  socklen_t length = 0;
  int error;
  if (!ToPosix(name, namelen, address, length, error)) return Fail(error);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) == 0) return 0;
  // connect is not repeated after EINTR, because the attempt it started is still in progress.
  if (errno == EINTR) return FinishInterruptedConnect(s);
  return FailWithErrno(errno);
}

int ws_listen(SOCKET s, int backlog) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (::listen(s, backlog) != 0) return FailWithErrno(errno);
  return 0;
}

SOCKET ws_accept(SOCKET s, TSockAddr* addr, int* addrlen) {
  if (!RequireStarted()) return INVALID_SOCKET;
  // With a null `addr`, `addrlen` is never read and the peer address is dropped.
  if (addr != nullptr && !CheckOutRecord(addr, addrlen)) return Fail(WSAEFAULT);
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  int fd;
  do {
    // Nothing has been accepted when a signal interrupts the call, so retrying is harmless.
    fd = ::accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithErrno(errno);
  // When the caller's record is too small, e.g. an IPv6 peer with a 16-byte record, the new
  // connection is closed and WSAEFAULT is reported instead of returning a socket the caller cannot
  // name.
  if (addr != nullptr && !FromPosix(peer, addr, addrlen)) {
    ::close(fd);
    return Fail(WSAEFAULT);
  }
  return fd;
}

namespace {
// Shared body of getpeername and getsockname; `call` is the POSIX function with the same argument
// shape.
template <typename Call>
int NameOf(SOCKET s, TSockAddr* name, int* namelen, Call call) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (!CheckOutRecord(name, namelen)) return Fail(WSAEFAULT);
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (call(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return FailWithErrno(errno);
  // Other families are rejected here because FromPosix would write them in the IPv4 layout.
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return Fail(WSAEAFNOSUPPORT);
  if (!FromPosix(address, name, namelen)) return Fail(WSAEFAULT);
  return 0;
}
}  // namespace

int ws_getpeername(SOCKET s, TSockAddr* name, int* namelen) {
  return NameOf(s, name, namelen, ::getpeername);
}
int ws_getsockname(SOCKET s, TSockAddr* name, int* namelen) {
  return NameOf(s, name, namelen, ::getsockname);
}

int ws_recv(SOCKET s, char* buf, int len, int flags) {
  if (!RequireStarted()) return SOCKET_ERROR;
  // A null buffer is allowed only with a zero length.
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  bool ok;
  int posixFlags = PosixFlags(flags, ok);
  if (!ok) return Fail(WSAEOPNOTSUPP);
  ssize_t n;
  do {
    // A return of 0 is the peer's orderly close on a stream socket and is passed on as 0.
    n = ::recv(s, buf, static_cast<size_t>(len), posixFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailWithErrno(errno);
  // A server that writes a reply in small pieces, each waiting for the last
  // to be acknowledged, would wait for Linux's delayed ACK (about 40 ms) each
  // time; the kernel leaves quick-ACK mode by itself, so it is asked again
  // after a read that emptied what had arrived (a full buffer leaves more to
  // read, and the next read asks). Not a TCP socket: nothing to do.
  if (n > 0 && n < len) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  // `n` never exceeds `len`, so it fits an int.
  return static_cast<int>(n);
}

int ws_recvfrom(SOCKET s, char* buf, int len, int flags, TSockAddr* from, int* fromlen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  if (from != nullptr && !CheckOutRecord(from, fromlen)) return Fail(WSAEFAULT);
  bool ok;
  int posixFlags = PosixFlags(flags, ok);
  if (!ok) return Fail(WSAEOPNOTSUPP);
  sockaddr_storage peer{};
  // If the system fills in no sender, `peer` stays zeroed and is written as an IPv4 record with
  // family 0.
  socklen_t length = sizeof(peer);
  ssize_t n;
  do {
    n = ::recvfrom(s, buf, static_cast<size_t>(len), posixFlags, reinterpret_cast<sockaddr*>(&peer), &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailWithErrno(errno);
  if (from != nullptr && !FromPosix(peer, from, fromlen)) return Fail(WSAEFAULT);
  return static_cast<int>(n);
}

int ws_WSARecvEx(SOCKET s, char* buf, int len, int* flags) {
  // `*flags` supplies the recv flags before it is overwritten.
  if (flags == nullptr) return Fail(WSAEFAULT);
  int result = ws_recv(s, buf, len, *flags);
  // Stream sockets never deliver a partial message.
  if (result != SOCKET_ERROR) *flags = 0;
  return result;
}

// MSG_NOSIGNAL: a peer that has gone away gives an error, never SIGPIPE.
int ws_send(SOCKET s, const char* buf, int len, int flags) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  bool ok;
  int posixFlags = PosixFlags(flags, ok);
  if (!ok) return Fail(WSAEOPNOTSUPP);
  ssize_t n;
  do {
    // The count returned is what was queued, which may be less than `len`; ws_TransmitFile loops
    // on it.
    n = ::send(s, buf, static_cast<size_t>(len), posixFlags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailWithErrno(errno);
  return static_cast<int>(n);
}

int ws_sendto(SOCKET s, const char* buf, int len, int flags, const TSockAddr* to, int tolen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  bool ok;
  int posixFlags = PosixFlags(flags, ok);
  if (!ok) return Fail(WSAEOPNOTSUPP);
  sockaddr_storage address;
  socklen_t length = 0;
  int error;
  // A destination is required: a null `to` fails in ToPosix with WSAEFAULT.
  if (!ToPosix(to, tolen, address, length, error)) return Fail(error);
  ssize_t n;
  do {
    n = ::sendto(s, buf, static_cast<size_t>(len), posixFlags | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&address), length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailWithErrno(errno);
  return static_cast<int>(n);
}

int ws_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  TOption option;
  // An unknown option is reported before the value is checked.
  if (!MapOption(level, optname, option)) return Fail(WSAENOPROTOOPT);
  if (optval == nullptr || optlen < 1) return Fail(WSAEFAULT);
  int result;
  switch (option.kind) {
    case TOption::Int: {
      // A Boolean option may be given in a single byte.
      int value = 0;
      // Example: a one-byte 1 for TCP_NODELAY becomes int 1; with at least sizeof(int) bytes, a
      // whole int is read.
      if (optlen >= static_cast<int>(sizeof(int)))
        std::memcpy(&value, optval, sizeof(int));
      else
        value = static_cast<unsigned char>(optval[0]);
      result = ::setsockopt(s, option.level, option.name, &value, sizeof(value));
      break;
    }
    case TOption::Linger: {
      if (optlen < static_cast<int>(sizeof(TLinger))) return Fail(WSAEFAULT);
      TLinger given;
      std::memcpy(&given, optval, sizeof(given));
      // Any non-zero on/off value turns lingering on; the time widens from 16 bits.
      linger value{given.l_onoff != 0 ? 1 : 0, given.l_linger};
      result = ::setsockopt(s, option.level, option.name, &value, sizeof(value));
      break;
    }
    case TOption::DontLinger: {
      int flag = 0;
      // A value shorter than an int fills only the low-addressed bytes of `flag`.
      std::memcpy(&flag, optval, std::min<size_t>(sizeof(flag), static_cast<size_t>(optlen)));
      // DONTLINGER true turns lingering off; false turns it on with a zero time.
      linger value{flag != 0 ? 0 : 1, 0};
      result = ::setsockopt(s, option.level, option.name, &value, sizeof(value));
      break;
    }
    case TOption::Milliseconds: {
      if (optlen < static_cast<int>(sizeof(uint32_t))) return Fail(WSAEFAULT);
      uint32_t ms;
      std::memcpy(&ms, optval, sizeof(ms));
      // Example: 2500 ms gives tv_sec 2 and tv_usec 500000.
      timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      result = ::setsockopt(s, option.level, option.name, &value, sizeof(value));
      break;
    }
    default:
      return Fail(WSAENOPROTOOPT);
  }
  if (result != 0) return FailWithErrno(errno);
  return 0;
}

int ws_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  TOption option;
  if (!MapOption(level, optname, option)) return Fail(WSAENOPROTOOPT);
  if (optval == nullptr || optlen == nullptr) return Fail(WSAEFAULT);
  switch (option.kind) {
    case TOption::Int: {
      // The buffer size is checked before the system call, so a short buffer fails without
      // querying the socket.
      if (*optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
      int value = 0;
      socklen_t length = sizeof(value);
      if (::getsockopt(s, option.level, option.name, &value, &length) != 0) return FailWithErrno(errno);
      // SO_ERROR holds a POSIX errno, translated here into a Windows Sockets code.
      if (option.name == SO_ERROR && option.level == SOL_SOCKET) value = ErrnoToWSAError(value);
      if (option.name == SO_TYPE && option.level == SOL_SOCKET)
        value = value == SOCK_DGRAM ? WS_SOCK_DGRAM : value == SOCK_RAW ? WS_SOCK_RAW : WS_SOCK_STREAM;
      std::memcpy(optval, &value, sizeof(value));
      *optlen = sizeof(value);
      return 0;
    }
    case TOption::Linger:
    case TOption::DontLinger: {
      linger value{};
      socklen_t length = sizeof(value);
      if (::getsockopt(s, option.level, option.name, &value, &length) != 0) return FailWithErrno(errno);
      // Both kinds read the same SO_LINGER value; DontLinger reports the inverse of its on/off
      // flag.
      if (option.kind == TOption::Linger) {
        if (*optlen < static_cast<int>(sizeof(TLinger))) return Fail(WSAEFAULT);
        // Both fields are cut to 16 bits to fit the Windows record.
        TLinger result{static_cast<uint16_t>(value.l_onoff), static_cast<uint16_t>(value.l_linger)};
        std::memcpy(optval, &result, sizeof(result));
        *optlen = sizeof(result);
      } else {
        if (*optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
        int result = value.l_onoff == 0 ? 1 : 0;
        std::memcpy(optval, &result, sizeof(result));
        *optlen = sizeof(result);
      }
      return 0;
    }
    case TOption::Milliseconds: {
      if (*optlen < static_cast<int>(sizeof(uint32_t))) return Fail(WSAEFAULT);
      timeval value{};
      socklen_t length = sizeof(value);
      if (::getsockopt(s, option.level, option.name, &value, &length) != 0) return FailWithErrno(errno);
      // Example: 2 s and 500000 us give 2500 ms.
      uint32_t ms = static_cast<uint32_t>(value.tv_sec * 1000 + value.tv_usec / 1000);
      std::memcpy(optval, &ms, sizeof(ms));
      *optlen = sizeof(ms);
      return 0;
    }
  }
  return Fail(WSAENOPROTOOPT);
}

int ws_ioctlsocket(SOCKET s, long cmd, uint32_t* argp) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (argp == nullptr) return Fail(WSAEFAULT);
  if (cmd == WS_FIONBIO) {
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return FailWithErrno(errno);
    // A non-zero `*argp` sets O_NONBLOCK and zero clears it; the other status flags are kept.
    flags = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(s, F_SETFL, flags) != 0) return FailWithErrno(errno);
    return 0;
  }
  if (cmd == WS_FIONREAD) {
    int available = 0;
    // FIONREAD gives the bytes ready to read now.
    if (::ioctl(s, FIONREAD, &available) != 0) return FailWithErrno(errno);
    *argp = static_cast<uint32_t>(available);
    return 0;
  }
  if (cmd == WS_SIOCATMARK) {
    int mark = ::sockatmark(s);
    if (mark < 0) return FailWithErrno(errno);
    // True when no out-of-band data waits to be read.
    *argp = mark == 0 ? 1u : 0u;
    return 0;
  }
  // Any other command gives WSAEINVAL.
  return Fail(WSAEINVAL);
}

uint32_t ws_htonl(uint32_t hostlong) {
  return htonl(hostlong);
}
uint16_t ws_htons(uint16_t hostshort) {
  return htons(hostshort);
}
uint32_t ws_ntohl(uint32_t netlong) {
  return ntohl(netlong);
}
uint16_t ws_ntohs(uint16_t netshort) {
  return ntohs(netshort);
}

uint32_t ws_inet_addr(const char* cp) {
  if (cp == nullptr) return WS_INADDR_NONE;
  in_addr address;
  if (::inet_aton(cp, &address) == 0) return WS_INADDR_NONE;
  return address.s_addr;
}

int ws_inet_pton(int af, const char* src, void* dst) {
  if (src == nullptr || dst == nullptr) return Fail(WSAEFAULT);
  if (af != WS_AF_INET && af != WS_AF_INET6) return Fail(WSAEAFNOSUPPORT);
  // Gives inet_pton's 1 or 0; null pointers and other families have already failed through Fail.
  return ::inet_pton(af == WS_AF_INET6 ? AF_INET6 : AF_INET, src, dst);
}

const char* ws_inet_ntop(int af, const void* src, char* dst, size_t size) {
  // The comma operator records the error and still returns null.
  if (src == nullptr || dst == nullptr) return (Fail(WSAEFAULT), nullptr);
  if (af != WS_AF_INET && af != WS_AF_INET6) return (Fail(WSAEAFNOSUPPORT), nullptr);
  const char* text =
      ::inet_ntop(af == WS_AF_INET6 ? AF_INET6 : AF_INET, src, dst, static_cast<socklen_t>(size));
  // A `size` too small for the text makes inet_ntop fail, and that errno is reported as a Windows
  // error.
  if (text == nullptr) FailWithErrno(errno);
  return text;
}

char* ws_inet_ntoa(TInAddr in) {
  thread_local char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", in.s_b[0], in.s_b[1], in.s_b[2], in.s_b[3]);
  return text;
}

int ws_gethostname(char* name, int namelen) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (name == nullptr || namelen <= 0) return Fail(WSAEFAULT);
  char own[256] = {};
  // One byte is held back, so `own` stays terminated even when the name is cut at 255 bytes.
  if (::gethostname(own, sizeof(own) - 1) != 0) return FailWithErrno(errno);
  size_t length = std::strlen(own);
  // Example: a 5-character name needs a namelen of at least 6; with less, WSAEFAULT is reported
  // and nothing is written.
  if (length + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, own, length + 1);
  return 0;
}

int ws_TransmitFile(SOCKET s, int fileHandle, uint32_t bytesToWrite, uint32_t bytesPerSend, void*, void*,
                    uint32_t) {
  // Returns 1 on success and 0 on failure; the last three arguments are ignored.
  if (!RequireStarted()) return 0;
  // Read and send (not sendfile) so that a vanished peer cannot raise SIGPIPE.
  std::vector<char> buffer(bytesPerSend != 0 ? bytesPerSend : 65536);
  uint64_t remaining = bytesToWrite;
  // A zero `bytesToWrite` sends until end of file.
  bool whole = bytesToWrite == 0;
  while (whole || remaining > 0) {
    size_t want = buffer.size();
    if (!whole && remaining < want) want = static_cast<size_t>(remaining);
    ssize_t got;
    do {
      got = ::read(fileHandle, buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      FailWithErrno(errno);
      return 0;
    }
    // End of file completes a whole-file send; with bytes still owed, it fails with WSAEINVAL.
    if (got == 0) return whole ? 1 : (Fail(WSAEINVAL), 0);
    for (ssize_t sent = 0; sent < got;) {
      // ws_send may take fewer bytes than offered, so the rest of the piece is offered again from
      // `sent`.
      int n = ws_send(s, buffer.data() + sent, static_cast<int>(got - sent), 0);
      // The error recorded by ws_send stays in place.
      if (n == SOCKET_ERROR) return 0;
      sent += n;
    }
    // In whole-file mode nothing is counted down, so only end of file or an error ends the loop.
    remaining -= static_cast<uint64_t>(whole ? 0 : got);
  }
  return 1;
}

}  // namespace winsock::detail
