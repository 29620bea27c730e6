#include "check/secret_store.h"

std::unique_ptr<TSecretStore> OpenSecretStore() {
  throw ENoSecretService(
      "There is no Secret Service (desktop keyring) in this session; use --password-command to give the "
      "password.");
}
