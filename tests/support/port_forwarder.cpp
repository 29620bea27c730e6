/*
 * Relays loopback TCP connections. A listener thread accepts each client, opens a fresh connection
 * to the current target port and hands the pair to a pump thread, which copies bytes both ways
 * until either side ends. FClients, guarded by FClientsLock, lists the open client sockets so that
 * EndWith can reach them from the test's thread.
 */
#include "tests/support/port_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

PortForwarder::PortForwarder(int target) : FTarget(target) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  listen(FListener, 16);
  // The thread starts only after FPort is set and the socket is listening.
  FThread = std::thread([this] { Run(); });
}

PortForwarder::~PortForwarder() {
  FStop = true;
  shutdown(FListener, SHUT_RDWR);
  // Run is joined first because only Run adds to FPumps; each pump then leaves within about 100 ms
  // of FStop.
  FThread.join();
  close(FListener);
  for (std::thread& pump : FPumps) pump.join();
}

void PortForwarder::Run() {
  while (!FStop) {
    pollfd listening{FListener, POLLIN, 0};
    if (poll(&listening, 1, 100) <= 0) continue;
    const int client = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The target is read once per accepted connection, so SetTarget affects only connections
    // accepted afterwards.
    address.sin_port = htons(static_cast<uint16_t>(FTarget.load()));
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      close(client);
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(FClientsLock);
      FClients.push_back(client);
    }
    FPumps.emplace_back([this, client, server] {
      char buffer[16384];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!FStop) {
        // While paused nothing is read, so bytes wait in the kernel's buffers until the pause
        // ends.
        if (FPaused) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        if (poll(fds, 2, 100) <= 0) continue;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (fds[i].revents == 0) continue;
          const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
          // End of file or an error on either side, or a short write, ends the pair.
          ended = got <= 0 || write(fds[1 - i].fd, buffer, static_cast<size_t>(got)) != got;
        }
        if (ended) break;
      }
      // The socket leaves FClients under the lock before it is closed, so EndWith does not write
      // to a descriptor this pump has closed.
      std::lock_guard<std::mutex> hold(FClientsLock);
      FClients.erase(std::find(FClients.begin(), FClients.end(), client));
      close(client);
      close(server);
    });
  }
}

void PortForwarder::EndWith(const std::string& text) {
  std::lock_guard<std::mutex> hold(FClientsLock);
  for (int client : FClients) {
    if (write(client, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    }
    // Shutting the client socket down makes its pump see the end and close both sides.
    shutdown(client, SHUT_RDWR);
  }
}
