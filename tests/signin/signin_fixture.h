#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/harness/child_process.h"
#include "tests/support/env_scope.h"

// A private state folder (mode 0700) for one test's tokens, with no session
// bus, so that the tokens go to the fallback file.
class TokenFolder {
 public:
  TokenFolder() : FNoBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tallyfen-test-bus") {
    char name[] = "/tmp/tallyfen_signin_XXXXXX";
    FPath = mkdtemp(name);
  }
  ~TokenFolder() { RunProcess({"/bin/rm", "-rf", FPath}, ""); }
  const std::string& Path() const { return FPath; }
  std::string TokenFile() const { return FPath + "/bugs.token"; }

 private:
  EnvScope FNoBus;
  std::string FPath;
};

// Sends one raw HTTP GET of `target` to 127.0.0.1:`port` and gives the
// answer; empty when nobody listens or nothing came.
inline std::string LoopbackGet(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return answer;
}
