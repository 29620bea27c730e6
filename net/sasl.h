#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a mail session (POP3 or IMAP) logs in; the names are those of the POP3
// client, which had them first.
enum TIdPOP3AuthType {
  // USER/PASS, unless the connection is encrypted and the server offers SASL
  // PLAIN; never a token mechanism.
  atAuto,
  // USER and PASS.
  atUserPass,
  // AUTH PLAIN with the initial response (empty authorization identity).
  atPlain,
  // AUTH XOAUTH2, the response after the server's "+" (the token format of
  // Google and Microsoft).
  atXOAuth2,
  // AUTH OAUTHBEARER with the initial response.
  atOAuthBearer,
  // An OAuth 2 access token: OAUTHBEARER when the server offers it, else
  // XOAUTH2.
  atOAuth,
};

// The name given on the command line: "auto", "user", "plain", "xoauth2",
// "oauthbearer" or "oauth" (any case); nothing for another text.
std::optional<TIdPOP3AuthType> AuthTypeFromName(std::string_view name);
// The SASL mechanism name sent with AUTH ("PLAIN", "XOAUTH2", "OAUTHBEARER");
// "USER" for USER/PASS and auto.
std::string MechanismName(TIdPOP3AuthType authType);
// For atOAuth, the token mechanism of those the server offers (SASL names):
// OAUTHBEARER, the standard one, before XOAUTH2; any other type as it is.
TIdPOP3AuthType ChooseTokenMechanism(TIdPOP3AuthType authType, bool offersOAuthBearer);

// The longest line a login sends, its CR LF included: tokens are long, and
// servers limit their command lines.
inline constexpr size_t MaxAuthLineLength = 8192;
// The longest command line, its CR LF included (RFC 2449).
inline constexpr size_t MaxCommandLineLength = 255;

// Whether "AUTH MECHANISM RESPONSE" with its CR LF fits in a command line.
// An initial response that does not is sent after the server's "+" instead
// (RFC 5034, section 4).
bool InitialResponseFits(std::string_view mechanism, std::string_view initialResponse);

// Base64 (RFC 4648, with padding, no line breaks).
std::string Base64Encode(std::string_view bytes);
// Nothing for text that is not base64; surrounding blanks are ignored.
std::optional<std::string> Base64Decode(std::string_view text);

// The initial responses and responses, base64 encoded, as sent on the wire.
// PLAIN: NUL user NUL password.
std::string PlainResponse(const std::string& user, const std::string& password);
// XOAUTH2: "user=" user ^A "auth=Bearer " token ^A ^A.
std::string XOAuth2Response(const std::string& user, const std::string& token);
// OAUTHBEARER: "n,a=" user "," ^A "host=" host ^A "port=" port ^A
// "auth=Bearer " token ^A ^A; "," and "=" in the user name are escaped.
std::string OAuthBearerResponse(const std::string& user, const std::string& host, int32_t port,
                                const std::string& token);
// What a client answers to the challenge a server sends when it refuses a
// token: OAUTHBEARER the base64 of the byte 0x01, XOAUTH2 an empty line.
std::string TokenFailureAnswer(TIdPOP3AuthType authType);

// The "status" of a refused token's challenge (the text after "+ ": base64
// of a JSON object such as {"status":"401","schemes":"bearer"}), or the empty
// text when it has none or cannot be read.
std::string ChallengeStatus(std::string_view challenge);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, given as numbers.
bool IsLoopbackAddress(const std::string& address);
