#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "signin/authorization_server.h"
#include "signin/token_store.h"

// An account that signs in with OAuth 2: its settings and where its tokens
// are kept.
struct TOAuthAccount {
  std::string Name;
  // "google", "microsoft" or "discover".
  std::string Provider;
  std::string ClientId;
  std::string ClientSecret;
  std::string Tenant;
  // Speaks IMAP (the providers' scopes differ by protocol).
  bool Imap = false;
  // oauth-cafile and the settings' timeout.
  THttpLimits Limits;
  TTokenPlace Place;
};

// How a sign-in meets the person and the mail server.
struct TSignInHooks {
  // For "discover": the mail server's refusal of an empty token (the
  // challenge's base64 text).
  std::function<std::string()> MailServerChallenge;
  // Opens the authorization URL in a browser; by default $BROWSER, else
  // xdg-open.
  std::function<void(const std::string& url)> OpenBrowser;
  // How long the person has to finish in the browser or on the other device.
  std::chrono::seconds PersonTimeout{300};
};

// tallyfen --sign-in: signs the account in (authorization code with PKCE
// and a loopback redirect, or the device flow) and keeps the tokens; what the
// person must do goes to `out`, one line each. Raises EOAuthError (or
// Exception for the token store) when it fails.
void SignIn(const TOAuthAccount& account, bool device, std::ostream& out, const TSignInHooks& hooks);

// An access token valid for at least `margin` more, refreshed (and kept)
// when the kept one is not, or always with `refresh` (the server refused
// the kept one). Raises ESignInEnded when there are no tokens or the server
// refuses the refresh token; EOAuthError when the server cannot be asked.
std::string AccessTokenFor(const TOAuthAccount& account, std::chrono::seconds margin, bool refresh,
                           bool interactive);

// Whether a mail server's refusal (its message, with " (status S)") says
// the token was refused as expired or invalid, so that one refresh may help.
bool IsRefusedToken(const std::string& message);

// Opens `url` with $BROWSER (its first entry) or xdg-open, without waiting;
// the URL is the only argument.
void OpenInBrowser(const std::string& url);
