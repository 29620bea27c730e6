/*
 * Builds the description of an OAuth 2 authorization server and talks to it: from a preset for
 * Google or Microsoft, or from metadata found through the "openid-configuration" URL of a mail
 * server's SASL refusal. RegisterClient fills ClientId and ClientSecret in that description, and
 * RequestToken adds them to every form it posts to the token endpoint. The anonymous helpers parse
 * JSON without exceptions and check each member's type, so every malformed answer becomes an
 * EOAuthError. Any text from the server is cut to one line of at most 200 characters before it is
 * shown.
 */
#include "signin/authorization_server.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "check/safe_text.h"
#include "check/secret_memory.h"
#include "net/sasl.h"
#include "platform/rtl/text.h"

namespace {

// What an error text from outside may show at most.
constexpr size_t kShownText = 200;

std::string Shown(const std::string& text) {
  std::string line = OneLineText(text);
  // E.g. a 250-character description is shown as its first 200 characters followed by "...".
  if (line.size() > kShownText) line = line.substr(0, kShownText) + "...";
  return line;
}

nlohmann::json ParseObject(const std::string& body, const std::string& what) {
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so
  // bad syntax and a wrong top-level type both get this one message.
  nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object()) throw EOAuthError("The " + what + " is not a JSON object.");
  return document;
}

// A member that must be text when present; empty when absent.
std::string TextMember(const nlohmann::json& document, const char* name, const std::string& what) {
  const auto found = document.find(name);
  // JSON null counts as absent, so it yields the empty text instead of a type error.
  if (found == document.end() || found->is_null()) return {};
  if (!found->is_string()) throw EOAuthError("The " + what + "'s \"" + name + "\" is not text.");
  return found->get<std::string>();
}

std::string EndpointMember(const nlohmann::json& document, const char* name, const std::string& what,
                           bool required) {
  const std::string url = TextMember(document, name, what);
  if (url.empty() && required) throw EOAuthError("The " + what + " names no " + name + ".");
  // An endpoint that IsAllowedOAuthUrl rejects is refused outright, its URL shortened by Shown in
  // the message.
  if (!url.empty() && !IsAllowedOAuthUrl(url))
    throw EOAuthError("The " + what + "'s " + name + " " + Shown(url) +
                      " is not https:// (nor http:// to this machine).");
  return url;
}

// "error: description", from an error response's body, as one plain line.
std::string ErrorLine(const nlohmann::json& document, const std::string& error) {
  std::string line = Shown(error);
  const auto description = document.find("error_description");
  if (description != document.end() && description->is_string())
    line += ": " + Shown(description->get<std::string>());
  return line;
}

}  // namespace

TAuthorizationServer PresetServer(const std::string& provider, const std::string& tenant, bool imap) {
  TAuthorizationServer server;
  if (provider == "google") {
    server.AuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
    server.TokenEndpoint = "https://oauth2.googleapis.com/token";
    server.Scopes = {"https://mail.google.com/"};
    // No DeviceEndpoint is set for Google, and this text explains why --device is refused.
    server.DeviceRefusal =
        "Google does not allow mail access through the device flow; run tallyfen --sign-in without --device "
        "on "
        "a machine with a browser";
    return server;
  }
  if (provider == "microsoft") {
    // The tenant is form-encoded into the path; an empty one gives ".../common/oauth2/v2.0/".
    const std::string base = "https://login.microsoftonline.com/" +
                             FormEncode(tenant.empty() ? "common" : tenant) + "/oauth2/v2.0/";
    server.AuthorizationEndpoint = base + "authorize";
    server.TokenEndpoint = base + "token";
    server.DeviceEndpoint = base + "devicecode";
    // The scope follows the mailbox protocol, and offline_access is added so the answer can carry
    // a refresh token.
    server.Scopes = {imap ? "https://outlook.office.com/IMAP.AccessAsUser.All"
                          : "https://outlook.office.com/POP.AccessAsUser.All",
                     "offline_access"};
    return server;
  }
  throw EOAuthError("oauth-provider must be google, microsoft or discover");
}

std::string OpenIdConfigurationUrl(const std::string& challenge) {
  // Any failure along the way, whether bad base64, bad JSON or a missing or non-text member, gives
  // the empty text rather than an exception.
  const std::optional<std::string> text = Base64Decode(challenge);
  if (!text) return {};
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) return {};
  const auto url = document.find("openid-configuration");
  return url != document.end() && url->is_string() ? url->get<std::string>() : std::string();
}

TAuthorizationServer DiscoverServer(const std::string& url, const THttpLimits& limits) {
  const std::string what = "authorization server's metadata";
  const THttpResponse response = HttpRequest(url, false, "", "", limits);
  if (response.Status != 200)
    throw EOAuthError("The authorization server's metadata at " + Shown(url) + " gave HTTP " +
                      std::to_string(response.Status) + ".");
  const nlohmann::json document = ParseObject(response.Body, what);
  TAuthorizationServer server;
  // Kept so that RegisterClient and RequestToken reach this server with the same limits.
  server.Limits = limits;
  server.AuthorizationEndpoint = EndpointMember(document, "authorization_endpoint", what, true);
  server.TokenEndpoint = EndpointMember(document, "token_endpoint", what, true);
  server.DeviceEndpoint = EndpointMember(document, "device_authorization_endpoint", what, false);
  server.RegistrationEndpoint = EndpointMember(document, "registration_endpoint", what, false);
  const auto methods = document.find("code_challenge_methods_supported");
  // A server that lists no methods is accepted; one whose list lacks "S256" is refused.
  if (methods != document.end() &&
      (!methods->is_array() || std::find(methods->begin(), methods->end(), "S256") == methods->end()))
    throw EOAuthError("The authorization server does not offer PKCE with S256, which tallyfen needs.");
  const auto scopes = document.find("scopes_supported");
  // Every scope offered is copied, in the server's order.
  if (scopes != document.end()) {
    if (!scopes->is_array()) throw EOAuthError("The " + what + "'s \"scopes_supported\" is not a list.");
    for (const nlohmann::json& scope : *scopes) {
      if (!scope.is_string()) throw EOAuthError("The " + what + "'s \"scopes_supported\" holds a non-text.");
      server.Scopes.push_back(scope.get<std::string>());
    }
  }
  return server;
}

void RegisterClient(TAuthorizationServer& server, const std::string& redirectUri, bool device) {
  nlohmann::json request = {
      {"client_name", "tallyfen"},
      {"token_endpoint_auth_method", "none"},
      {"application_type", "native"},
  };
  // The device flow asks for no redirect and no response types; the code flow registers the one
  // redirect URI.
  if (device) {
    request["grant_types"] = {"urn:ietf:params:oauth:grant-type:device_code", "refresh_token"};
    request["response_types"] = nlohmann::json::array();
  } else {
    request["redirect_uris"] = {redirectUri};
    request["grant_types"] = {"authorization_code", "refresh_token"};
    request["response_types"] = {"code"};
  }
  const THttpResponse response =
      HttpRequest(server.RegistrationEndpoint, true, request.dump(), "application/json", server.Limits);
  const std::string what = "client registration's answer";
  // The body is parsed before the status is checked so that an error member can be quoted; a
  // non-JSON error body therefore reports "not a JSON object" instead of the HTTP status.
  const nlohmann::json document = ParseObject(response.Body, what);
  if (response.Status != 201 && response.Status != 200) {
    const std::string error = TextMember(document, "error", what);
    throw EOAuthError("The authorization server refused to register tallyfen as a client (HTTP " +
                      std::to_string(response.Status) +
                      (error.empty() ? "" : ", " + ErrorLine(document, error)) + ").");
  }
  server.ClientId = TextMember(document, "client_id", what);
  if (server.ClientId.empty()) throw EOAuthError("The " + what + " names no client_id.");
  // The secret is optional; left empty, RequestToken sends no client_secret.
  server.ClientSecret = TextMember(document, "client_secret", what);
}

TTokenResponse RequestToken(const TAuthorizationServer& server, const std::string& form,
                            std::string* pendingError) {
  // The form is taken as already encoded; only the client's id and secret are encoded here.
  std::string body = form + "&client_id=" + FormEncode(server.ClientId);
  if (!server.ClientSecret.empty()) body += "&client_secret=" + FormEncode(server.ClientSecret);
  // The body carries the client secret and the grant, and the answer carries the tokens, so each
  // is given to a TSecretWiper for the length of this call.
  TSecretWiper wiper;
  wiper.Add(body);
  THttpResponse response =
      HttpRequest(server.TokenEndpoint, true, body, "application/x-www-form-urlencoded", server.Limits);
  TSecretWiper responseWiper;
  responseWiper.Add(response.Body);
  const std::string what = "token endpoint's answer";
  const nlohmann::json document = nlohmann::json::parse(response.Body, nullptr, false);
  if (!document.is_object())
    throw EOAuthError("The token endpoint's answer (HTTP " + std::to_string(response.Status) +
                      ") is not a JSON object.");
  const std::string error = TextMember(document, "error", what);
  // An error member fails the request even with HTTP 200.
  if (!error.empty() || response.Status != 200) {
    if (pendingError && (error == "authorization_pending" || error == "slow_down")) {
      *pendingError = error;
      // The empty token is returned with the code in *pendingError, so the caller can tell waiting
      // apart from success.
      return {};
    }
    if (error == "invalid_grant") throw ESignInEnded(ErrorLine(document, error));
    throw EOAuthError("The authorization server refused the token request (HTTP " +
                      std::to_string(response.Status) +
                      (error.empty() ? "" : ": " + ErrorLine(document, error)) + ").");
  }
  TTokenResponse token;
  token.AccessToken = TextMember(document, "access_token", what);
  token.RefreshToken = TextMember(document, "refresh_token", what);
  if (token.AccessToken.empty()) throw EOAuthError("The " + what + " holds no access_token.");
  const std::string type = TextMember(document, "token_type", what);
  // token_type is compared without case and may be absent; only a type other than bearer is
  // refused.
  if (!type.empty() && LowerCase(type) != "bearer")
    throw EOAuthError("The " + what + " gives a token of type " + Shown(type) + ", not Bearer.");
  const auto expires = document.find("expires_in");
  if (expires != document.end()) {
    // A negative or non-integer value is refused; an absent one leaves ExpiresIn at 0.
    if (!expires->is_number_integer() || expires->get<int64_t>() < 0)
      throw EOAuthError("The " + what + "'s \"expires_in\" is not a whole number of seconds.");
    token.ExpiresIn = expires->get<int64_t>();
  }
  return token;
}
