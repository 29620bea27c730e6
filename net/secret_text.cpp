/*
 * Overwrites secret strings with OPENSSL_cleanse, either at once or, through TSecretWiper, for
 * each registered string when the wiper is destroyed.
 */
#include "net/secret_text.h"

#include <openssl/crypto.h>

void WipeSecret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

TSecretWiper::~TSecretWiper() {
  for (std::string* secret : FSecrets) WipeSecret(*secret);
}

void TSecretWiper::Add(std::string& secret) {
  FSecrets.push_back(&secret);
}
