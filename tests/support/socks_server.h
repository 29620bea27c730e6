#pragma once

#include <sys/types.h>

#include <string>

// A real SOCKS server of its own for one test, listening on a free 127.0.0.1
// port, with its configuration and log in a fresh temporary folder.
//
// kDante runs danted for SOCKS 4 and SOCKS 5 without authentication, allowed
// to connect on only to 127.0.0.0/8. It does not take SOCKS 4A requests: it
// reads their address 0.0.0.1 as the target.
// kMicrosocks runs microsocks for SOCKS 5 without authentication. (It could
// demand a user name and password, but only takes the password as an
// argument, and no password goes on a command line.)
class SocksServer {
 public:
  enum TProgram { kDante, kMicrosocks };

  explicit SocksServer(TProgram program);
  // Stops the server when it runs and removes the folder.
  ~SocksServer();
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  // Starts the server and returns once its port takes connections. Throws
  // std::runtime_error, with the server's log, when the program is not
  // installed or does not come up.
  void Start();
  // Stops the server and waits until it is gone; idempotent.
  void Stop();

  static std::string Host() { return "127.0.0.1"; }
  int Port() const { return FPort; }
  std::string LogText() const;

 private:
  bool WaitUntilListening(int seconds);
  std::string Describe(const std::string& problem) const;

  TProgram FProgram;
  std::string FFolder;
  std::string FLog;
  int FPort = 0;
  pid_t FPid = -1;
};
