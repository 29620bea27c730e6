#pragma once

// The implementations behind the library's entries, and what they share.
// Only the library's table and the tests of this layer include this file.

#include <sys/socket.h>

#include <cerrno>

#include "platform/winsock/winsock.h"

namespace winsock::detail {

// The calling thread's last error.
void SetLastError(int code);
int LastError();
// Maps a POSIX errno value to the matching Windows Sockets code.
int ErrnoToWSAError(int errnoValue);
// Maps a getaddrinfo/getnameinfo failure to 11001..11004.
int ResolverErrorToWSAError(int eaiCode, int errnoValue);
// Records `errnoValue` as the last error and gives SOCKET_ERROR.
int FailWithErrno(int errnoValue);
int Fail(int code);
// Writes the record of an IPv4 or IPv6 address when `*namelen` leaves room
// for it, and sets `*namelen` to its size; false otherwise.
bool FromPosix(const struct sockaddr_storage& in, TSockAddr* name, int* namelen);
// True once WSAStartup has succeeded and not yet been matched by WSACleanup;
// otherwise records WSANOTINITIALISED and gives false.
bool RequireStarted();

SOCKET ws_accept(SOCKET s, TSockAddr* addr, int* addrlen);
int ws_bind(SOCKET s, const TSockAddr* name, int namelen);
int ws_closesocket(SOCKET s);
int ws_connect(SOCKET s, const TSockAddr* name, int namelen);
int ws_getpeername(SOCKET s, TSockAddr* name, int* namelen);
int ws_getsockname(SOCKET s, TSockAddr* name, int* namelen);
int ws_getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
uint32_t ws_htonl(uint32_t hostlong);
uint16_t ws_htons(uint16_t hostshort);
uint32_t ws_inet_addr(const char* cp);
char* ws_inet_ntoa(TInAddr in);
int ws_ioctlsocket(SOCKET s, long cmd, uint32_t* argp);
int ws_listen(SOCKET s, int backlog);
uint32_t ws_ntohl(uint32_t netlong);
uint16_t ws_ntohs(uint16_t netshort);
int ws_recv(SOCKET s, char* buf, int len, int flags);
int ws_recvfrom(SOCKET s, char* buf, int len, int flags, TSockAddr* from, int* fromlen);
int ws_select(int nfds, TFDSet* readfds, TFDSet* writefds, TFDSet* exceptfds, const TTimeVal* timeout);
int ws_send(SOCKET s, const char* buf, int len, int flags);
int ws_sendto(SOCKET s, const char* buf, int len, int flags, const TSockAddr* to, int tolen);
int ws_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int ws_shutdown(SOCKET s, int how);
SOCKET ws_socket(int af, int type, int protocol);
THostEnt* ws_gethostbyaddr(const char* addr, int len, int type);
THostEnt* ws_gethostbyname(const char* name);
TProtoEnt* ws_getprotobyname(const char* name);
TProtoEnt* ws_getprotobynumber(int proto);
TServEnt* ws_getservbyname(const char* name, const char* proto);
TServEnt* ws_getservbyport(int port, const char* proto);
int ws_gethostname(char* name, int namelen);
int ws_getaddrinfo(const char* node, const char* service, const TAddrInfo* hints, TAddrInfo** result);
void ws_freeaddrinfo(TAddrInfo* list);
int ws_inet_pton(int af, const char* src, void* dst);
const char* ws_inet_ntop(int af, const void* src, char* dst, size_t size);
int ws_WSARecvEx(SOCKET s, char* buf, int len, int* flags);
int ws_WSAGetLastError();
void ws_WSASetLastError(int error);
int ws_WSACancelBlockingCall();
int ws_WSAIsBlocking();
int ws_WSAStartup(uint16_t versionRequested, TWSAData* data);
int ws_WSACleanup();
int ws_WSAFDIsSet(SOCKET s, TFDSet* set);
int ws_TransmitFile(SOCKET s, int fileHandle, uint32_t bytesToWrite, uint32_t bytesPerSend, void* overlapped,
                    void* transmitBuffers, uint32_t flags);

}  // namespace winsock::detail
