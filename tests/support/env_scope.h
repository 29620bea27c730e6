#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

// Sets an environment variable (or removes it, for a null value) for the life
// of the scope and restores its previous value (or its absence) after.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : FName(name) {
    if (const char* old = getenv(name)) FOld = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    if (FOld) {
      setenv(FName.c_str(), FOld->c_str(), 1);
    } else {
      unsetenv(FName.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string FName;
  std::optional<std::string> FOld;
};
