#pragma once

#include <string>
#include <vector>

// Keeps the process's memory, which holds passwords and tokens, out of core
// files: no core dump, and no other process of the user may read it
// (PR_SET_DUMPABLE 0). Called before the first secret is read; it lasts for
// the rest of the process.
void KeepSecretsOutOfCoreDumps();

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
