#include "pop3/capabilities.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Any reply reads without raising, and what was read holds together: every
// capability has a name without blanks and is found by it, and the SASL
// mechanisms are the arguments of the SASL line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TPOP3Capabilities capabilities = TPOP3Capabilities::ParseText(text);
  auto blankFree = [](const std::string& word) {
    if (word.empty()) return false;
    for (char c : word)
      if (static_cast<unsigned char>(c) <= ' ') return false;
    return true;
  };
  for (const TPOP3Capabilities::TEntry& entry : capabilities.Entries()) {
    if (!blankFree(entry.Name) || !capabilities.Has(entry.Name)) __builtin_trap();
    for (const std::string& argument : entry.Arguments)
      if (!blankFree(argument)) __builtin_trap();
  }
  const auto mechanisms = capabilities.SaslMechanisms();
  if (mechanisms.size() != capabilities.Arguments("SASL").size()) __builtin_trap();
  for (const std::string& mechanism : mechanisms)
    if (!capabilities.HasSaslMechanism(mechanism)) __builtin_trap();
  if (capabilities.Empty() != capabilities.Entries().empty()) __builtin_trap();
  (void)capabilities.HasSTLS();
  (void)capabilities.HasPipelining();
  return 0;
}
