#include <cstdint>
#include <string>

#include "net/line_connection.h"
#include "net/socks_errors.h"
#include "net/stack.h"

namespace {

// Room after the 8-byte head of a SOCKS 4 or 4A request.
constexpr size_t kSocks4TailLimit = 256;
constexpr size_t kSocks4UserIdLimit = 255;
// SOCKS 5 carries each length in one byte.
constexpr size_t kSocks5FieldLimit = 255;

enum : uint8_t {
  kSocks4Version = 4,
  kSocks5Version = 5,
  kConnect = 1,
  kSocks4Granted = 90,
  kSocks4Rejected = 91,
  kSocks4NoIdent = 92,
  kSocks4IdentMismatch = 93,
  kNoAuthentication = 0,
  kUsernamePassword = 2,
  kNoAcceptableMethod = 255,
  kPasswordVersion = 1,
  kAddressIPv4 = 1,
  kAddressName = 3,
  kAddressIPv6 = 4,
};

void AppendPort(std::string& request, int32_t port) {
  uint16_t netPort = SharedStack->HostToNetShort(static_cast<uint16_t>(port));
  request.append(reinterpret_cast<const char*>(&netPort), 2);
}

// A length that the caller checked against kSocks5FieldLimit, then the bytes.
void AppendCounted(std::string& request, const std::string& text) {
  request += static_cast<char>(static_cast<uint8_t>(text.size()));
  request += text;
}

void CheckSocks5Length(const std::string& value, const char* what) {
  if (value.size() > kSocks5FieldLimit) {
    throw EIdSocksSettingTooLong(std::string(what) +
                                 " is longer than the 255 bytes a SOCKS 5 proxy accepts.");
  }
}

}  // namespace

void TIdTCPClient::NegotiateSocks() {
  const TSocksInfo& info = *FSocksInfo;
  auto sendBytes = [this](const std::string& bytes) {
    WriteRaw(bytes.data(), static_cast<int32_t>(bytes.size()));
  };

  const bool ipv6Target = SharedStack->IsIPv6Literal(Host);
  if (info.Version == svSocks4 || info.Version == svSocks4A) {
    // SOCKS 4 carries IPv4 addresses only, and SOCKS 4A would pass the
    // address text on as a name to look up.
    if (ipv6Target) throw EIdSocksError("A SOCKS 4 proxy cannot reach an IPv6 address; use SOCKS 5.");
    const bool byName = info.Version == svSocks4A;
    const std::string userId = info.UserID.substr(0, kSocks4UserIdLimit);
    if (byName && userId.size() + 1 + Host.size() + 1 > kSocks4TailLimit) {
      // The host name takes what the user id leaves; a user id that would not
      // fit even beside an empty host name is the one to blame.
      if (userId.size() + 2 > kSocks4TailLimit) {
        throw EIdSocksSettingTooLong(
            "SOCKS user id is too long for a SOCKS 4A request: it may hold at most 254 bytes.");
      }
      throw EIdSocksSettingTooLong(
          "Host name is too long for a SOCKS 4A request: with the user id it may hold at most 254 bytes.");
    }
    std::string request{static_cast<char>(kSocks4Version), static_cast<char>(kConnect)};
    AppendPort(request, Port);
    TIdIPv4Address address =
        byName ? TIdIPv4Address{0, 0, 0, 1} : SharedStack->TextToAddress(SharedStack->ResolveHostName(Host));
    request.append(reinterpret_cast<const char*>(address.data()), address.size());
    request += userId;
    request += '\0';
    if (byName) {
      request += Host;
      request += '\0';
    }
    sendBytes(request);

    uint8_t reply[8];
    ReadExactly(reply, sizeof reply);
    switch (reply[1]) {
      case kSocks4Granted:
        return;
      case kSocks4Rejected:
        throw EIdSocksRequestFailed();
      case kSocks4NoIdent:
        throw EIdSocksRequestServerFailed();
      case kSocks4IdentMismatch:
        throw EIdSocksRequestIdentFailed();
      default:
        throw EIdSocksUnknownError();
    }
  }

  const bool withPassword = info.Authentication != saNoAuthentication;
  if (!ipv6Target) CheckSocks5Length(Host, "Host name");
  if (withPassword) {
    CheckSocks5Length(info.UserID, "SOCKS user name");
    CheckSocks5Length(info.Password, "SOCKS password");
  }
  // Every failed read of the exchange reads as a proxy that did not answer.
  auto receive = [this](uint8_t* buffer, int32_t count) {
    try {
      ReadExactly(buffer, count);
    } catch (const Exception&) {
      throw EIdSocksServerRespondError();
    }
  };

  const uint8_t method = withPassword ? kUsernamePassword : kNoAuthentication;
  sendBytes({static_cast<char>(kSocks5Version), 1, static_cast<char>(method)});
  uint8_t choice[2];
  receive(choice, sizeof choice);
  if (choice[1] != method || choice[1] == kNoAcceptableMethod) throw EIdSocksAuthMethodError();

  if (withPassword) {
    std::string login{static_cast<char>(kPasswordVersion)};
    AppendCounted(login, info.UserID);
    AppendCounted(login, info.Password);
    sendBytes(login);
    uint8_t verdict[2];
    receive(verdict, sizeof verdict);
    if (verdict[1] != 0) throw EIdSocksAuthError();
  }

  std::string request{static_cast<char>(kSocks5Version), static_cast<char>(kConnect), 0,
                      static_cast<char>(ipv6Target ? kAddressIPv6 : kAddressName)};
  if (ipv6Target) {
    uint8_t address[16];
    SharedStack->TextToAddress6(Host, address);
    request.append(reinterpret_cast<const char*>(address), sizeof address);
  } else {
    AppendCounted(request, Host);
  }
  AppendPort(request, Port);
  sendBytes(request);

  uint8_t reply[5];
  receive(reply, sizeof reply);
  switch (reply[1]) {
    case 0:
      break;
    case 1:
      throw EIdSocksServerGeneralError();
    case 2:
      throw EIdSocksServerPermissionError();
    case 3:
      throw EIdSocksServerNetUnreachableError();
    case 4:
      throw EIdSocksServerHostUnreachableError();
    case 5:
      throw EIdSocksServerConnectionRefusedError();
    case 6:
      throw EIdSocksServerTTLExpiredError();
    case 7:
      throw EIdSocksServerCommandError();
    case 8:
      throw EIdSocksServerAddressError();
    default:
      throw EIdSocksUnknownError();
  }
  // The bound address and port that close the reply are not used; their
  // length follows from the address type. An unknown type leaves no way to
  // find the end of the reply, so the server's data could not be told apart.
  int32_t rest;
  switch (reply[3]) {
    case kAddressIPv4:
      rest = 3 + 2;
      break;
    case kAddressName:
      rest = reply[4] + 2;
      break;
    case kAddressIPv6:
      rest = 15 + 2;
      break;
    default:
      throw EIdSocksUnknownError();
  }
  uint8_t bound[257 + 2];
  receive(bound, rest);
}
