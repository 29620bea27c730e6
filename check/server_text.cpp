#include "check/server_text.h"

#include <arpa/inet.h>

#include <string_view>

#include "platform/locale/compare.h"

namespace {
constexpr size_t kMaxPortDigits = 5;
constexpr int32_t kMaxPort = 65535;
}  // namespace

namespace {

// The port of a ":PORT" ending: 1 to 5 digits giving 1 to 65535; 0 for any
// other text.
int32_t PortText(std::string_view text) {
  if (text.empty() || text.size() > kMaxPortDigits) return 0;
  int32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= kMaxPort ? port : 0;
}

bool IsIPv6Address(const std::string& text) {
  in6_addr address;
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

namespace {

// SERVER with `defaultPort` when no valid port is given.
TServerAddress SplitHostAndPort(const std::string& text, int32_t defaultPort) {
  TServerAddress address{text, defaultPort};
  // An IPv6 address is the host as a whole: its last group is no port.
  if (IsIPv6Address(text)) return address;
  if (text.size() > 2 && text[0] == '[') {
    const size_t close = text.find(']');
    // An opening bracket without its closing one leaves the text whole.
    if (close == std::string::npos) return address;
    const std::string inside = text.substr(1, close - 1);
    if (IsIPv6Address(inside)) {
      const std::string_view rest = std::string_view(text).substr(close + 1);
      if (rest.empty()) return {inside, defaultPort};
      if (rest[0] == ':' && PortText(rest.substr(1)) != 0) return {inside, PortText(rest.substr(1))};
      return address;
    }
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return address;
  const int32_t port = PortText(std::string_view(text).substr(colon + 1));
  if (port == 0) return address;
  address.Host = text.substr(0, colon);
  address.Port = port;
  return address;
}

// Takes a leading "scheme://" (any case) off `text`, and a "/" ending it.
bool TakeScheme(std::string& text, std::string_view scheme) {
  if (text.size() < scheme.size() || !SameText(std::string_view(text).substr(0, scheme.size()), scheme))
    return false;
  text.erase(0, scheme.size());
  if (!text.empty() && text.back() == '/') text.pop_back();
  return true;
}

constexpr int32_t kPop3Port = 110;
constexpr int32_t kPop3sPort = 995;
constexpr int32_t kImapPort = 143;
constexpr int32_t kImapsPort = 993;

}  // namespace

TServerAddress SplitServerText(const std::string& text) {
  std::string rest = text;
  if (TakeScheme(rest, "pop3s://")) {
    TServerAddress address = SplitHostAndPort(rest, kPop3sPort);
    address.ImplicitTLS = true;
    return address;
  }
  if (TakeScheme(rest, "pop3://")) return SplitHostAndPort(rest, kPop3Port);
  const bool implicitTLS = TakeScheme(rest, "imaps://");
  if (implicitTLS || TakeScheme(rest, "imap://")) {
    TServerAddress address = SplitHostAndPort(rest, implicitTLS ? kImapsPort : kImapPort);
    address.ImplicitTLS = implicitTLS;
    address.Imap = true;
    return address;
  }
  TServerAddress address = SplitHostAndPort(text, kPop3Port);
  address.ImplicitTLS = address.Port == kPop3sPort || address.Port == kImapsPort;
  address.Imap = address.Port == kImapsPort;
  return address;
}

std::string UnknownScheme(const std::string& text) {
  const size_t end = text.find("://");
  if (end == std::string::npos || end == 0) return {};
  const std::string_view scheme = std::string_view(text).substr(0, end);
  // RFC 3986: a letter, then letters, digits, "+", "-" and ".".
  const auto isSchemeCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return {};
  for (const char c : scheme)
    if (!isSchemeCharacter(c)) return {};
  for (const char* known : {"pop3", "pop3s", "imap", "imaps"})
    if (SameText(scheme, known)) return {};
  return std::string(scheme);
}
