#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/exceptions.h"
#include "platform/rtl/exception.h"

// There is no Secret Service to keep secrets in (no session bus, or nothing
// owns org.freedesktop.secrets there), or it cannot be reached: the message
// says so and points to --password-command.
TALLYFEN_EXCEPTION(ENoSecretService, Exception);
// The keyring is locked and nobody is there to unlock it (or the person
// declined): the message says what to do.
TALLYFEN_EXCEPTION(ESecretStoreLocked, Exception);

// What a kept secret is for. Items carry these as attributes, so a lookup
// finds exactly one account's secret of one kind.
struct TSecretKey {
  // "password", "oauth-refresh-token" or "oauth-access-token".
  std::string Kind;
  // The server field as given (HOST, HOST:PORT or with a scheme), the user
  // name, and the account's name ("" without an account).
  std::string Server;
  std::string User;
  std::string Account;
};

// The desktop's keyring (the freedesktop Secret Service: GNOME Keyring,
// KWallet, KeePassXC). Secrets are bytes of any kind; the caller wipes what it
// gets back when done (WipeSecret).
class TSecretStore {
 public:
  virtual ~TSecretStore() = default;
  // The secret kept under `key`, or nothing. Unlocks the keyring through the
  // service's own prompt when `interactive` (a person is there), and
  // otherwise raises ESecretStoreLocked on a locked keyring.
  virtual std::optional<std::string> Lookup(const TSecretKey& key, bool interactive) = 0;
  // Keeps `secret` under `key`, replacing what was kept there; `label` is
  // what the keyring's own window shows.
  virtual void Store(const TSecretKey& key, const std::string& label, const std::string& secret,
                     bool interactive) = 0;
  // Removes what is kept under `key`; false when there was nothing.
  virtual bool Forget(const TSecretKey& key, bool interactive) = 0;
  // Whether a secret is kept under `key`, without reading it or unlocking
  // anything (for --print-config).
  virtual bool Has(const TSecretKey& key);
};

// The Secret Service of this session, through the keyring module, which is
// loaded on the first call. Raises ENoSecretService when the module cannot be
// loaded; each call raises it when there is no service.
std::unique_ptr<TSecretStore> OpenSecretStore();

// The line for a session without a Secret Service; `why` is what the bus
// said, or empty.
std::string NoServiceText(const std::string& why);
