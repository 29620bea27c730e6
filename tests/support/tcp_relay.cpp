#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

constexpr int kDeadlineMs = 60000;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SendAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort, size_t cutAfter) : FTargetPort(targetPort), FCutAfter(cutAfter) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FListener, 4) != 0 ||
      ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    if (FListener >= 0) ::close(FListener);
    throw std::runtime_error(std::string("relay: listen: ") + std::strerror(error));
  }
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  Finish();
}

void TcpRelay::Finish() {
  if (FThread.joinable()) FThread.join();
  if (FListener >= 0) {
    ::close(FListener);
    FListener = -1;
  }
}

const std::string& TcpRelay::FromClient() {
  Finish();
  return FFromClient;
}

const std::string& TcpRelay::FromServer() {
  Finish();
  return FFromServer;
}

void TcpRelay::Run() {
  pollfd waiting{FListener, POLLIN, 0};
  if (::poll(&waiting, 1, kDeadlineMs) != 1) return;
  const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target = Loopback(FTargetPort);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  bool clientOpen = true, serverOpen = true;
  char chunk[65536];
  while ((clientOpen || serverOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{clientOpen ? client : -1, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) {
        clientOpen = false;
        ::shutdown(server, SHUT_WR);
      } else {
        FFromClient.append(chunk, static_cast<size_t>(n));
        if (!SendAll(server, chunk, static_cast<size_t>(n))) serverOpen = false;
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
      if (n <= 0) {
        serverOpen = false;
        ::shutdown(client, SHUT_WR);
      } else if (clientOpen) {
        const size_t pass = std::min(static_cast<size_t>(n), FCutAfter - FFromServer.size());
        FFromServer.append(chunk, pass);
        SendAll(client, chunk, pass);
        if (FFromServer.size() >= FCutAfter) {
          // The server "stops" here: both sides see the connection end.
          ::shutdown(client, SHUT_WR);
          ::shutdown(server, SHUT_RDWR);
          serverOpen = false;
        }
      }
    }
  }
  ::close(client);
  ::close(server);
}
