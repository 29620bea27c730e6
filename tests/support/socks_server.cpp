/*
 * Runs a SOCKS server program as a child process for one test, in a temporary folder that holds
 * its log and, for danted, its generated configuration. Start picks a free loopback port, launches
 * the program and polls until that port accepts a connection. When the log reports the address in
 * use, it retries on a new port. Stop sends SIGTERM and falls back to SIGKILL. The destructor
 * stops the process before deleting the folder, so the server never outlives its files.
 */
#include "tests/support/socks_server.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/whole_file.h"

namespace {

// Callback for nftw: removes each entry and returns 0, so one failed removal does not end the
// walk.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

// Probes whether something listens on the loopback port by opening and closing a TCP connection; a
// refused connect means nothing listens yet.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// True once this call reaps the child, or when waitpid reports ECHILD because the child was reaped
// before or is not a child of this process; a still-running child gives 0 and false.
bool Exited(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

// mkdtemp replaces the XXXXXX in place, so the buffer must be writable; the log path lies in that
// folder and becomes the child's output file.
SocksServer::SocksServer(TProgram program) : FProgram(program) {
  char pattern[] = "/tmp/tallyfen-socks-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  FFolder = pattern;
  FLog = FFolder + "/server.log";
}

// Stop comes first so the server is gone before its log and configuration are removed; FTW_DEPTH
// visits contents before their folder, and FTW_PHYS leaves symbolic links unfollowed.
SocksServer::~SocksServer() {
  Stop();
  nftw(FFolder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string SocksServer::LogText() const {
  std::ifstream in(FLog);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SocksServer::Describe(const std::string& problem) const {
  return std::string(FProgram == kDante ? "danted" : "microsocks") + " test server: " + problem +
         "\n--- its log ---\n" + LogText();
}

// Polls every 20 ms and returns false early once the process has exited, since a dead server will
// never listen.
bool SocksServer::WaitUntilListening(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(FPort)) return true;
    if (Exited(FPid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void SocksServer::Start() {
  // A second Start while the server runs does nothing.
  if (FPid > 0) return;
  const std::string program = FindProgram(FProgram == kDante ? "danted" : "microsocks");
  if (program.empty()) {
    throw std::runtime_error(Describe("not installed (scripts/deps --tests installs dante-server and microsocks)"));
  }
  // Another program may take the port between our probe and the server's
  // bind: then try again on a new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = FreeLoopbackPort();
    std::vector<std::string> argv;
    if (FProgram == kDante) {
      std::ostringstream c;
      // The mail server's name may resolve to either loopback address (a
      // test's Dovecot listens on both): the proxy reaches both.
      const bool ipv6 = IPv6LoopbackAvailable();
      c << "logoutput: " << FLog << "\n"
        << "internal: 127.0.0.1 port = " << FPort << "\n"
        << "external: 127.0.0.1\n"
        << (ipv6 ? "external: ::1\n" : "") << "clientmethod: none\n"
        << "socksmethod: none\n";
      // As root the server wants to know whom to become; otherwise it stays
      // who it is.
      if (getuid() == 0) c << "user.privileged: root\nuser.unprivileged: nobody\n";
      c << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
      // One connect rule per destination range; the ::1 rule is written only when the ::1 external
      // address was written above.
      for (const char* to : {"127.0.0.0/8", "::1/128"}) {
        if (!ipv6 && to[0] == ':') continue;
        c << "socks pass {\n  from: 127.0.0.0/8 to: " << to
          << "\n  protocol: tcp\n  command: connect\n  log: connect\n}\n";
      }
      const std::string config = FFolder + "/danted.conf";
      WriteWholeFile(config, c.str(), 0644);
      argv = {program, "-f", config, "-p", FFolder + "/danted.pid", "-N", "1"};
    } else {
      argv = {program, "-i", "127.0.0.1", "-p", std::to_string(FPort)};
    }
    FPid = StartProcess(argv, FLog);
    if (WaitUntilListening(30)) return;
    // A server that is alive but not listening is killed and reaped, so the next attempt does not
    // leave it behind.
    if (!Exited(FPid)) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    FPid = -1;
    const std::string log = LogText();
    // Only an address-in-use failure, found in the log, earns another attempt on a fresh port; any
    // other failure, or a fifth one, falls through to the throw.
    if (log.find("in use") == std::string::npos && log.find("EADDRINUSE") == std::string::npos) break;
  }
  throw std::runtime_error(Describe("did not come up on 127.0.0.1:" + std::to_string(FPort)));
}

void SocksServer::Stop() {
  // FPid is cleared before signalling, so a second Stop (as from the destructor) returns at once;
  // the process gets 20 seconds after SIGTERM before SIGKILL.
  if (FPid <= 0) return;
  pid_t pid = FPid;
  FPid = -1;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Exited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
