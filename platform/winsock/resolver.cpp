/*
 * Serves the Windows Sockets name lookups from the POSIX resolver and service and protocol
 * databases. The classic entries copy each answer into thread-local storage and hand out pointers
 * into it, and the next call of the same kind on that thread replaces them. getaddrinfo builds its
 * own list of TAddrInfoNode blocks, which only ws_freeaddrinfo releases. Names set by a test are
 * answered from a mutex-guarded table, and names under "invalid" fail before any lookup. Every
 * entry first requires a successful WSAStartup.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winsock/entries.h"
#include "platform/winsock/library.h"

namespace winsock::detail {

namespace {

// Storage behind the entries handed out; one per thread, valid until the
// thread's next call of the same kind.
struct TNameList {
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  // Takes ownership of the strings, then points into their buffers, ending with a null pointer.
  // Example: {"a", "b"} gives [a, b, null]. The pointers stay valid only until the next Fill.
  char** Fill(std::vector<std::string> values) {
    texts = std::move(values);
    pointers.clear();
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

struct THostStorage {
  std::string name;
  TNameList aliases;
  std::vector<std::array<char, 4>> addresses;
  std::vector<char*> addressPointers;
  THostEnt entry{};

  // The addresses are copied before pointers are taken, so h_addr_list points into this storage
  // and not into the caller's list. Aliases are always an empty list, just a null pointer.
  // h_length is 4 because only IPv4 addresses are stored.
  THostEnt* Fill(std::string hostName, const std::vector<std::array<char, 4>>& list) {
    name = std::move(hostName);
    addresses = list;
    addressPointers.clear();
    for (auto& a : addresses) addressPointers.push_back(a.data());
    addressPointers.push_back(nullptr);
    entry.h_name = name.data();
    entry.h_aliases = aliases.Fill({});
    entry.h_addrtype = static_cast<int16_t>(WS_AF_INET);
    entry.h_length = 4;
    entry.h_addr_list = addressPointers.data();
    return &entry;
  }
};

struct TServStorage {
  std::string name;
  std::string protocol;
  TNameList aliases;
  TServEnt entry{};
};

struct TProtoStorage {
  std::string name;
  TNameList aliases;
  TProtoEnt entry{};
};

// One set per thread, so threads never overwrite each other's answers. The same thread's next call
// of that kind does.
thread_local THostStorage hostStorage;
thread_local TServStorage servStorage;
thread_local TProtoStorage protoStorage;

// Case-insensitive suffix test; a text shorter than the suffix never matches.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// Names under the reserved top-level domain "invalid" never exist; they are
// answered here at once and never reach a name server.
bool IsReservedInvalidName(std::string_view name) {
  // A trailing dot is dropped first. Example: "host.INVALID." becomes "host.INVALID" and matches.
  // "myinvalid" does not, since it neither equals "invalid" nor ends with ".invalid".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return (name.size() == 7 && strncasecmp(name.data(), "invalid", 7) == 0) ||
         EndsWithNoCase(name, ".invalid");
}

// A null list yields no aliases.
std::vector<std::string> CollectAliases(char** list) {
  std::vector<std::string> result;
  for (char** a = list; a != nullptr && *a != nullptr; ++a) result.emplace_back(*a);
  return result;
}

TServEnt* FillServ(const servent& found) {
  servStorage.name = found.s_name;
  // A missing protocol becomes an empty string, so s_proto always points at a string.
  servStorage.protocol = found.s_proto != nullptr ? found.s_proto : "";
  servStorage.entry.s_name = servStorage.name.data();
  servStorage.entry.s_aliases = servStorage.aliases.Fill(CollectAliases(found.s_aliases));
  // The port is carried over as the system gives it, which is network byte order.
  servStorage.entry.s_port = static_cast<int16_t>(found.s_port);
  servStorage.entry.s_proto = servStorage.protocol.data();
  return &servStorage.entry;
}

TProtoEnt* FillProto(const protoent& found) {
  protoStorage.name = found.p_name;
  protoStorage.entry.p_name = protoStorage.name.data();
  protoStorage.entry.p_aliases = protoStorage.aliases.Fill(CollectAliases(found.p_aliases));
  protoStorage.entry.p_proto = static_cast<int16_t>(found.p_proto);
  return &protoStorage.entry;
}

// Names that tests answer themselves, with their numeric addresses.
std::mutex testHostsMutex;
// A function-local static, always used under testHostsMutex.
std::map<std::string, std::vector<std::string>>& TestHosts() {
  static std::map<std::string, std::vector<std::string>> hosts;
  return hosts;
}

// One answer of getaddrinfo with its address record and name in one block;
// the answer comes first, so a pointer to it frees the whole block.
struct TAddrInfoNode {
  TAddrInfo info;
  TSockAddrStorage address;
  char* canonical;
};

// On an unknown family this returns WSAEAFNOSUPPORT and leaves family unchanged.
int MapFamily(int wsFamily, int& family) {
  switch (wsFamily) {
    case WS_AF_UNSPEC:
      family = AF_UNSPEC;
      return 0;
    case WS_AF_INET:
      family = AF_INET;
      return 0;
    case WS_AF_INET6:
      family = AF_INET6;
      return 0;
    default:
      return WSAEAFNOSUPPORT;
  }
}

// The system's answers for `node` as the caller's hints ask; for a name that
// a test set, its addresses in their order.
int SystemAnswers(const char* node, const char* service, const addrinfo& hints, addrinfo*& answer,
                  std::vector<addrinfo*>& lists) {
  // The test addresses are copied while the lock is held, so no lookup runs under the lock.
  std::vector<std::string> testAddresses;
  if (node != nullptr) {
    std::lock_guard<std::mutex> lock(testHostsMutex);
    auto found = TestHosts().find(node);
    if (found != TestHosts().end()) testAddresses = found->second;
  }
  if (testAddresses.empty()) {
    // The invalid-name check applies only to names a test did not set.
    if (node != nullptr && IsReservedInvalidName(node)) return WSAHOST_NOT_FOUND;
    int result = ::getaddrinfo(node, service, &hints, &answer);
    // errno is read right after the failure, as EAI_SYSTEM needs.
    if (result != 0) return ResolverErrorToWSAError(result, errno);
    lists.push_back(answer);
    return 0;
  }
  // Each test address is parsed as a numeric address with the caller's other hints but without a
  // canonical name. Addresses that fail to parse are skipped, and if none parse the name is not
  // found.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  numeric.ai_flags &= ~AI_CANONNAME;
  for (const std::string& address : testAddresses) {
    addrinfo* one = nullptr;
    // Every list obtained is added to lists, and the caller frees it once copied.
    if (::getaddrinfo(address.c_str(), service, &numeric, &one) == 0) lists.push_back(one);
  }
  return lists.empty() ? WSAHOST_NOT_FOUND : 0;
}

template <typename T>
T* FailNull(int code) {
  SetLastError(code);
  return nullptr;
}

}  // namespace

THostEnt* ws_gethostbyname(const char* name) {
  if (!RequireStarted()) return nullptr;
  // A null name is treated like an empty one, which stands for this host.
  std::string host = name != nullptr ? name : "";
  // An empty name stands for this host.
  if (host.empty()) {
    char own[256] = {};
    // The buffer is zeroed and one byte is held back, so the name ends with a terminator even if
    // gethostname fills the room.
    if (::gethostname(own, sizeof(own) - 1) != 0) return FailNull<THostEnt>(ErrnoToWSAError(errno));
    host = own;
  }
  if (IsReservedInvalidName(host)) return FailNull<THostEnt>(WSAHOST_NOT_FOUND);
  addrinfo hints{};
  // IPv4 only, and one socket type, so each address comes back once and not once per socket type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answer = nullptr;
  int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  if (result != 0) return FailNull<THostEnt>(ResolverErrorToWSAError(result, errno));
  std::vector<std::array<char, 4>> addresses;
  std::string canonical = host;
  for (addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    // The canonical name is taken from the first answer only; without one, the asked name stands.
    if (a == answer && a->ai_canonname != nullptr) canonical = a->ai_canonname;
    if (a->ai_family != AF_INET) continue;
    std::array<char, 4> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    addresses.push_back(bytes);
  }
  ::freeaddrinfo(answer);
  // A name that resolves but yields no IPv4 address gives WSANO_DATA.
  if (addresses.empty()) return FailNull<THostEnt>(WSANO_DATA);
  return hostStorage.Fill(canonical, addresses);
}

THostEnt* ws_gethostbyaddr(const char* addr, int len, int type) {
  if (!RequireStarted()) return nullptr;
  // Only a 4-byte IPv4 address is accepted.
  if (addr == nullptr || len != 4) return FailNull<THostEnt>(WSAEFAULT);
  if (type != WS_AF_INET) return FailNull<THostEnt>(WSAEAFNOSUPPORT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr, addr, 4);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the lookup fail when no name exists, instead of giving back the address as
  // text.
  int result = ::getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof(address), host, sizeof(host),
                             nullptr, 0, NI_NAMEREQD);
  if (result != 0) return FailNull<THostEnt>(ResolverErrorToWSAError(result, errno));
  std::array<char, 4> bytes;
  std::memcpy(bytes.data(), addr, 4);
  // The entry lists just the address that was asked about.
  return hostStorage.Fill(host, {bytes});
}

TServEnt* ws_getservbyname(const char* name, const char* proto) {
  if (!RequireStarted()) return nullptr;
  if (name == nullptr) return FailNull<TServEnt>(WSAEFAULT);
  servent entry;
  servent* found = nullptr;
  std::vector<char> buffer(4096);
  // Uses the reentrant form with a local buffer. Any failure or absence of the service gives
  // WSANO_DATA.
  if (::getservbyname_r(name, proto, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return FailNull<TServEnt>(WSANO_DATA);
  return FillServ(*found);
}

TServEnt* ws_getservbyport(int port, const char* proto) {
  if (!RequireStarted()) return nullptr;
  servent entry;
  servent* found = nullptr;
  std::vector<char> buffer(4096);
  // The port is passed on as given, in network byte order, as getservbyport_r expects.
  if (::getservbyport_r(port, proto, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return FailNull<TServEnt>(WSANO_DATA);
  return FillServ(*found);
}

TProtoEnt* ws_getprotobyname(const char* name) {
  if (!RequireStarted()) return nullptr;
  if (name == nullptr) return FailNull<TProtoEnt>(WSAEFAULT);
  protoent entry;
  protoent* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getprotobyname_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return FailNull<TProtoEnt>(WSANO_DATA);
  return FillProto(*found);
}

TProtoEnt* ws_getprotobynumber(int proto) {
  if (!RequireStarted()) return nullptr;
  protoent entry;
  protoent* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getprotobynumber_r(proto, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return FailNull<TProtoEnt>(WSANO_DATA);
  return FillProto(*found);
}

int ws_getaddrinfo(const char* node, const char* service, const TAddrInfo* hints, TAddrInfo** result) {
  // Failures are returned as the code itself rather than SOCKET_ERROR; the last error is set too.
  if (!RequireStarted()) return WSANOTINITIALISED;
  auto fail = [](int code) {
    SetLastError(code);
    return code;
  };
  // At least one of node and service must be given. result is cleared from here on, so every later
  // failure leaves it null.
  if (result == nullptr || (node == nullptr && service == nullptr)) return fail(WSAEINVAL);
  *result = nullptr;
  addrinfo posixHints{};
  if (hints != nullptr) {
    // An unsupported family fails before any lookup.
    if (int code = MapFamily(hints->ai_family, posixHints.ai_family); code != 0) return fail(code);
    // A socket type other than stream or datagram becomes 0, which asks for any type.
    posixHints.ai_socktype = hints->ai_socktype == WS_SOCK_STREAM  ? SOCK_STREAM
                             : hints->ai_socktype == WS_SOCK_DGRAM ? SOCK_DGRAM
                                                                   : 0;
    posixHints.ai_protocol = hints->ai_protocol;
    // Only these three flags are passed on to the system; all other bits are dropped.
    if (hints->ai_flags & WS_AI_PASSIVE) posixHints.ai_flags |= AI_PASSIVE;
    if (hints->ai_flags & WS_AI_CANONNAME) posixHints.ai_flags |= AI_CANONNAME;
    if (hints->ai_flags & WS_AI_NUMERICHOST) posixHints.ai_flags |= AI_NUMERICHOST;
  }
  addrinfo* answer = nullptr;
  std::vector<addrinfo*> lists;
  if (int code = SystemAnswers(node, service, posixHints, answer, lists); code != 0) return fail(code);
  TAddrInfo* first = nullptr;
  // link always points at the last next-pointer, so answers stay in the order the lists gave them.
  TAddrInfo** link = &first;
  for (addrinfo* list : lists) {
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      // Answers of any other family are skipped.
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      auto* node = new TAddrInfoNode{};
      sockaddr_storage address{};
      // The copy is capped at the storage's size.
      std::memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof(address)));
      int length = sizeof(node->address);
      // FromPosix writes the Windows Sockets form of the address and sets length to its size.
      FromPosix(address, reinterpret_cast<TSockAddr*>(&node->address), &length);
      // The flags are the caller's own Windows Sockets flags, not the system's.
      node->info.ai_flags = hints != nullptr ? hints->ai_flags : 0;
      node->info.ai_family = a->ai_family == AF_INET6 ? WS_AF_INET6 : WS_AF_INET;
      // Any socket type but datagram is reported as stream.
      node->info.ai_socktype = a->ai_socktype == SOCK_DGRAM ? WS_SOCK_DGRAM : WS_SOCK_STREAM;
      node->info.ai_protocol = a->ai_protocol;
      node->info.ai_addrlen = static_cast<size_t>(length);
      node->info.ai_addr = reinterpret_cast<TSockAddr*>(&node->address);
      // Copied, so the name outlives the system list freed just below.
      node->canonical = a->ai_canonname != nullptr ? ::strdup(a->ai_canonname) : nullptr;
      node->info.ai_canonname = node->canonical;
      *link = &node->info;
      link = &node->info.ai_next;
    }
    ::freeaddrinfo(list);
  }
  // If every answer was skipped, the call fails with WSANO_DATA and result stays null.
  if (first == nullptr) return fail(WSANO_DATA);
  *result = first;
  return 0;
}

// next is saved before the node is deleted. Each node's canonical copy is freed with free,
// matching strdup. A null list does nothing.
void ws_freeaddrinfo(TAddrInfo* list) {
  while (list != nullptr) {
    TAddrInfo* next = list->ai_next;
    auto* node = reinterpret_cast<TAddrInfoNode*>(list);
    std::free(node->canonical);
    delete node;
    list = next;
  }
}

}  // namespace winsock::detail

namespace winsock {

// Takes the same mutex that SystemAnswers uses. An empty list erases the name, so it goes back to
// the system resolver.
void SetHostAddressesForTesting(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(detail::testHostsMutex);
  if (addresses.empty()) {
    detail::TestHosts().erase(name);
  } else {
    detail::TestHosts()[name] = addresses;
  }
}

}  // namespace winsock
