/*
 * Runs an OAuth sign-in and later hands out access tokens. SignIn finds the authorization server,
 * either preset or found through the mail server's challenge, and makes sure a client id exists.
 * It then gets tokens by the browser flow or by polling the device flow, and saves them in the
 * token store. AccessTokenFor loads the saved tokens and returns the access token while it is
 * still valid past the margin. Otherwise it trades the refresh token at the saved token endpoint
 * and saves the result. Local guards wipe the token structs on every way out.
 */
#include "signin/sign_in.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "check/safe_text.h"
#include "check/secret_memory.h"
#include "signin/loopback_redirect.h"
#include "signin/pkce.h"

extern char** environ;

namespace {

// Unix time in seconds, the unit of ExpiresAt.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string joined;
  for (const std::string& scope : scopes) joined += (joined.empty() ? "" : " ") + scope;
  return joined;
}

// The account's authorization server as its settings name it; for
// "discover", as the mail server points to it.
TAuthorizationServer ServerOf(const TOAuthAccount& account, const TSignInHooks& hooks) {
  TAuthorizationServer server;
  if (account.Provider == "discover") {
    const std::string url = OpenIdConfigurationUrl(hooks.MailServerChallenge());
    if (url.empty())
      throw EOAuthError(
          "The mail server names no OAuth configuration (openid-configuration) when it refuses a token; set "
          "oauth-provider to google or microsoft, or ask its administrator where it signs in.");
    server = DiscoverServer(url, account.Limits);
  } else {
    server = PresetServer(account.Provider, account.Tenant, account.Imap);
  }
  // The account's limits replace the server's. A configured client id replaces one the server
  // brings, together with the account's secret, even when that secret is empty.
  server.Limits = account.Limits;
  if (!account.ClientId.empty()) {
    server.ClientId = account.ClientId;
    server.ClientSecret = account.ClientSecret;
  }
  return server;
}

// Sees to it that the server knows the client: the user's own, or one
// registered now where the server allows it.
void NeedClient(TAuthorizationServer& server, const std::string& redirectUri, bool device) {
  // A client id already present wins. Otherwise dynamic registration fills it in; the device flow
  // passes an empty redirect URI.
  if (!server.ClientId.empty()) return;
  if (server.RegistrationEndpoint.empty())
    throw EOAuthError(
        "The account has no client-id, and its authorization server does not let clients register "
        "themselves; register tallyfen there and set client-id in the account.");
  RegisterClient(server, redirectUri, device);
}

TTokenResponse SignInWithBrowser(TAuthorizationServer& server, const std::string& provider, std::ostream& out,
                                 const TSignInHooks& hooks) {
  // The listener opens first because its port is part of the redirect URI that registration and
  // the authorization URL carry.
  TLoopbackRedirect redirect;
  const std::string redirectUri = redirect.RedirectUri();
  NeedClient(server, redirectUri, false);
  const TPkce pkce = MakePkce();
  const std::string state = RandomToken(16);
  // An endpoint that already has a query takes the parameters after '&'.
  const std::string separator = server.AuthorizationEndpoint.find('?') == std::string::npos ? "?" : "&";
  // state and the challenge go in without FormEncode because base64url text uses only characters
  // that need no escaping.
  std::string url = server.AuthorizationEndpoint + separator +
                    "response_type=code&client_id=" + FormEncode(server.ClientId) +
                    "&redirect_uri=" + FormEncode(redirectUri) +
                    "&scope=" + FormEncode(JoinScopes(server.Scopes)) + "&state=" + state +
                    "&code_challenge=" + pkce.Challenge + "&code_challenge_method=S256";
  // Google gives a refresh token only when asked for offline access.
  if (provider == "google") url += "&access_type=offline&prompt=consent";
  // Several servers (OpenID Connect ones) issue a refresh token only on consent.
  else if (provider == "discover")
    url += "&prompt=consent";
  // The URL is printed before the browser starts, so the person can open it by hand if none
  // appears.
  out << "Open this address to sign in: " << OneLineText(url) << std::endl;
  (hooks.OpenBrowser ? hooks.OpenBrowser : OpenInBrowser)(url);
  std::string code = redirect.AwaitCode(state, hooks.PersonTimeout);
  // The code is wiped when this returns, after RequestToken has used it.
  TSecretWiper wiper;
  wiper.Add(code);
  return RequestToken(server, "grant_type=authorization_code&code=" + FormEncode(code) + "&redirect_uri=" +
                                  FormEncode(redirectUri) + "&code_verifier=" + pkce.Verifier);
}

TTokenResponse SignInOnDevice(TAuthorizationServer& server, std::ostream& out, const TSignInHooks& hooks) {
  if (!server.DeviceRefusal.empty()) throw EOAuthError(server.DeviceRefusal + ".");
  if (server.DeviceEndpoint.empty())
    throw EOAuthError(
        "The authorization server offers no device flow; run tallyfen --sign-in without --device.");
  NeedClient(server, "", true);
  std::string form =
      "client_id=" + FormEncode(server.ClientId) + "&scope=" + FormEncode(JoinScopes(server.Scopes));
  if (!server.ClientSecret.empty()) form += "&client_secret=" + FormEncode(server.ClientSecret);
  const THttpResponse response =
      HttpRequest(server.DeviceEndpoint, true, form, "application/x-www-form-urlencoded", server.Limits);
  // Parsing with exceptions off gives a discarded value on bad JSON instead of throwing, and
  // is_object then rejects it. text gives "" for a field that is missing or not a string.
  const nlohmann::json document = nlohmann::json::parse(response.Body, nullptr, false);
  const auto text = [&document](const char* name) {
    const auto found = document.find(name);
    return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (!document.is_object() || response.Status != 200 || text("device_code").empty() ||
      text("user_code").empty())
    throw EOAuthError("The device authorization endpoint gave no device and user code (HTTP " +
                      std::to_string(response.Status) + ").");
  std::string uri = text("verification_uri");
  if (uri.empty()) uri = text("verification_url");
  if (uri.empty()) throw EOAuthError("The device authorization endpoint names no verification_uri.");
  // The interval defaults to 5 seconds and a given one is clamped to 1..60, so 0 becomes 1 and 600
  // becomes 60.
  int64_t interval = 5;
  if (const auto found = document.find("interval"); found != document.end() && found->is_number_integer())
    interval = std::clamp<int64_t>(found->get<int64_t>(), 1, 60);
  // Polling ends at the earlier of the person timeout and expires_in (at least 1). With the
  // default 300 and expires_in 900, it stops after 300 seconds.
  std::chrono::seconds lifetime = hooks.PersonTimeout;
  if (const auto found = document.find("expires_in"); found != document.end() && found->is_number_integer())
    lifetime = std::min(lifetime, std::chrono::seconds(std::max<int64_t>(found->get<int64_t>(), 1)));
  std::string deviceCode = text("device_code");
  TSecretWiper wiper;
  wiper.Add(deviceCode);
  out << "To sign in, open " << OneLineText(uri).substr(0, 300) << " and enter the code "
      << OneLineText(text("user_code")).substr(0, 40) << std::endl;
  const auto end = std::chrono::steady_clock::now() + lifetime;
  for (;;) {
    // The sleep comes before every poll, the first included. The deadline is checked after the
    // sleep, so no request goes out past it.
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    if (std::chrono::steady_clock::now() > end)
      throw EOAuthError("The code was not entered in time; run tallyfen --sign-in --device again.");
    std::string pending;
    TTokenResponse token =
        RequestToken(server,
                     "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=" +
                         FormEncode(deviceCode),
                     &pending);
    // An empty pending means tokens came back. Any other value keeps polling.
    if (pending.empty()) return token;
    // RFC 8628 section 3.5: every slow_down adds 5 seconds for good.
    if (pending == "slow_down") interval += 5;
  }
}

}  // namespace

void SignIn(const TOAuthAccount& account, bool device, std::ostream& out, const TSignInHooks& hooks) {
  TAuthorizationServer server = ServerOf(account, hooks);
  TTokenResponse token =
      device ? SignInOnDevice(server, out, hooks) : SignInWithBrowser(server, account.Provider, out, hooks);
  TOAuthTokens tokens;
  tokens.AccessToken = std::move(token.AccessToken);
  tokens.RefreshToken = std::move(token.RefreshToken);
  // ExpiresAt 0 means no lifetime was given. AccessTokenFor then keeps using the access token
  // until a refresh is asked for.
  tokens.ExpiresAt = token.ExpiresIn > 0 ? Now() + token.ExpiresIn : 0;
  tokens.TokenEndpoint = server.TokenEndpoint;
  tokens.ClientId = server.ClientId;
  // Wipes tokens on every exit, also when the missing refresh token throws or saving fails.
  struct TWipe {
    TOAuthTokens& Tokens;
    ~TWipe() { Tokens.Wipe(); }
  } wipe{tokens};
  if (tokens.RefreshToken.empty())
    throw EOAuthError(
        "The authorization server gave no refresh token, so every check would need a new sign-in; allow "
        "offline access for tallyfen there.");
  TTokenStore store = TTokenStore::Open(account.Place, true);
  if (store.UsesFile())
    out << "tallyfen: no Secret Service (desktop keyring) in this session: the tokens are kept in "
        << account.Place.FallbackFile << ", readable by you alone" << std::endl;
  store.Save(tokens);
  out << "Signed in: " << account.Name << " checks with OAuth from now on." << std::endl;
}

std::string AccessTokenFor(const TOAuthAccount& account, std::chrono::seconds margin, bool refresh,
                           bool interactive) {
  TTokenStore store = TTokenStore::Open(account.Place, interactive);
  std::optional<TOAuthTokens> kept = store.Load();
  if (!kept || kept->RefreshToken.empty()) throw ENotSignedIn("not signed in");
  TOAuthTokens& tokens = *kept;
  struct TWipe {
    TOAuthTokens& Tokens;
    ~TWipe() { Tokens.Wipe(); }
  } wipe{tokens};
  const int64_t now = Now();
  // With margin 60 and ExpiresAt now+30, the kept token counts as stale and is refreshed.
  // ExpiresAt 0 never goes stale here.
  if (!refresh && !tokens.AccessToken.empty() &&
      (tokens.ExpiresAt == 0 || tokens.ExpiresAt > now + margin.count()))
    return tokens.AccessToken;
  TAuthorizationServer server;
  // Tokens saved without an endpoint fall back to the preset provider's. For discover nothing
  // fills it, so the empty endpoint fails the check below as not signed in.
  if (tokens.TokenEndpoint.empty() && account.Provider != "discover")
    tokens.TokenEndpoint = PresetServer(account.Provider, account.Tenant, account.Imap).TokenEndpoint;
  if (!IsAllowedOAuthUrl(tokens.TokenEndpoint)) throw ENotSignedIn("no token endpoint");
  server.TokenEndpoint = tokens.TokenEndpoint;
  // The client id the tokens were issued to is preferred. The account's secret is sent only when
  // the ids match.
  server.ClientId = tokens.ClientId.empty() ? account.ClientId : tokens.ClientId;
  if (server.ClientId == account.ClientId) server.ClientSecret = account.ClientSecret;
  server.Limits = account.Limits;
  TTokenResponse token =
      RequestToken(server, "grant_type=refresh_token&refresh_token=" + FormEncode(tokens.RefreshToken));
  WipeSecret(tokens.AccessToken);
  tokens.AccessToken = std::move(token.AccessToken);
  // When the server sends no new refresh token, the old one is kept.
  if (!token.RefreshToken.empty()) {
    WipeSecret(tokens.RefreshToken);
    tokens.RefreshToken = std::move(token.RefreshToken);
  }
  tokens.ExpiresAt = token.ExpiresIn > 0 ? Now() + token.ExpiresIn : 0;
  store.Save(tokens);
  return tokens.AccessToken;
}

// Plain substring tests on the mail server's message.
bool IsRefusedToken(const std::string& message) {
  return message.find("(status 401)") != std::string::npos ||
         message.find("(status invalid_token)") != std::string::npos ||
         message.find("AccessTokenExpired") != std::string::npos;
}

void OpenInBrowser(const std::string& url) {
  std::string program = "xdg-open";
  // $BROWSER may list several programs separated by ':'; only the first is run. No shell is
  // involved, and the URL is its single argument.
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && browser[0] != '\0') {
    program = browser;
    program = program.substr(0, program.find(':'));
  }
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's own chatter would mix with the sign-in's lines.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Not waited for: a browser may run long after the sign-in; a reaper
  // thread collects it so that no zombie stays.
  if (failed == 0) std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}
