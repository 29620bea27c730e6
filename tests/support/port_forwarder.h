#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passes every connection on its port to 127.0.0.1:Target, which may change
// between connections: a server that comes back on another port.
class PortForwarder {
 public:
  explicit PortForwarder(int target);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;
  int Port() const { return FPort; }
  void SetTarget(int target) { FTarget = target; }
  // While paused, no byte is passed on either way: a path that went dead.
  void Pause(bool paused) { FPaused = paused; }
  // Sends `text` to every client connected now, as if the server had, and
  // closes their connections.
  void EndWith(const std::string& text);

 private:
  void Run();
  std::atomic<int> FTarget;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FPaused{false};
  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
  std::vector<std::thread> FPumps;
  std::mutex FClientsLock;
  std::vector<int> FClients;
};
