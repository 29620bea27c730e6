#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "check/secret_store.h"

// What signing in leaves for later checks. Besides the tokens it names the
// token endpoint and client they belong to, since a discovered server's
// endpoint and a dynamically registered client id are found only at sign-in.
struct TOAuthTokens {
  std::string RefreshToken;
  std::string AccessToken;
  // Seconds since the epoch; 0 when the server named no lifetime.
  int64_t ExpiresAt = 0;
  std::string TokenEndpoint;
  std::string ClientId;

  // Wipes the tokens.
  void Wipe();
};

// Which account's tokens, and where they are kept without a Secret Service.
struct TTokenPlace {
  TSecretKey Key;
  // $XDG_STATE_HOME/tallyfen/NAME.token.
  std::string FallbackFile;
};

// Keeps an account's tokens in the desktop keyring (the refresh token and the
// access token as two items), or, where there is no Secret Service, in a file
// of the user's state folder that only the user may read.
class TTokenStore {
 public:
  // `secrets` is the session's Secret Service, or null when there is none.
  TTokenStore(TTokenPlace place, std::unique_ptr<TSecretStore> secrets, bool interactive);

  // Opens the Secret Service, falling back to the file without one.
  static TTokenStore Open(TTokenPlace place, bool interactive);

  // Whether the tokens go to the fallback file.
  bool UsesFile() const { return !FSecrets; }
  // The kept tokens, or nothing before the first sign-in.
  std::optional<TOAuthTokens> Load();
  // Replaces what is kept.
  void Save(const TOAuthTokens& tokens);
  // Removes what is kept (a refused refresh token); false when nothing was.
  bool Forget();

 private:
  TTokenPlace FPlace;
  std::unique_ptr<TSecretStore> FSecrets;
  bool FInteractive;
};
