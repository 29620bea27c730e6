#pragma once

// The process-wide socket stack: every socket call, host resolution and
// socket-error message goes through SharedStack.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "net/exceptions.h"
#include "platform/rtl/strings.h"
#include "platform/winsock/library.h"
#include "platform/winsock/winsock.h"

// The operating system's socket value; IdInvalidSocket (all bits set) when
// there is none.
using TIdSocket = winsock::SOCKET;
inline constexpr TIdSocket IdInvalidSocket = winsock::INVALID_SOCKET;
// The failure result of every socket call.
inline constexpr int IdSocketError = winsock::SOCKET_ERROR;

// Time-outs are milliseconds; InfiniteTimeOut waits without limit.
inline constexpr int32_t InfiniteTimeOut = -2;

inline constexpr int Id_PF_INET = winsock::WS_PF_INET;
inline constexpr int Id_PF_INET6 = winsock::WS_PF_INET6;
inline constexpr int Id_SOCK_STREAM = winsock::WS_SOCK_STREAM;
inline constexpr int Id_SOCK_DGRAM = winsock::WS_SOCK_DGRAM;
inline constexpr int Id_IPPROTO_TCP = winsock::WS_IPPROTO_TCP;
inline constexpr int Id_TCP_NODELAY = winsock::WS_TCP_NODELAY;
inline constexpr int Id_SD_Send = winsock::WS_SD_SEND;
inline constexpr int Id_WSAEADDRINUSE = winsock::WSAEADDRINUSE;
inline constexpr int Id_WSAESHUTDOWN = winsock::WSAESHUTDOWN;
inline constexpr int Id_WSAETIMEDOUT = winsock::WSAETIMEDOUT;
inline constexpr int Id_WSAEWOULDBLOCK = winsock::WSAEWOULDBLOCK;
inline constexpr int Id_WSAEINPROGRESS = winsock::WSAEINPROGRESS;
inline constexpr int Id_SOL_SOCKET = winsock::WS_SOL_SOCKET;
inline constexpr int Id_SO_ERROR = winsock::WS_SO_ERROR;
inline constexpr long Id_FIONBIO = winsock::WS_FIONBIO;

// An IPv4 address: 4 bytes in network order (the first dotted number first).
using TIdIPv4Address = std::array<uint8_t, 4>;

// A list of sockets for SelectSockets; on return it holds the ready ones.
using TIdSocketList = std::vector<TIdSocket>;

// The started socket library.
class TIdStackVersion {
 public:
  virtual ~TIdStackVersion() = default;

  uint16_t Version = 0;      // the version in use
  uint16_t HighVersion = 0;  // the highest version the library supports
  int32_t MaxSockets = 0;
  int32_t MaxUdpDg = 0;
  std::string Description;
  std::string SystemStatus;
  std::string Name;

 protected:
  TIdStackVersion() = default;
};

class TIdStackVersionWinsock : public TIdStackVersion {
 public:
  explicit TIdStackVersionWinsock(const winsock::TWSAData& data);
};

class TIdStack {
 public:
  TIdStack();
  virtual ~TIdStack();
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  // Creates the one concrete stack (TIdStackWinsock), which starts the socket
  // library; raises EIdStackCanNotLoadWinsock or EIdStackInitializationFailed.
  static std::unique_ptr<TIdStack> CreateStack();

  std::unique_ptr<TIdStackVersion> StackVersion;

  virtual void FillLocalAddresses() = 0;
  virtual std::string FirstLocalAddress() = 0;
  // Refilled on every call; owned by the stack.
  virtual TStrings& LocalAddressList() = 0;
  virtual TIdSocket AcceptPeer(TIdSocket socket, std::string& ip, int& port) = 0;
  // An empty `ip` binds to any local address.
  virtual int BindSocket(TIdSocket socket, int family, const std::string& ip, int port) = 0;
  virtual int DestroySocket(TIdSocket socket) = 0;
  virtual int ConnectSocket(TIdSocket socket, int family, const std::string& ip, int port) = 0;
  virtual std::string HostToAddress(const std::string& host) = 0;
  // Every IPv4 and IPv6 address of a name, in the resolver's order, without
  // repeats; a failed lookup raises EIdSocketError with its code.
  virtual std::vector<std::string> HostToAddresses(const std::string& host) = 0;
  // Reads an IPv6 address text; false when it is none.
  virtual bool TextToAddress6(const std::string& text, uint8_t (&bytes)[16]) = 0;
  virtual std::string OwnHostName() = 0;
  virtual std::string AddressToHost(const std::string& ip) = 0;
  virtual int ServiceToPort(const std::string& service) = 0;
  // The caller owns the list.
  virtual std::unique_ptr<TStringList> PortToServices(int port) = 0;
  virtual uint16_t HostToNetShort(uint16_t value) = 0;
  virtual int ListenSocket(TIdSocket socket, int backlog) = 0;
  virtual uint16_t NetToHostShort(uint16_t value) = 0;
  virtual uint32_t HostToNetLong(uint32_t value) = 0;
  virtual uint32_t NetToHostLong(uint32_t value) = 0;
  virtual int ReceiveData(TIdSocket socket, void* buffer, int length, int flags) = 0;
  virtual int ReceiveDataFrom(TIdSocket socket, void* buffer, int length, int flags, std::string& ip,
                              int& port) = 0;
  // Any list may be null. Each present list may hold at most 64 sockets
  // (EIdStackSetSizeExceeded otherwise) and is refilled with the ready ones.
  // Gives the number of ready sockets, 0 on time-out, -1 on failure, unchecked.
  virtual int SelectSockets(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* errorList,
                            int32_t timeOut) = 0;
  virtual int SendData(TIdSocket socket, const void* buffer, int length, int flags) = 0;
  virtual int SendDataTo(TIdSocket socket, const void* buffer, int length, int flags, const std::string& ip,
                         int port) = 0;
  virtual int SetSocketOption(TIdSocket socket, int level, int optName, const void* value,
                              int valueLength) = 0;
  virtual TIdSocket CreateSocket(int family, int type, int protocol) = 0;
  virtual int GetSocketOption(TIdSocket socket, int level, int optName, void* value, int* valueLength) = 0;
  // ioctlsocket: Id_FIONBIO switches blocking off (non-zero) and on (zero).
  virtual int IOControlSocket(TIdSocket socket, long command, uint32_t* argument) = 0;
  virtual int ShutdownSocket(TIdSocket socket, int how) = 0;
  // "Socket Error # %d\r\n%s" with the code and its text (empty for a code
  // outside the table).
  virtual std::string SocketErrorText(int code);
  // The calling thread's last socket error.
  virtual int LastSocketError() = 0;
  virtual void PeerAddressOf(TIdSocket socket, int& family, std::string& ip, int& port) = 0;
  virtual void LocalAddressOf(TIdSocket socket, int& family, std::string& ip, int& port) = 0;
  virtual std::string AddressToText(const TIdIPv4Address& address) = 0;
  // Raises EConvertError for a part that is not an integer.
  virtual TIdIPv4Address TextToAddress(const std::string& text) = 0;

  // "LOCALHOST" in any case gives 127.0.0.1; an IP literal is given back
  // unchanged; anything else is looked up.
  std::string ResolveHostName(const std::string& host);
  bool IsIPLiteral(const std::string& text);
  bool IsIPv6Literal(const std::string& text);
  // The addresses to try for a host, in order: "LOCALHOST" gives 127.0.0.1,
  // an IPv4 or IPv6 literal itself, anything else its looked-up addresses.
  std::vector<std::string> ResolveAddresses(const std::string& host);
  // Id_PF_INET6 for an IPv6 address text, Id_PF_INET otherwise.
  static int FamilyOfAddress(const std::string& ip);
  // False unless `result` is -1; true when the last error is an ignore code;
  // raises EIdSocketError otherwise.
  bool CheckSocketResult(int result);
  bool CheckSocketResult(int result, std::initializer_list<int> ignoreCodes);
  [[noreturn]] void RaiseSocketFailure(int code);
  // A socket of the family (IPv4 unless told); raises EIdInvalidSocket when
  // none can be had.
  TIdSocket NewSocket(int type, int protocol, int family = Id_PF_INET);

 protected:
  std::unique_ptr<TStringList> FLocalAddresses;
};

// The stack over the socket library "wsock32.dll", loaded by name.
class TIdStackWinsock : public TIdStack {
 public:
  TIdStackWinsock();
  ~TIdStackWinsock() override;

  void FillLocalAddresses() override;
  std::string FirstLocalAddress() override;
  TStrings& LocalAddressList() override;
  TIdSocket AcceptPeer(TIdSocket socket, std::string& ip, int& port) override;
  int BindSocket(TIdSocket socket, int family, const std::string& ip, int port) override;
  int DestroySocket(TIdSocket socket) override;
  int ConnectSocket(TIdSocket socket, int family, const std::string& ip, int port) override;
  std::string HostToAddress(const std::string& host) override;
  std::vector<std::string> HostToAddresses(const std::string& host) override;
  bool TextToAddress6(const std::string& text, uint8_t (&bytes)[16]) override;
  std::string OwnHostName() override;
  std::string AddressToHost(const std::string& ip) override;
  int ServiceToPort(const std::string& service) override;
  std::unique_ptr<TStringList> PortToServices(int port) override;
  uint16_t HostToNetShort(uint16_t value) override;
  int ListenSocket(TIdSocket socket, int backlog) override;
  uint16_t NetToHostShort(uint16_t value) override;
  uint32_t HostToNetLong(uint32_t value) override;
  uint32_t NetToHostLong(uint32_t value) override;
  int ReceiveData(TIdSocket socket, void* buffer, int length, int flags) override;
  int ReceiveDataFrom(TIdSocket socket, void* buffer, int length, int flags, std::string& ip,
                      int& port) override;
  int SelectSockets(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* errorList,
                    int32_t timeOut) override;
  int SendData(TIdSocket socket, const void* buffer, int length, int flags) override;
  int SendDataTo(TIdSocket socket, const void* buffer, int length, int flags, const std::string& ip,
                 int port) override;
  int SetSocketOption(TIdSocket socket, int level, int optName, const void* value, int valueLength) override;
  TIdSocket CreateSocket(int family, int type, int protocol) override;
  int GetSocketOption(TIdSocket socket, int level, int optName, void* value, int* valueLength) override;
  int IOControlSocket(TIdSocket socket, long command, uint32_t* argument) override;
  int ShutdownSocket(TIdSocket socket, int how) override;
  int LastSocketError() override;
  void PeerAddressOf(TIdSocket socket, int& family, std::string& ip, int& port) override;
  void LocalAddressOf(TIdSocket socket, int& family, std::string& ip, int& port) override;
  std::string AddressToText(const TIdIPv4Address& address) override;
  TIdIPv4Address TextToAddress(const std::string& text) override;

  // The library's TransmitFile entry (null when it lacks one), for the
  // file-serving hook.
  winsock::TransmitFile_t TransmitFileEntry() const;

 private:
  // The address record of either family for ip:port; gives its length.
  int FillRecord(int family, const std::string& ip, int port, winsock::TSockAddrStorage& record);
  void ReadRecord(const winsock::TSockAddrStorage& record, int& family, std::string& ip, int& port);

  struct TEntries;
  winsock::HMODULE FLibrary = nullptr;
  std::unique_ptr<TEntries> FEntries;
};

// The one process-wide stack; null while no TIdComponent exists.
extern TIdStack* SharedStack;
// The number of live TIdComponent objects.
extern int32_t StackUsers;

// TIdComponent's construction calls AcquireSharedStack (after the platform
// component's construction) and its destruction calls ReleaseSharedStack.
// AcquireSharedStack creates the stack when SharedStack is null, then adds 1
// to StackUsers; a start-up failure passes out and leaves the count unchanged.
// ReleaseSharedStack subtracts 1 and, when the count reaches 0, frees the
// stack (shutting the socket library down) and empties SharedStack.
void AcquireSharedStack();
void ReleaseSharedStack();

// Sends a whole file over a socket; gives the file's size on success, 0
// otherwise. Used by the connection's SendFile when set.
using TIdServeFile = int64_t (*)(TIdSocket socket, const std::string& fileName);
extern TIdServeFile ServeFileHook;
// Sets the process-wide hooks of the stack; called once at program start.
void InstallStackHooks();
