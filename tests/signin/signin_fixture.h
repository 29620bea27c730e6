#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/harness/child_process.h"
#include "tests/harness/whole_file.h"
#include "tests/support/env_scope.h"
#include "tests/support/scripted_peer.h"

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

// The folder of provider.js and browser.js (and their node_modules).
inline std::string SignInScripts() {
  const char* source = std::getenv("TALLYFEN_SOURCE_DIR");
  return source != nullptr ? std::string(source) + "/tests/signin" : "";
}

// The OpenID provider (provider.js) in a node process of its own, on HTTPS
// with `certificate`, its access tokens lasting `accessSeconds`; Dovecot
// introspects tokens as the client `resourceClient`.
class OpenIdProvider {
 public:
  OpenIdProvider(const std::string& certificate, const std::string& key, int accessSeconds,
                 const std::string& resourceClient, const std::string& resourceSecret,
                 const std::string& logPath)
      : FPort(ScriptedPeer::UnusedPort()), FLog(logPath) {
    FPid = StartProcess({FindProgram("node"), SignInScripts() + "/provider.js", std::to_string(FPort),
                         certificate, key, std::to_string(accessSeconds), resourceClient, resourceSecret},
                        FLog);
    for (int i = 0; i < 300 && !Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~OpenIdProvider() {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  OpenIdProvider(const OpenIdProvider&) = delete;
  OpenIdProvider& operator=(const OpenIdProvider&) = delete;

  bool Ready() const { return Log().find("ready") != std::string::npos; }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(FPort) + path;
  }
  std::string Log() const { return ReadWholeFile(FLog); }
  // How many requests of `grantType` its token endpoint has answered.
  size_t TokenRequests(const std::string& grantType) const {
    const std::string text = Log(), line = "token request grant_type=" + grantType + " ";
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

 private:
  int FPort;
  std::string FLog;
  pid_t FPid = -1;
};

// A copy of the authority's certificate `caFile` where Dovecot's
// unprivileged processes can read it too; one per process.
inline std::string WorldReadableCopy(const std::string& caFile) {
  static const std::string path = [&caFile] {
    char pattern[] = "/tmp/tallyfen-signin-ca-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    chmod(folder.c_str(), 0755);
    WriteWholeFile(folder + "/ca.pem", ReadWholeFile(caFile), 0644);
    return folder + "/ca.pem";
  }();
  return path;
}
