#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

// The IPv4 loopback address 127.0.0.1 with `port` (0: any free port).
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}
