#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signin/http_client.h"

// A refresh token the server no longer takes (invalid_grant): the sign-in
// has ended, and only a new --sign-in helps.
TALLYFEN_EXCEPTION(ESignInEnded, EOAuthError);
// The account has no tokens yet (or none that can be refreshed).
TALLYFEN_EXCEPTION(ENotSignedIn, EOAuthError);

// Where an account's authorization server takes its requests, and what it is
// asked for.
struct TAuthorizationServer {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  // Empty where the server has no device flow.
  std::string DeviceEndpoint;
  // Empty where clients cannot register themselves (RFC 7591).
  std::string RegistrationEndpoint;
  std::vector<std::string> Scopes;
  // Why --device cannot be used, where the provider does not allow it for
  // mail.
  std::string DeviceRefusal;
  // The client: the user's own for Google and Microsoft, or one registered
  // at sign-in.
  std::string ClientId;
  std::string ClientSecret;
  THttpLimits Limits;
};

// The presets: "google" and "microsoft" (`tenant`: "common" when empty),
// for the mailbox's protocol. Raises EOAuthError for another provider.
TAuthorizationServer PresetServer(const std::string& provider, const std::string& tenant, bool imap);

// The "openid-configuration" URL in a mail server's refusal of a token (RFC
// 7628 section 3.2.2: base64 of a JSON object), or the empty text.
std::string OpenIdConfigurationUrl(const std::string& challenge);

// Reads the authorization server's metadata (RFC 8414, or OpenID Connect
// discovery) at `url`: its endpoints, and the scopes from scopes_supported
// (offline_access where offered).
TAuthorizationServer DiscoverServer(const std::string& url, const THttpLimits& limits);

// Registers a public client (RFC 7591) at the server's registration endpoint
// and keeps its client id: for the authorization code with `redirectUri`, or
// for the device flow.
void RegisterClient(TAuthorizationServer& server, const std::string& redirectUri, bool device);

// What a token endpoint gave.
struct TTokenResponse {
  std::string AccessToken;
  // Empty when the server keeps the refresh token as it was.
  std::string RefreshToken;
  // 0 when not given.
  int64_t ExpiresIn = 0;
};

// POSTs `form` (with the client's id and secret added) to the token
// endpoint. An error response raises: invalid_grant ESignInEnded; any other
// EOAuthError with the server's error and description as one plain line.
// With `pendingError`, the error codes of a device flow still waiting
// (authorization_pending, slow_down) are put there instead of raised.
TTokenResponse RequestToken(const TAuthorizationServer& server, const std::string& form,
                            std::string* pendingError = nullptr);
