#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

// A relay on a free 127.0.0.1 port that takes one connection and passes it on
// to 127.0.0.1:targetPort, recording what crosses in each direction. With
// `cutAfter` it passes only that many bytes from the server and then closes
// both sides, as a server that stops after that byte would. With `delay` it
// holds every chunk that long in each direction before passing it on, in
// order, as a link with that latency would (the kernel here has no netem).
// With `alterFromServer` it may change each chunk from the server before
// passing it on, as a man in the middle would (what the server sent is still
// what FromServer records). The relay ends a minute after the last traffic.
class TcpRelay {
 public:
  using TAlter = std::function<void(std::string& chunk)>;

  explicit TcpRelay(int targetPort, size_t cutAfter = std::numeric_limits<size_t>::max(),
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                    TAlter alterFromServer = {});
  // Waits for the relay's end (both sides closed, or the deadline).
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Flips the last byte of the server's Finished message in a TLS 1.2
  // handshake: the record that follows the server's ChangeCipherSpec.
  static TAlter CorruptTls12Finished();

  static std::string Host() { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // Waits until the connection has ended on both sides; idempotent.
  void Finish();
  // After Finish: every byte the client sent, and every byte passed on from
  // the server while the client had not closed its side.
  const std::string& FromClient();
  const std::string& FromServer();
  // While the connection runs: how many bytes from the server it has taken.
  size_t FromServerSoFar() const { return FServerBytes.load(); }

 private:
  void Run();

  int FTargetPort;
  size_t FCutAfter;
  std::chrono::milliseconds FDelay;
  TAlter FAlterFromServer;
  int FListener = -1;
  int FPort = 0;
  std::string FFromClient;
  std::string FFromServer;
  std::atomic<size_t> FServerBytes{0};
  std::thread FThread;
};
