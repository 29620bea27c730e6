#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/persistent.h"

enum TSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks4A, svSocks5 };

enum TSocksAuthentication : uint8_t { saNoAuthentication, saUsernamePassword };

// The proxy settings of a client. A proxy is configured exactly when Version
// names one of the three protocol versions.
class TSocksInfo : public TPersistent {
 public:
  std::string ClassName() const override { return "TSocksInfo"; }

  // Copies all six settings from another TSocksInfo; any other source fails
  // with the platform's assignment error.
  void Assign(const TPersistent* source) override;

  bool ProxyConfigured() const { return Version == svSocks4 || Version == svSocks4A || Version == svSocks5; }

  TSocksAuthentication Authentication = saNoAuthentication;
  std::string Host;
  std::string Password;
  int32_t Port = 0;
  std::string UserID;
  TSocksVersion Version = svNoSocks;
};
