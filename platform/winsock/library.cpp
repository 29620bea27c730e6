/*
 * Stands in for the platform loader for wsock32.dll: LoadLibrary hands out the address of one
 * static object as the handle, GetProcAddress looks entries up by name in a fixed table, and
 * atomic counters track loads and startups. WSAStartup and WSACleanup keep the startup count that
 * RequireStarted checks. Tests can make loading or startup fail through two atomic switches.
 */
#include "platform/winsock/library.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "platform/winsock/entries.h"

namespace winsock {

// Exists only to give the handle an address; its field is never read.
struct TLibrary {
  int unused;
};

namespace {

TLibrary socketLibrary{0};
// Loads not yet freed, and WSAStartup calls not yet matched by WSACleanup; both are shared by all
// threads.
std::atomic<int> loadCount{0};
std::atomic<int> startupCount{0};
std::atomic<bool> loadFails{false};
// Non-zero makes WSAStartup return this code without starting.
std::atomic<int> startupFailure{0};

struct TEntry {
  const char* name;
  void* address;
};

// Turns any function pointer into the void* that GetProcAddress gives; the caller casts it back to
// the entry's real type.
template <typename F>
void* Entry(F* function) {
  return reinterpret_cast<void*>(function);
}

// Entries tied to window messages, blocking hooks and overlapped I/O
// (WSAAsync..., WSASetBlockingHook, AcceptEx, ...) have no counterpart here and
// are absent, which callers are prepared for.
const TEntry entries[] = {
    {"accept", Entry(detail::ws_accept)},
    {"bind", Entry(detail::ws_bind)},
    {"closesocket", Entry(detail::ws_closesocket)},
    {"connect", Entry(detail::ws_connect)},
    {"getpeername", Entry(detail::ws_getpeername)},
    {"getsockname", Entry(detail::ws_getsockname)},
    {"getsockopt", Entry(detail::ws_getsockopt)},
    {"htonl", Entry(detail::ws_htonl)},
    {"htons", Entry(detail::ws_htons)},
    {"inet_addr", Entry(detail::ws_inet_addr)},
    {"inet_ntoa", Entry(detail::ws_inet_ntoa)},
    {"ioctlsocket", Entry(detail::ws_ioctlsocket)},
    {"listen", Entry(detail::ws_listen)},
    {"ntohl", Entry(detail::ws_ntohl)},
    {"ntohs", Entry(detail::ws_ntohs)},
    {"recv", Entry(detail::ws_recv)},
    {"recvfrom", Entry(detail::ws_recvfrom)},
    {"select", Entry(detail::ws_select)},
    {"send", Entry(detail::ws_send)},
    {"sendto", Entry(detail::ws_sendto)},
    {"setsockopt", Entry(detail::ws_setsockopt)},
    {"shutdown", Entry(detail::ws_shutdown)},
    {"socket", Entry(detail::ws_socket)},
    {"gethostbyaddr", Entry(detail::ws_gethostbyaddr)},
    {"gethostbyname", Entry(detail::ws_gethostbyname)},
    {"getprotobyname", Entry(detail::ws_getprotobyname)},
    {"getprotobynumber", Entry(detail::ws_getprotobynumber)},
    {"getservbyname", Entry(detail::ws_getservbyname)},
    {"getservbyport", Entry(detail::ws_getservbyport)},
    {"gethostname", Entry(detail::ws_gethostname)},
    {"getaddrinfo", Entry(detail::ws_getaddrinfo)},
    {"freeaddrinfo", Entry(detail::ws_freeaddrinfo)},
    {"inet_pton", Entry(detail::ws_inet_pton)},
    {"inet_ntop", Entry(detail::ws_inet_ntop)},
    {"WSARecvEx", Entry(detail::ws_WSARecvEx)},
    {"WSAGetLastError", Entry(detail::ws_WSAGetLastError)},
    {"WSASetLastError", Entry(detail::ws_WSASetLastError)},
    {"WSACancelBlockingCall", Entry(detail::ws_WSACancelBlockingCall)},
    {"WSAIsBlocking", Entry(detail::ws_WSAIsBlocking)},
    {"WSAStartup", Entry(detail::ws_WSAStartup)},
    {"WSACleanup", Entry(detail::ws_WSACleanup)},
    {"__WSAFDIsSet", Entry(detail::ws_WSAFDIsSet)},
    {"TransmitFile", Entry(detail::ws_TransmitFile)},
};

// Copies at most room - 1 bytes and always ends with a terminator. Example: room 5 and "Running"
// gives "Runn".
void CopyText(char* target, size_t room, const char* text) {
  size_t n = std::min(room - 1, std::strlen(text));
  std::memcpy(target, text, n);
  target[n] = '\0';
}

}  // namespace

HMODULE LoadLibrary(const char* name) {
  // The name is compared without regard to case, so "WSOCK32.DLL" loads too. Every successful load
  // adds one to the count, and each load returns the same handle.
  if (name == nullptr || strcasecmp(name, WinsockLibraryName) != 0 || loadFails.load()) return nullptr;
  ++loadCount;
  return &socketLibrary;
}

void* GetProcAddress(HMODULE library, const char* name) {
  // Any handle but the one LoadLibrary gives finds nothing.
  if (library != &socketLibrary || name == nullptr) return nullptr;
  // A linear search matching the exact, case-sensitive entry name, so "Send" is not found while
  // "send" is.
  auto found = std::find_if(std::begin(entries), std::end(entries),
                            [name](const TEntry& e) { return std::strcmp(e.name, name) == 0; });
  return found == std::end(entries) ? nullptr : found->address;
}

bool FreeLibrary(HMODULE library) {
  // A null or foreign handle is refused and leaves the count alone.
  if (library != &socketLibrary) return false;
  --loadCount;
  return true;
}

void SetLibraryLoadFailsForTesting(bool fails) {
  loadFails = fails;
}
void SetStartupFailsForTesting(int errorCode) {
  startupFailure = errorCode;
}
int LoadedLibraryCount() {
  return loadCount.load();
}
int StartupCount() {
  return startupCount.load();
}

namespace detail {

int ws_WSAStartup(uint16_t versionRequested, TWSAData* data) {
  // An injected failure comes before any check, so data is left untouched and the startup count
  // does not grow.
  if (int failure = startupFailure.load(); failure != 0) return failure;
  // A request below 1.0 cannot be served; anything above 1.1 is served as 1.1.
  if ((versionRequested & 0xFF) < 1) return WSAVERNOTSUPPORTED;
  if (data == nullptr) return WSAEFAULT;
  uint16_t highest = 0x0101;
  // Example: 0x0202 (2.2) has major 2, so it is served as 0x0101. 0x0001 (1.0) has major 1 and
  // minor 0, so it is served as asked.
  bool above =
      (versionRequested & 0xFF) > 1 || ((versionRequested & 0xFF) == 1 && (versionRequested >> 8) > 1);
  // Zeroing the whole record first leaves every field not set below at zero.
  std::memset(data, 0, sizeof(*data));
  data->wVersion = above ? highest : versionRequested;
  data->wHighVersion = highest;
  CopyText(data->szDescription, sizeof(data->szDescription), "Windows Sockets 1.1 over POSIX sockets");
  CopyText(data->szSystemStatus, sizeof(data->szSystemStatus), "Running");
  data->iMaxSockets = 0x7FFF;
  data->iMaxUdpDg = 65467;
  data->lpVendorInfo = nullptr;
  // Only a start that got this far counts, and WSACleanup must match each one.
  ++startupCount;
  return 0;
}

int ws_WSACleanup() {
  int current = startupCount.load();
  // Lowers the count only while it is above zero. A failed compare-exchange reloads current, so a
  // cleanup racing another retries with the new value.
  while (current > 0 && !startupCount.compare_exchange_weak(current, current - 1)) {
  }
  // Example: with the count already 0, current stays 0 and the call records WSANOTINITIALISED.
  if (current <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

// Blocking calls here wait in the kernel, never in a cancellable blocking
// hook, so there is never a blocking call to cancel.
int ws_WSACancelBlockingCall() {
  if (!RequireStarted()) return SOCKET_ERROR;
  // Once started, the call always fails with WSAEINVAL, since there is never a blocking call to
  // cancel.
  return Fail(WSAEINVAL);
}

int ws_WSAIsBlocking() {
  // Always 0, for the same reason: no call here ever blocks in a hook.
  return 0;
}

}  // namespace detail
}  // namespace winsock
