#pragma once

#include <string>
#include <vector>

// Overwrites a secret's bytes (in a way the compiler cannot leave out) and
// empties it, once it is no longer needed.
void WipeSecret(std::string& secret);

// Wipes the strings it is given when it goes out of scope, also on a failure.
class TSecretWiper {
 public:
  TSecretWiper() = default;
  ~TSecretWiper();
  TSecretWiper(const TSecretWiper&) = delete;
  TSecretWiper& operator=(const TSecretWiper&) = delete;
  // `secret` must outlive this object.
  void Add(std::string& secret);

 private:
  std::vector<std::string*> FSecrets;
};
