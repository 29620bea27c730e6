/*
 * Implements the socket stack over the Winsock library, which is loaded at run time with each
 * entry point looked up by name into a table of function pointers. The base TIdStack holds the
 * shared logic, such as error text, literal checks and name resolution, and calls members that
 * TIdStackWinsock supplies by forwarding to those pointers. Addresses pass between callers and the
 * library as text plus a port, converted to and from socket address records by FillRecord and
 * ReadRecord. AcquireSharedStack and ReleaseSharedStack count the users of one shared stack,
 * creating it for the first and destroying it after the last.
 */
#include "net/stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/locale/compare.h"
#include "platform/rtl/text.h"
#include "platform/text/text_helpers.h"

using namespace winsock;

// The stack all users share; the first AcquireSharedStack creates it and the ReleaseSharedStack
// that brings StackUsers back to zero deletes it.
TIdStack* SharedStack = nullptr;
int32_t StackUsers = 0;
// Stays null until InstallStackHooks sets it to ServeFile.
TIdServeFile ServeFileHook = nullptr;

namespace {

// Maps Winsock error codes to message texts; the map is built once, on the first call.
const std::map<int, const char*>& ErrorTexts() {
  static const std::map<int, const char*> texts = {
      {10004, "Interrupted system call."},
      {10009, "Bad file number."},
      {10013, "Access denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported on socket."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Net dropped connection or reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send or receive after socket is closed."},
      {10059, "Too many references, cannot splice."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10062, "Too many levels of symbolic links."},
      {10063, "File name too long."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10066, "Directory not empty"},
  };
  return texts;
}

// The library's fixed-size text fields need not end in a terminator, so the length is capped at
// the field size.
std::string FixedText(const char* text, size_t room) {
  return std::string(text, strnlen(text, room));
}

// The record handed to bind, connect and sendto.
TSockAddrIn MakeRecord(int family, const TIdIPv4Address& address, uint16_t portNetOrder) {
  // Zero-filled so the bytes after the address are zero; the family is used as given, not forced
  // to IPv4.
  TSockAddrIn record{};
  record.sin_family = static_cast<uint16_t>(family);
  record.sin_port = portNetOrder;
  std::memcpy(record.sin_addr.s_b, address.data(), 4);
  return record;
}

TIdIPv4Address AddressOf(const TInAddr& in) {
  return {in.s_b[0], in.s_b[1], in.s_b[2], in.s_b[3]};
}

}  // namespace

// Description and SystemStatus go through FixedText because their arrays may be full with no
// terminator.
TIdStackVersionWinsock::TIdStackVersionWinsock(const TWSAData& data) {
  Version = data.wVersion;
  HighVersion = data.wHighVersion;
  MaxSockets = data.iMaxSockets;
  MaxUdpDg = data.iMaxUdpDg;
  Description = FixedText(data.szDescription, sizeof(data.szDescription));
  SystemStatus = FixedText(data.szSystemStatus, sizeof(data.szSystemStatus));
  Name = "Winsock stack";
}

TIdStack::TIdStack() = default;
TIdStack::~TIdStack() = default;

// Always builds the Winsock stack; the caller owns the result.
std::unique_ptr<TIdStack> TIdStack::CreateStack() {
  return std::make_unique<TIdStackWinsock>();
}

// Joins code and text with CRLF, e.g. 10061 gives "Socket Error # 10061" then "Connection
// refused."; a code missing from the table leaves the second line empty.
std::string TIdStack::SocketErrorText(int code) {
  auto found = ErrorTexts().find(code);
  return Format("Socket Error # %d\r\n%s", code, found == ErrorTexts().end() ? "" : found->second);
}

std::string TIdStack::ResolveHostName(const std::string& host) {
  if (SameText(host, "LOCALHOST")) return "127.0.0.1";
  if (IsIPLiteral(host)) return host;
  return HostToAddress(host);
}

// Accepts four dot-separated pieces, each a number from 0 to 255; CutToken takes the first three
// off the front and the fourth is whatever remains.
bool TIdStack::IsIPLiteral(const std::string& text) {
  std::string rest = text;
  for (int part = 1; part <= 4; ++part) {
    std::string piece = part < 4 ? CutToken(rest, ".", true) : rest;
    if (!(StrToIntDef(piece, -1) > -1 && StrToIntDef(piece, 256) < 256)) return false;
  }
  return true;
}

bool TIdStack::CheckSocketResult(int result) {
  return CheckSocketResult(result, {});
}

// Returns true only when the call failed with one of ignoreCodes; any other failure code goes to
// RaiseSocketFailure, which always throws, and a result that is not IdSocketError gives false.
bool TIdStack::CheckSocketResult(int result, std::initializer_list<int> ignoreCodes) {
  if (result != IdSocketError) return false;
  int code = LastSocketError();
  for (int ignored : ignoreCodes) {
    if (ignored == code) return true;
  }
  RaiseSocketFailure(code);
}

void TIdStack::RaiseSocketFailure(int code) {
  throw EIdSocketError(code, SocketErrorText(code));
}

// Like ResolveHostName, but IPv6 literals also pass through unchanged and a name yields every
// address HostToAddresses finds.
std::vector<std::string> TIdStack::ResolveAddresses(const std::string& host) {
  if (SameText(host, "LOCALHOST")) return {"127.0.0.1"};
  if (IsIPLiteral(host) || IsIPv6Literal(host)) return {host};
  return HostToAddresses(host);
}

// The colon test spares inet_pton for plain names and IPv4 text; the parsed bytes are discarded.
bool TIdStack::IsIPv6Literal(const std::string& text) {
  if (text.find(':') == std::string::npos) return false;
  uint8_t bytes[16];
  return TextToAddress6(text, bytes);
}

// Any colon marks IPv6; everything else, names included, counts as IPv4.
int TIdStack::FamilyOfAddress(const std::string& ip) {
  return ip.find(':') != std::string::npos ? Id_PF_INET6 : Id_PF_INET;
}

// Argument order differs from CreateSocket: type and protocol come first here, family first there.
TIdSocket TIdStack::NewSocket(int type, int protocol, int family) {
  TIdSocket result = CreateSocket(family, type, protocol);
  if (result == IdInvalidSocket) throw EIdInvalidSocket();
  return result;
}

// Function pointers filled by name from the loaded library; an entry the library lacks stays null.
struct TIdStackWinsock::TEntries {
  accept_t accept = nullptr;
  bind_t bind = nullptr;
  closesocket_t closesocket = nullptr;
  connect_t connect = nullptr;
  getpeername_t getpeername = nullptr;
  getsockname_t getsockname = nullptr;
  htonl_t htonl = nullptr;
  htons_t htons = nullptr;
  inet_addr_t inet_addr = nullptr;
  listen_t listen = nullptr;
  ntohl_t ntohl = nullptr;
  ntohs_t ntohs = nullptr;
  recv_t recv = nullptr;
  recvfrom_t recvfrom = nullptr;
  select_t select = nullptr;
  send_t send = nullptr;
  sendto_t sendto = nullptr;
  setsockopt_t setsockopt = nullptr;
  getaddrinfo_t getaddrinfo = nullptr;
  freeaddrinfo_t freeaddrinfo = nullptr;
  inet_pton_t inet_pton = nullptr;
  inet_ntop_t inet_ntop = nullptr;
  getsockopt_t getsockopt = nullptr;
  ioctlsocket_t ioctlsocket = nullptr;
  shutdown_t shutdown = nullptr;
  socket_t socket = nullptr;
  gethostbyaddr_t gethostbyaddr = nullptr;
  gethostbyname_t gethostbyname = nullptr;
  getservbyname_t getservbyname = nullptr;
  getservbyport_t getservbyport = nullptr;
  gethostname_t gethostname = nullptr;
  WSAGetLastError_t WSAGetLastError = nullptr;
  WSACancelBlockingCall_t WSACancelBlockingCall = nullptr;
  WSAStartup_t WSAStartup = nullptr;
  WSACleanup_t WSACleanup = nullptr;
  TransmitFile_t TransmitFile = nullptr;
  // Looked up like the others, but nothing here calls them.
  std::map<std::string, void*> others;
};

namespace {

// Looked up only to be stored in TEntries::others.
const char* const UnusedEntryNames[] = {
    "inet_ntoa",
    "getprotobyname",
    "getprotobynumber",
    "WSAAsyncSelect",
    "WSARecvEx",
    "WSAAsyncGetHostByAddr",
    "WSAAsyncGetHostByName",
    "WSAAsyncGetProtoByNumber",
    "WSAAsyncGetProtoByName",
    "WSAAsyncGetServByPort",
    "WSAAsyncGetServByName",
    "WSACancelAsyncRequest",
    "WSASetBlockingHook",
    "WSAUnhookBlockingHook",
    "WSASetLastError",
    "WSAIsBlocking",
    "__WSAFDIsSet",
    "AcceptEx",
    "GetAcceptExSockaddrs",
};

// Casts the looked-up address to the pointer type of the field it fills; a name the library lacks
// gives null.
template <typename F>
void Find(HMODULE library, const char* name, F& entry) {
  entry = reinterpret_cast<F>(GetProcAddress(library, name));
}

}  // namespace

// Every entry is looked up before startup, because WSAStartup itself is reached through the table.
TIdStackWinsock::TIdStackWinsock() : FEntries(std::make_unique<TEntries>()) {
  FLibrary = LoadLibrary(WinsockLibraryName);
  if (FLibrary == nullptr) throw EIdStackCanNotLoadWinsock(WinsockLibraryName);
  TEntries& e = *FEntries;
  Find(FLibrary, "accept", e.accept);
  Find(FLibrary, "bind", e.bind);
  Find(FLibrary, "closesocket", e.closesocket);
  Find(FLibrary, "connect", e.connect);
  Find(FLibrary, "getpeername", e.getpeername);
  Find(FLibrary, "getsockname", e.getsockname);
  Find(FLibrary, "htonl", e.htonl);
  Find(FLibrary, "htons", e.htons);
  Find(FLibrary, "inet_addr", e.inet_addr);
  Find(FLibrary, "listen", e.listen);
  Find(FLibrary, "ntohl", e.ntohl);
  Find(FLibrary, "ntohs", e.ntohs);
  Find(FLibrary, "recv", e.recv);
  Find(FLibrary, "recvfrom", e.recvfrom);
  Find(FLibrary, "select", e.select);
  Find(FLibrary, "send", e.send);
  Find(FLibrary, "sendto", e.sendto);
  Find(FLibrary, "setsockopt", e.setsockopt);
  Find(FLibrary, "getaddrinfo", e.getaddrinfo);
  Find(FLibrary, "freeaddrinfo", e.freeaddrinfo);
  Find(FLibrary, "inet_pton", e.inet_pton);
  Find(FLibrary, "inet_ntop", e.inet_ntop);
  Find(FLibrary, "getsockopt", e.getsockopt);
  Find(FLibrary, "ioctlsocket", e.ioctlsocket);
  Find(FLibrary, "shutdown", e.shutdown);
  Find(FLibrary, "socket", e.socket);
  Find(FLibrary, "gethostbyaddr", e.gethostbyaddr);
  Find(FLibrary, "gethostbyname", e.gethostbyname);
  Find(FLibrary, "getservbyname", e.getservbyname);
  Find(FLibrary, "getservbyport", e.getservbyport);
  Find(FLibrary, "gethostname", e.gethostname);
  Find(FLibrary, "WSAGetLastError", e.WSAGetLastError);
  Find(FLibrary, "WSACancelBlockingCall", e.WSACancelBlockingCall);
  Find(FLibrary, "WSAStartup", e.WSAStartup);
  Find(FLibrary, "WSACleanup", e.WSACleanup);
  Find(FLibrary, "TransmitFile", e.TransmitFile);
  for (const char* name : UnusedEntryNames) e.others[name] = GetProcAddress(FLibrary, name);

  TWSAData data{};
  // A missing WSAStartup counts as a failed startup. The destructor does not run when a
  // constructor throws, so the library is released here.
  if (e.WSAStartup == nullptr || e.WSAStartup(0x0101, &data) != 0) {
    FreeLibrary(FLibrary);
    FLibrary = nullptr;
    throw EIdStackInitializationFailed();
  }
  StackVersion = std::make_unique<TIdStackVersionWinsock>(data);
}

// Cancels any blocking call and ends the library session before unloading, since both calls go
// through pointers into the library.
TIdStackWinsock::~TIdStackWinsock() {
  FEntries->WSACancelBlockingCall();
  FEntries->WSACleanup();
  FreeLibrary(FLibrary);
  StackVersion.reset();
  FLocalAddresses.reset();
}

// Lets ServeFile reach the TransmitFile entry, which may be null.
TransmitFile_t TIdStackWinsock::TransmitFileEntry() const {
  return FEntries->TransmitFile;
}

// Rebuilds the list from scratch on each call: the host's own name is looked up and each IPv4
// address it resolves to is added as dotted text.
void TIdStackWinsock::FillLocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<TStringList>();
  FLocalAddresses->Clear();
  std::string own = OwnHostName();
  THostEnt* host = FEntries->gethostbyname(own.c_str());
  // With no ignored codes CheckSocketResult throws here, so the loop is only reached with an
  // answer.
  if (host == nullptr) CheckSocketResult(IdSocketError);
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    TInAddr in;
    std::memcpy(in.s_b, *a, 4);
    FLocalAddresses->Add(AddressToText(AddressOf(in)));
  }
}

// Refreshes the list through LocalAddressList and takes its first entry.
std::string TIdStackWinsock::FirstLocalAddress() {
  return LocalAddressList().Strings(0);
}

// Re-queries the system on every call; the returned reference stays valid until the stack is
// destroyed.
TStrings& TIdStackWinsock::LocalAddressList() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<TStringList>();
  FillLocalAddresses();
  return *FLocalAddresses;
}

// Fills ip and port from the peer record that accept wrote; the family is read but not returned.
TIdSocket TIdStackWinsock::AcceptPeer(TIdSocket socket, std::string& ip, int& port) {
  TSockAddrStorage record{};
  int length = sizeof(record);
  TIdSocket result = FEntries->accept(socket, reinterpret_cast<TSockAddr*>(&record), &length);
  int family = 0;
  ReadRecord(record, family, ip, port);
  return result;
}

// Builds a bind, connect or sendto record and returns the byte length the call must be given,
// which differs between the IPv4 and IPv6 forms.
int TIdStackWinsock::FillRecord(int family, const std::string& ip, int port, TSockAddrStorage& record) {
  const uint16_t portNetOrder = HostToNetShort(static_cast<uint16_t>(port));
  if (family == Id_PF_INET6) {
    TSockAddrIn6 record6{};
    record6.sin6_family = static_cast<uint16_t>(WS_AF_INET6);
    record6.sin6_port = portNetOrder;
    // An empty text is any address; a text that is no IPv6 address fails as
    // an invalid argument when the record is used.
    if (!ip.empty() && FEntries->inet_pton(WS_AF_INET6, ip.c_str(), record6.sin6_addr.s6_bytes) != 1)
      record6.sin6_family = 0;
    std::memcpy(&record, &record6, sizeof(record6));
    return sizeof(record6);
  }
  // An empty ip means any address, 0.0.0.0.
  TIdIPv4Address address = ip.empty() ? TIdIPv4Address{0, 0, 0, 0} : TextToAddress(ip);
  TSockAddrIn record4 = MakeRecord(family, address, portNetOrder);
  std::memcpy(&record, &record4, sizeof(record4));
  return sizeof(record4);
}

// Decodes by the stored family: IPv6 through inet_ntop, anything else as an IPv4 record. A failed
// inet_ntop leaves ip empty; the port comes back in host order.
void TIdStackWinsock::ReadRecord(const TSockAddrStorage& record, int& family, std::string& ip, int& port) {
  family = record.ss_family;
  if (family == WS_AF_INET6) {
    TSockAddrIn6 record6;
    std::memcpy(&record6, &record, sizeof(record6));
    char text[64] = {};
    const char* written = FEntries->inet_ntop(WS_AF_INET6, record6.sin6_addr.s6_bytes, text, sizeof(text));
    ip = written != nullptr ? written : "";
    port = NetToHostShort(record6.sin6_port);
    return;
  }
  TSockAddrIn record4;
  std::memcpy(&record4, &record, sizeof(record4));
  ip = AddressToText(AddressOf(record4.sin_addr));
  port = NetToHostShort(record4.sin_port);
}

int TIdStackWinsock::BindSocket(TIdSocket socket, int family, const std::string& ip, int port) {
  TSockAddrStorage record{};
  const int length = FillRecord(family, ip, port, record);
  return FEntries->bind(socket, reinterpret_cast<TSockAddr*>(&record), length);
}

int TIdStackWinsock::DestroySocket(TIdSocket socket) {
  return FEntries->closesocket(socket);
}

int TIdStackWinsock::ConnectSocket(TIdSocket socket, int family, const std::string& ip, int port) {
  TSockAddrStorage record{};
  const int length = FillRecord(family, ip, port, record);
  return FEntries->connect(socket, reinterpret_cast<TSockAddr*>(&record), length);
}

// Asks for any family and stream sockets only, and returns each distinct address once, in the
// order given. A non-zero getaddrinfo result is raised as a socket error, and an answer with no
// addresses as WSANO_DATA.
std::vector<std::string> TIdStackWinsock::HostToAddresses(const std::string& host) {
  TAddrInfo hints{};
  hints.ai_family = WS_AF_UNSPEC;
  hints.ai_socktype = WS_SOCK_STREAM;
  TAddrInfo* answer = nullptr;
  const int result = FEntries->getaddrinfo(host.c_str(), nullptr, &hints, &answer);
  if (result != 0) RaiseSocketFailure(result);
  std::vector<std::string> addresses;
  for (TAddrInfo* a = answer; a != nullptr; a = a->ai_next) {
    TSockAddrStorage record{};
    // Copies at most the storage size, whatever length the entry reports.
    std::memcpy(&record, a->ai_addr, std::min(a->ai_addrlen, sizeof(record)));
    int family = 0;
    int port = 0;
    std::string ip;
    ReadRecord(record, family, ip, port);
    if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) addresses.push_back(ip);
  }
  FEntries->freeaddrinfo(answer);
  if (addresses.empty()) RaiseSocketFailure(WSANO_DATA);
  return addresses;
}

// Keeps only the first IPv4 address; a null answer raises the last socket error and an empty
// address list raises WSANO_DATA.
std::string TIdStackWinsock::HostToAddress(const std::string& host) {
  THostEnt* entry = FEntries->gethostbyname(host.c_str());
  if (entry == nullptr) CheckSocketResult(IdSocketError);
  if (entry->h_addr_list[0] == nullptr) RaiseSocketFailure(WSANO_DATA);
  TInAddr in;
  std::memcpy(in.s_b, entry->h_addr_list[0], 4);
  return AddressToText(AddressOf(in));
}

// The name ends at the first zero or at the buffer's 250 bytes, whichever comes first.
std::string TIdStackWinsock::OwnHostName() {
  char name[250] = {};
  FEntries->gethostname(name, sizeof(name));
  return std::string(name, strnlen(name, sizeof(name)));
}

// Reverse lookup of an IPv4 text address; a failed lookup raises the last socket error.
std::string TIdStackWinsock::AddressToHost(const std::string& ip) {
  uint32_t address = FEntries->inet_addr(ip.c_str());
  THostEnt* entry = FEntries->gethostbyaddr(reinterpret_cast<const char*>(&address), 4, WS_AF_INET);
  if (entry == nullptr) CheckSocketResult(IdSocketError);
  return entry->h_name;
}

// A known service name gives its port, converted from network order; otherwise the text must be a
// number, so "8080" gives 8080 and an unknown name raises EIdInvalidServiceName.
int TIdStackWinsock::ServiceToPort(const std::string& service) {
  TServEnt* entry = FEntries->getservbyname(service.c_str(), nullptr);
  if (entry != nullptr) return NetToHostShort(static_cast<uint16_t>(entry->s_port));
  try {
    return StrToInt(service);
  } catch (const EConvertError&) {
    throw EIdInvalidServiceName(service);
  }
}

// Lists the port's primary service name, then its aliases; an unknown port gives an empty list,
// which the caller owns.
std::unique_ptr<TStringList> TIdStackWinsock::PortToServices(int port) {
  auto list = std::make_unique<TStringList>();
  TServEnt* entry = FEntries->getservbyport(HostToNetShort(static_cast<uint16_t>(port)), nullptr);
  if (entry != nullptr) {
    list->Add(entry->s_name);
    for (char** alias = entry->s_aliases; alias != nullptr && *alias != nullptr; ++alias) list->Add(*alias);
  }
  return list;
}

uint16_t TIdStackWinsock::HostToNetShort(uint16_t value) {
  return FEntries->htons(value);
}
int TIdStackWinsock::ListenSocket(TIdSocket socket, int backlog) {
  return FEntries->listen(socket, backlog);
}
uint16_t TIdStackWinsock::NetToHostShort(uint16_t value) {
  return FEntries->ntohs(value);
}
uint32_t TIdStackWinsock::HostToNetLong(uint32_t value) {
  return FEntries->htonl(value);
}
uint32_t TIdStackWinsock::NetToHostLong(uint32_t value) {
  return FEntries->ntohl(value);
}

int TIdStackWinsock::ReceiveData(TIdSocket socket, void* buffer, int length, int flags) {
  return FEntries->recv(socket, static_cast<char*>(buffer), length, flags);
}

int TIdStackWinsock::ReceiveDataFrom(TIdSocket socket, void* buffer, int length, int flags, std::string& ip,
                                     int& port) {
  TSockAddrStorage record{};
  int recordLength = sizeof(record);
  int result = FEntries->recvfrom(socket, static_cast<char*>(buffer), length, flags,
                                  reinterpret_cast<TSockAddr*>(&record), &recordLength);
  int family = 0;
  ReadRecord(record, family, ip, port);
  return result;
}

// Copies each given list into its own set, waits, then overwrites each list with the sockets the
// library left in its set. A null list goes in as an empty set and is left untouched; a list over
// WS_FD_SETSIZE throws before any wait.
int TIdStackWinsock::SelectSockets(TIdSocketList* readList, TIdSocketList* writeList,
                                   TIdSocketList* errorList, int32_t timeOut) {
  TIdSocketList* lists[3] = {readList, writeList, errorList};
  TFDSet sets[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (lists[i] == nullptr) continue;
    if (lists[i]->size() > static_cast<size_t>(WS_FD_SETSIZE)) throw EIdStackSetSizeExceeded();
    std::copy(lists[i]->begin(), lists[i]->end(), sets[i].fd_array);
    sets[i].fd_count = static_cast<uint32_t>(lists[i]->size());
  }
  // The timeout is in milliseconds: 2500 gives 2 seconds and 500000 microseconds. InfiniteTimeOut
  // passes no time record, so select waits without limit.
  TTimeVal time{timeOut / 1000, (timeOut % 1000) * 1000};
  int result =
      FEntries->select(0, &sets[0], &sets[1], &sets[2], timeOut == InfiniteTimeOut ? nullptr : &time);
  for (int i = 0; i < 3; ++i) {
    if (lists[i] == nullptr) continue;
    lists[i]->assign(sets[i].fd_array, sets[i].fd_array + sets[i].fd_count);
  }
  return result;
}

int TIdStackWinsock::SendData(TIdSocket socket, const void* buffer, int length, int flags) {
  return FEntries->send(socket, static_cast<const char*>(buffer), length, flags);
}

// The record's family follows the address text: any colon selects IPv6.
int TIdStackWinsock::SendDataTo(TIdSocket socket, const void* buffer, int length, int flags,
                                const std::string& ip, int port) {
  TSockAddrStorage record{};
  const int recordLength = FillRecord(FamilyOfAddress(ip), ip, port, record);
  return FEntries->sendto(socket, static_cast<const char*>(buffer), length, flags,
                          reinterpret_cast<TSockAddr*>(&record), recordLength);
}

int TIdStackWinsock::SetSocketOption(TIdSocket socket, int level, int optName, const void* value,
                                     int valueLength) {
  return FEntries->setsockopt(socket, level, optName, static_cast<const char*>(value), valueLength);
}

int TIdStackWinsock::GetSocketOption(TIdSocket socket, int level, int optName, void* value,
                                     int* valueLength) {
  return FEntries->getsockopt(socket, level, optName, static_cast<char*>(value), valueLength);
}

int TIdStackWinsock::IOControlSocket(TIdSocket socket, long command, uint32_t* argument) {
  return FEntries->ioctlsocket(socket, command, argument);
}

TIdSocket TIdStackWinsock::CreateSocket(int family, int type, int protocol) {
  return FEntries->socket(family, type, protocol);
}

int TIdStackWinsock::ShutdownSocket(TIdSocket socket, int how) {
  return FEntries->shutdown(socket, how);
}

int TIdStackWinsock::LastSocketError() {
  return FEntries->WSAGetLastError();
}

// A failing getpeername throws before the record is read.
void TIdStackWinsock::PeerAddressOf(TIdSocket socket, int& family, std::string& ip, int& port) {
  TSockAddrStorage record{};
  int length = sizeof(record);
  CheckSocketResult(FEntries->getpeername(socket, reinterpret_cast<TSockAddr*>(&record), &length));
  ReadRecord(record, family, ip, port);
}

void TIdStackWinsock::LocalAddressOf(TIdSocket socket, int& family, std::string& ip, int& port) {
  TSockAddrStorage record{};
  int length = sizeof(record);
  CheckSocketResult(FEntries->getsockname(socket, reinterpret_cast<TSockAddr*>(&record), &length));
  ReadRecord(record, family, ip, port);
}

// Prints each byte as unsigned decimal, e.g. {192, 168, 0, 1} gives 192.168.0.1.
std::string TIdStackWinsock::AddressToText(const TIdIPv4Address& address) {
  return Format("%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

// True only when inet_pton accepts the whole text as IPv6.
bool TIdStackWinsock::TextToAddress6(const std::string& text, uint8_t (&bytes)[16]) {
  return FEntries->inet_pton(WS_AF_INET6, text.c_str(), bytes) == 1;
}

// Keeps the low 8 bits of each of four dot-separated numbers, so a piece of 300 becomes 44; a
// non-numeric piece makes StrToInt throw.
TIdIPv4Address TIdStackWinsock::TextToAddress(const std::string& text) {
  std::string rest = text;
  TIdIPv4Address address{};
  for (uint8_t& byte : address) byte = static_cast<uint8_t>(StrToInt(CutToken(rest, ".", true)) & 0xFF);
  return address;
}

// Each call needs a matching ReleaseSharedStack.
void AcquireSharedStack() {
  if (SharedStack == nullptr) SharedStack = TIdStack::CreateStack().release();
  ++StackUsers;
}

// Clears the pointer after deleting so the next acquire creates a fresh stack.
void ReleaseSharedStack() {
  --StackUsers;
  if (StackUsers == 0) {
    delete SharedStack;
    SharedStack = nullptr;
  }
}

namespace {

// Returns the file size when TransmitFile reports success, and 0 for a file that will not open, a
// missing entry, a failed fstat or a failed send; the file is closed once opened.
int64_t ServeFile(TIdSocket socket, const std::string& fileName) {
  // Only the Winsock stack offers the entry; any other stack, or none, leaves transmit null.
  auto* stack = dynamic_cast<TIdStackWinsock*>(SharedStack);
  TransmitFile_t transmit = stack != nullptr ? stack->TransmitFileEntry() : nullptr;
  int file = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
  int64_t result = 0;
  struct stat info {};
  if (transmit != nullptr && ::fstat(file, &info) == 0 &&
      transmit(socket, file, 0, 0, nullptr, nullptr, 0) != 0)
    result = info.st_size;
  ::close(file);
  return result;
}

}  // namespace

// This platform offers TransmitFile, which on Windows only the NT family has.
void InstallStackHooks() {
  ServeFileHook = ServeFile;
}
