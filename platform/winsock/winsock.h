#pragma once

// The Windows Sockets 1.1 call set, implemented over POSIX sockets. The calls
// are reached through the library "wsock32.dll" (see library.h), whose entries
// are looked up by name; the declarations here give their exact types.
//
// Records keep their Windows layout (the 16-byte IPv4 address record, the
// counted socket set with room for 64 sockets, the 32-bit seconds and
// microseconds of a time-out) and failures report Windows Sockets error codes
// through WSAGetLastError, kept per thread.

#include <cstddef>
#include <cstdint>

namespace winsock {

// Constants carry a WS_ prefix where the POSIX headers define the same name
// with another value.

using SOCKET = int32_t;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int WS_AF_UNSPEC = 0;
inline constexpr int WS_AF_INET = 2;
inline constexpr int WS_PF_INET = 2;
inline constexpr int WS_AF_INET6 = 23;
inline constexpr int WS_PF_INET6 = 23;
inline constexpr int WS_SOCK_STREAM = 1;
inline constexpr int WS_SOCK_DGRAM = 2;
inline constexpr int WS_SOCK_RAW = 3;
inline constexpr int WS_IPPROTO_IP = 0;
inline constexpr int WS_IPPROTO_TCP = 6;
inline constexpr int WS_IPPROTO_UDP = 17;

inline constexpr uint32_t WS_INADDR_ANY = 0;
inline constexpr uint32_t WS_INADDR_NONE = 0xFFFFFFFFu;

inline constexpr int WS_MSG_OOB = 1;
inline constexpr int WS_MSG_PEEK = 2;
inline constexpr int WS_MSG_DONTROUTE = 4;
inline constexpr int WS_MSG_PARTIAL = 0x8000;

inline constexpr int WS_SD_RECEIVE = 0;
inline constexpr int WS_SD_SEND = 1;
inline constexpr int WS_SD_BOTH = 2;

inline constexpr int WS_SOL_SOCKET = 0xFFFF;
inline constexpr int WS_SO_DEBUG = 0x0001;
inline constexpr int WS_SO_ACCEPTCONN = 0x0002;
inline constexpr int WS_SO_REUSEADDR = 0x0004;
inline constexpr int WS_SO_KEEPALIVE = 0x0008;
inline constexpr int WS_SO_DONTROUTE = 0x0010;
inline constexpr int WS_SO_BROADCAST = 0x0020;
inline constexpr int WS_SO_LINGER = 0x0080;
inline constexpr int WS_SO_OOBINLINE = 0x0100;
inline constexpr int WS_SO_DONTLINGER = ~WS_SO_LINGER;
inline constexpr int WS_SO_SNDBUF = 0x1001;
inline constexpr int WS_SO_RCVBUF = 0x1002;
inline constexpr int WS_SO_SNDTIMEO = 0x1005;
inline constexpr int WS_SO_RCVTIMEO = 0x1006;
inline constexpr int WS_SO_ERROR = 0x1007;
inline constexpr int WS_SO_TYPE = 0x1008;
inline constexpr int WS_TCP_NODELAY = 0x0001;
inline constexpr int WS_IP_TTL = 7;
inline constexpr int WS_IP_TOS = 8;

inline constexpr long WS_FIONREAD = 0x4004667F;
inline constexpr long WS_FIONBIO = static_cast<long>(0x8004667Eu);
inline constexpr long WS_SIOCATMARK = 0x40047307;

// Error codes given by WSAGetLastError.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

inline constexpr int WS_FD_SETSIZE = 64;

struct TInAddr {
  uint8_t s_b[4];  // network order: the first byte is the first dotted number
};

// The 16-byte IPv4 address record.
struct TSockAddrIn {
  uint16_t sin_family;
  uint16_t sin_port;  // network order
  TInAddr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(TSockAddrIn) == 16);

struct TSockAddr {
  uint16_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(TSockAddr) == 16);

struct TInAddr6 {
  uint8_t s6_bytes[16];  // network order
};

// The 28-byte IPv6 address record.
struct TSockAddrIn6 {
  uint16_t sin6_family;
  uint16_t sin6_port;  // network order
  uint32_t sin6_flowinfo;
  TInAddr6 sin6_addr;
  uint32_t sin6_scope_id;
};
static_assert(sizeof(TSockAddrIn6) == 28);

// Room for an address record of any family.
struct TSockAddrStorage {
  uint16_t ss_family;
  char ss_pad[126];
};
static_assert(sizeof(TSockAddrStorage) == 128);

inline constexpr int WS_AI_PASSIVE = 0x01;
inline constexpr int WS_AI_CANONNAME = 0x02;
inline constexpr int WS_AI_NUMERICHOST = 0x04;

// One answer of getaddrinfo; the list is freed with freeaddrinfo.
struct TAddrInfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  TSockAddr* ai_addr;
  TAddrInfo* ai_next;
};

// A counted socket set with room for WS_FD_SETSIZE sockets.
struct TFDSet {
  uint32_t fd_count;
  SOCKET fd_array[WS_FD_SETSIZE];
};

struct TTimeVal {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct TLinger {
  uint16_t l_onoff;
  uint16_t l_linger;
};

// Host, service and protocol entries live in storage of the calling thread
// and stay valid until that thread's next call of the same kind.
struct THostEnt {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;  // null-terminated list of 4-byte addresses
};

struct TServEnt {
  char* s_name;
  char** s_aliases;
  int16_t s_port;  // network order
  char* s_proto;
};

struct TProtoEnt {
  char* p_name;
  char** p_aliases;
  int16_t p_proto;
};

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;

struct TWSAData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

using TBlockingHook = int (*)();

// The entries of the library, by the names under which they are looked up.
using accept_t = SOCKET (*)(SOCKET s, TSockAddr* addr, int* addrlen);
using bind_t = int (*)(SOCKET s, const TSockAddr* name, int namelen);
using closesocket_t = int (*)(SOCKET s);
using connect_t = int (*)(SOCKET s, const TSockAddr* name, int namelen);
using getpeername_t = int (*)(SOCKET s, TSockAddr* name, int* namelen);
using getsockname_t = int (*)(SOCKET s, TSockAddr* name, int* namelen);
using getsockopt_t = int (*)(SOCKET s, int level, int optname, char* optval, int* optlen);
using htonl_t = uint32_t (*)(uint32_t hostlong);
using htons_t = uint16_t (*)(uint16_t hostshort);
using inet_addr_t = uint32_t (*)(const char* cp);
using inet_ntoa_t = char* (*)(TInAddr in);
using ioctlsocket_t = int (*)(SOCKET s, long cmd, uint32_t* argp);
using listen_t = int (*)(SOCKET s, int backlog);
using ntohl_t = uint32_t (*)(uint32_t netlong);
using ntohs_t = uint16_t (*)(uint16_t netshort);
using recv_t = int (*)(SOCKET s, char* buf, int len, int flags);
using recvfrom_t = int (*)(SOCKET s, char* buf, int len, int flags, TSockAddr* from, int* fromlen);
using select_t = int (*)(int nfds, TFDSet* readfds, TFDSet* writefds, TFDSet* exceptfds,
                         const TTimeVal* timeout);
using send_t = int (*)(SOCKET s, const char* buf, int len, int flags);
using sendto_t = int (*)(SOCKET s, const char* buf, int len, int flags, const TSockAddr* to, int tolen);
using setsockopt_t = int (*)(SOCKET s, int level, int optname, const char* optval, int optlen);
using shutdown_t = int (*)(SOCKET s, int how);
using socket_t = SOCKET (*)(int af, int type, int protocol);
using gethostbyaddr_t = THostEnt* (*)(const char* addr, int len, int type);
using gethostbyname_t = THostEnt* (*)(const char* name);
using getprotobyname_t = TProtoEnt* (*)(const char* name);
using getprotobynumber_t = TProtoEnt* (*)(int proto);
using getservbyname_t = TServEnt* (*)(const char* name, const char* proto);
using getservbyport_t = TServEnt* (*)(int port, const char* proto);
using gethostname_t = int (*)(char* name, int namelen);
// getaddrinfo gives 0 or a Windows Sockets error code (11001 to 11004, ...).
using getaddrinfo_t = int (*)(const char* node, const char* service, const TAddrInfo* hints,
                              TAddrInfo** result);
using freeaddrinfo_t = void (*)(TAddrInfo* list);
// 1 for a valid address text, 0 for another text, -1 for an unknown family.
using inet_pton_t = int (*)(int af, const char* src, void* dst);
using inet_ntop_t = const char* (*)(int af, const void* src, char* dst, size_t size);
using WSARecvEx_t = int (*)(SOCKET s, char* buf, int len, int* flags);
using WSASetBlockingHook_t = TBlockingHook (*)(TBlockingHook hook);
using WSAUnhookBlockingHook_t = int (*)();
using WSAGetLastError_t = int (*)();
using WSASetLastError_t = void (*)(int error);
using WSACancelBlockingCall_t = int (*)();
using WSAIsBlocking_t = int (*)();
using WSAStartup_t = int (*)(uint16_t versionRequested, TWSAData* data);
using WSACleanup_t = int (*)();
using WSAFDIsSet_t = int (*)(SOCKET s, TFDSet* set);
// Sends `bytesToWrite` bytes (0: the whole rest) of the open file `fileHandle`
// in pieces of `bytesPerSend` (0: the library's choice); non-zero on success.
using TransmitFile_t = int (*)(SOCKET s, int fileHandle, uint32_t bytesToWrite, uint32_t bytesPerSend,
                               void* overlapped, void* transmitBuffers, uint32_t flags);

}  // namespace winsock
