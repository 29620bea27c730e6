/*
 * Makes PKCE values and random tokens. The bytes come from OpenSSL's RAND_bytes and the challenge
 * from SHA-256. Both pass through Base64Url, which drops '=' padding and swaps '+' and '/' for '-'
 * and '_'.
 */
#include "signin/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "net/sasl.h"
#include "signin/http_client.h"

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string RandomToken(size_t bytes) {
  std::string random(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(bytes)) != 1)
    throw EOAuthError("The system's random generator failed.");
  return Base64Url(random);
}

std::string PkceChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

TPkce MakePkce() {
  TPkce pkce;
  // 32 bytes give 43 base64url characters, the shortest verifier RFC 7636 allows.
  pkce.Verifier = RandomToken(32);
  pkce.Challenge = PkceChallenge(pkce.Verifier);
  return pkce;
}
