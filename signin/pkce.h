#pragma once

#include <string>

// Proof Key for Code Exchange (RFC 7636, S256): the verifier the client
// keeps and the challenge it sends with the authorization request.
struct TPkce {
  std::string Verifier;
  std::string Challenge;
};

// A fresh verifier (32 random bytes, 43 characters) and its challenge.
TPkce MakePkce();
// The S256 challenge of `verifier`: BASE64URL(SHA-256(verifier)).
std::string PkceChallenge(const std::string& verifier);
// `bytes` random bytes from the system's generator, base64url without
// padding: a state value, a verifier.
std::string RandomToken(size_t bytes);
// Base64url without padding (RFC 4648 section 5).
std::string Base64Url(const std::string& bytes);
