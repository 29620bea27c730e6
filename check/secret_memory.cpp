/*
 * Limits core dumps and clears secret strings in place. TSecretWiper keeps pointers to strings and
 * wipes each one when it goes out of scope, so those strings must outlive it.
 */
#include "check/secret_memory.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>

void KeepSecretsOutOfCoreDumps() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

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
