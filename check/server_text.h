#pragma once

#include <cstdint>
#include <string>

// The server named by a server field.
struct TServerAddress {
  std::string Host;
  int32_t Port = 110;
  // TLS from the first byte (pop3s, imaps).
  bool ImplicitTLS = false;
  // An IMAP server (imap://, imaps://, or port 993).
  bool Imap = false;
};

// "pop3s://SERVER" is TLS from the first byte, port 995 unless given;
// "imaps://SERVER" is IMAP with TLS from the first byte, port 993 unless
// given, and "imap://SERVER" IMAP in plain TCP, port 143 unless given;
// "pop3://SERVER" and "SERVER" are plain TCP, port 110 unless given, except
// that a plain "SERVER" with the port 995 is TLS from the first byte, and
// one with the port 993 is IMAP with TLS from the first byte. The
// schemes are read without regard to case, and a "/" may end the text after
// them. SERVER is read as follows.
// An IPv6 address is the host as it stands ("2001:db8::1", "::1"); in
// brackets it may be followed by a port ("[2001:db8::1]:110", "[::1]").
// Otherwise only a text ending in ":" and 1 to 5 digits that give a port from
// 1 to 65535 is split into host and port; any other text is the host exactly
// as given, with the default port.
TServerAddress SplitServerText(const std::string& text);

// The scheme of a text that begins "SCHEME://" with a scheme other than
// pop3, pop3s, imap and imaps (any case); the empty text otherwise.
std::string UnknownScheme(const std::string& text);
