/*
 * Relays one loopback TCP connection through a background thread that the constructor starts, so a
 * test can cut, delay or alter the server's side. Run accepts a single client, connects to the
 * target and then polls both sockets. It queues each received chunk with a due time and forwards
 * queued chunks once they are due. An end of stream travels through the same queue as an empty
 * chunk. Finish joins the thread; only after that do FromClient and FromServer read the recorded
 * bytes, which the thread alone writes, while FromServerSoFar reads an atomic count instead.
 */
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
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include "tests/harness/loopback.h"

namespace {

// Serves both as the wait for the client and as the idle limit once connected: all traffic pushes
// the deadline this far out again.
constexpr int kDeadlineMs = 60000;

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL makes a write to a closed peer
// an error instead of SIGPIPE, and EINTR simply retries.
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

// The returned function keeps its parse state in a shared object, because the relay calls it once
// per chunk and a record may span chunks.
TcpRelay::TAlter TcpRelay::CorruptTls12Finished() {
  struct TState {
    std::string record;  // the record being read, from its header on
    bool afterChangeCipherSpec = false;
    bool done = false;
  };
  auto state = std::make_shared<TState>();
  return [state](std::string& chunk) {
    constexpr size_t kHeader = 5;
    constexpr int kChangeCipherSpec = 20;
    for (char& byte : chunk) {
      std::string& record = state->record;
      record.push_back(byte);
      if (record.size() < kHeader) continue;
      // The length is the big-endian 16-bit field in header bytes 3 and 4; for example, bytes 00
      // 28 give 40, so the record is complete at its 45th byte.
      const size_t length = static_cast<uint8_t>(record[3]) << 8 | static_cast<uint8_t>(record[4]);
      if (record.size() < kHeader + length) continue;
      // The byte that completes a record is its last byte, and `byte` refers into the chunk, so
      // the flip changes what is passed on; only the first record after ChangeCipherSpec is
      // touched.
      if (state->afterChangeCipherSpec && !state->done) {
        byte = static_cast<char>(byte ^ 0x01);
        state->done = true;
      }
      // Checked after the flip, so the ChangeCipherSpec record itself is never altered.
      if (static_cast<uint8_t>(record[0]) == kChangeCipherSpec) state->afterChangeCipherSpec = true;
      record.clear();
    }
  };
}

TcpRelay::TcpRelay(int targetPort, size_t cutAfter, std::chrono::milliseconds delay, TAlter alterFromServer)
    : FTargetPort(targetPort),
      FCutAfter(cutAfter),
      FDelay(delay),
      FAlterFromServer(std::move(alterFromServer)) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back; errno is
  // saved before close can change it.
  if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FListener, 4) != 0 ||
      ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    if (FListener >= 0) ::close(FListener);
    throw std::runtime_error(std::string("relay: listen: ") + std::strerror(error));
  }
  FPort = ntohs(address.sin_port);
  // The thread starts last, once FListener and FPort are set, because Run uses them.
  FThread = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  Finish();
}

// Joining before closing the listener keeps the thread from polling a closed descriptor.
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
  // With no client within the deadline the thread ends without connecting or recording anything.
  if (::poll(&waiting, 1, kDeadlineMs) != 1) return;
  const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target = LoopbackAddress(FTargetPort);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  // TCP_NODELAY keeps small chunks from being held back by Nagle's algorithm, so any delay comes
  // only from FDelay.
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
  // Chunks received and not yet passed on, each with the time it is due; a
  // side's end (an empty chunk) waits its turn behind them.
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Held> toServer, toClient;
  bool clientOpen = true, serverOpen = true;
  char chunk[65536];
  // Continues while a side is open or anything is queued, so queued bytes and ends still go out
  // after both sides have closed.
  while ((clientOpen || serverOpen || !toServer.empty() || !toClient.empty()) && Clock::now() < deadline) {
    // Waits no longer than until the next held chunk is due.
    Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
    for (const std::deque<Held>* held : {&toServer, &toClient})
      if (!held->empty()) wake = std::min(wake, held->front().due);
    // Rounds up so poll does not wake a millisecond early and spin; a chunk already due gives a
    // timeout of 0.
    const int timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
    // A negative descriptor makes poll skip that entry, so a closed side is no longer read.
    pollfd fds[2] = {{clientOpen ? client : -1, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      // Zero or an error counts as the client's end, queued as an empty chunk so it reaches the
      // server only after the data before it.
      if (n <= 0) {
        clientOpen = false;
        toServer.push_back({Clock::now() + FDelay, {}});
      } else {
        FFromClient.append(chunk, static_cast<size_t>(n));
        toServer.push_back({Clock::now() + FDelay, std::string(chunk, static_cast<size_t>(n))});
      }
      deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
      if (n <= 0) {
        serverOpen = false;
        toClient.push_back({Clock::now() + FDelay, {}});
      } else if (clientOpen) {
        // Passes no more than what is left before the cut: with FCutAfter 100, 90 bytes already
        // passed and a 30-byte chunk, pass is 10. FFromServer is appended before the alter runs,
        // so it keeps the server's own bytes.
        const size_t pass = std::min(static_cast<size_t>(n), FCutAfter - FFromServer.size());
        FFromServer.append(chunk, pass);
        FServerBytes = FFromServer.size();
        std::string passed(chunk, pass);
        if (FAlterFromServer) FAlterFromServer(passed);
        toClient.push_back({Clock::now() + FDelay, std::move(passed)});
        if (FFromServer.size() >= FCutAfter) {
          // The server "stops" here: both sides see the connection end.
          toClient.push_back({Clock::now() + FDelay, {}});
          ::shutdown(server, SHUT_RDWR);
          serverOpen = false;
        }
      }
      deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    }
    // Passes on what is due, in order; an empty chunk ends that direction.
    const auto now = Clock::now();
    for (auto [held, to] : {std::pair{&toServer, server}, std::pair{&toClient, client}}) {
      while (!held->empty() && held->front().due <= now) {
        const std::string& bytes = held->front().bytes;
        if (bytes.empty()) {
          ::shutdown(to, SHUT_WR);
        } else if (!SendAll(to, bytes.data(), bytes.size()) && to == server) {
          serverOpen = false;
        }
        held->pop_front();
      }
    }
  }
  ::close(client);
  ::close(server);
}
