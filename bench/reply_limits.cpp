// What the limits on replies cost and keep:
//  uidl [BEFORE_DIR]     peak memory for a UIDL reply of 63 MiB: the reply
//                        reader alone (TIdPOP3::UniqueIds in a child
//                        process), and `tallyfen --check --new` end to end,
//                        beside the tallyfen of BEFORE_DIR when given;
//  loopback [RUNS] [BEFORE_DIR]
//                        `tallyfen --check` of 20,000 messages from a Dovecot
//                        of its own on loopback, wall and CPU medians, runs
//                        interleaved with the tallyfen of BEFORE_DIR;
//  relay [COUNT] [off]   one `tallyfen --check` of COUNT messages (default
//                        100,000) through a relay that delays each direction
//                        by 10 ms, pipelined or with --pipelining off: how
//                        long a real check of a large mailbox takes, beside
//                        the default --deadline.
//  read-uidl PORT        (the child of `uidl`)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "settings/options.h"
#include "pop3/pop3.h"
#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/loopback.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/tcp_relay.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";

// A POP3 server on a free loopback port, one connection at a time, that
// answers STAT with the number of ids, UIDL with `uidl` and every TOP with
// "-ERR": enough for a check with --new that fetches no header.
class UidlServer {
 public:
  explicit UidlServer(std::string uidlReply, int count) : FReply(std::move(uidlReply)), FCount(count) {
    FListener = LoopbackListener(4, FPort);
    if (FListener < 0) {
      std::perror("listen");
      std::exit(1);
    }
    FThread = std::thread([this] {
      for (;;) {
        const int peer = ::accept(FListener, nullptr, nullptr);
        if (peer < 0 || FStop) break;
        Serve(peer);
        ::close(peer);
      }
    });
  }
  ~UidlServer() {
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    ::close(FListener);
    FThread.join();
  }
  int Port() const { return FPort; }

 private:
  static bool SendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(int fd) {
    if (!SendAll(fd, "+OK ready\r\n")) return;
    std::string pending, answers;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      pending.append(chunk, static_cast<size_t>(n));
      answers.clear();
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = pending.substr(start, end - start);
        if (line.rfind("TOP", 0) == 0) {
          answers += "-ERR no\r\n";
        } else if (line.rfind("CAPA", 0) == 0) {
          answers += "+OK\r\nUSER\r\nUIDL\r\nTOP\r\nPIPELINING\r\n.\r\n";
        } else if (line.rfind("STAT", 0) == 0) {
          answers += "+OK " + std::to_string(FCount) + " 0\r\n";
        } else if (line.rfind("UIDL", 0) == 0) {
          if (!SendAll(fd, answers) || !SendAll(fd, FReply)) return;
          answers.clear();
        } else if (line.rfind("Quit", 0) == 0 || line.rfind("QUIT", 0) == 0) {
          SendAll(fd, answers);
          return;
        } else {
          answers += "+OK\r\n";
        }
      }
      pending.erase(0, start);
      if (!answers.empty() && !SendAll(fd, answers)) return;
    }
  }

  std::string FReply;
  int FCount;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The "+OK" reply to UIDL with ids of `idLength` characters, as many as fit
// in `bytes`; `count` is their number.
std::string UidlReply(size_t bytes, size_t idLength, int& count) {
  std::string reply = "+OK\r\n";
  count = 0;
  for (;;) {
    std::string line = std::to_string(count + 1) + " ";
    const std::string number = std::to_string(count + 1);
    line += std::string(idLength - std::min(idLength, number.size()), 'u') + number + "\r\n";
    if (reply.size() + line.size() + 3 > bytes) break;
    reply += line;
    ++count;
  }
  return reply + ".\r\n";
}

int ReadUidl(int port) {
  TIdPOP3 pop;
  pop.Host = "127.0.0.1";
  pop.Port = port;
  pop.UserId = kUser;
  pop.Password = kPassword;
  pop.UseTLS = tuOff;
  pop.Open();
  try {
    const size_t count = pop.UniqueIds().size();
    pop.Close();
    std::printf("%zu\n", count);
    return 0;
  } catch (const EIdException& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
}

int Uidl(ProcessLauncher& launcher, const std::string& beforeDir) {
  const std::string self = ExecutableDirectory() + "/bench_reply_limits";
  std::printf("%-34s %12s %12s %10s %8s\n", "UIDL reply", "received KiB", "peak KiB", "over base", "ratio");
  const struct {
    const char* what;
    size_t idLength;
  } shapes[] = {{"63 MiB, ids of 70 characters", 70}, {"63 MiB, ids of 24 characters", 24}};
  for (const auto& shape : shapes) {
    int count = 0;
    const std::string reply = UidlReply(63u << 20, shape.idLength, count);
    int emptyCount = 0;
    const std::string empty = UidlReply(8, shape.idLength, emptyCount);
    std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"reader (UniqueIds)", {self, "read-uidl"}}};
    const char* checkTail[] = {"--check", "--user", kUser, "--new"};
    for (const std::string& dir : {ExecutableDirectory(), beforeDir}) {
      if (dir.empty()) continue;
      std::vector<std::string> argv = {dir + "/tallyfen"};
      argv.insert(argv.end(), std::begin(checkTail), std::end(checkTail));
      programs.push_back({dir == beforeDir ? "tallyfen --new (before)" : "tallyfen --new", argv});
    }
    std::printf("%s: %d ids\n", shape.what, count);
    for (const auto& [name, head] : programs) {
      long peaks[2] = {0, 0};
      std::string failure;
      for (int i = 0; i < 2; ++i) {
        UidlServer server(i == 0 ? empty : reply, i == 0 ? 0 : count);
        std::vector<std::string> argv = head;
        const std::string port = std::to_string(server.Port());
        const std::string state = "/tmp/bench_reply_limits." + std::to_string(getpid()) + ".ids";
        std::remove(state.c_str());
        if (argv.front().find("tallyfen") != std::string::npos) {
          argv.push_back(state);
          argv.push_back("--server");
          argv.push_back("127.0.0.1:" + port);
        } else {
          argv.push_back(port);
        }
        const ProcessResult result = launcher.Run(argv, std::string(kPassword) + "\n");
        std::remove(state.c_str());
        std::remove((state + ".lock").c_str());
        // A list over the limits fails the run: its peak is still what the
        // refusal cost.
        if (result.exitStatus != 0) failure = result.err.substr(0, result.err.find('\n'));
        peaks[i] = result.maxRssKiB;
      }
      const long over = peaks[1] - peaks[0];
      std::printf("  %-32s %12zu %12ld %10ld %7.2fx %s\n", name.c_str(), reply.size() / 1024, peaks[1], over,
                  static_cast<double>(over) * 1024 / static_cast<double>(reply.size()), failure.c_str());
    }
  }
  return 0;
}

// A Dovecot of its own serving a generated mailbox of `count` messages.
struct Served {
  MailboxBuilder mailbox;
  DovecotServer server{kUser, kPassword};

  Served(size_t count, uint64_t seed) : mailbox(seed) {
    mailbox.AddGenerated(count, 0.05);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
  }
};

ProcessResult Check(ProcessLauncher& launcher, const std::string& dir, int port,
                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv = {
      dir + "/tallyfen", "--check", "--server", "127.0.0.1:" + std::to_string(port), "--user", kUser};
  argv.insert(argv.end(), more.begin(), more.end());
  ProcessResult result = launcher.Run(argv, std::string(kPassword) + "\n");
  if (result.exitStatus != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), result.exitStatus, result.err.c_str());
    std::exit(1);
  }
  return result;
}

int Loopback(ProcessLauncher& launcher, int runs, const std::string& beforeDir) {
  Served served(20000, 2024);
  std::vector<std::string> dirs = {ExecutableDirectory()};
  if (!beforeDir.empty()) dirs.push_back(beforeDir);
  // The first scan makes the server build its index; it is not timed.
  Check(launcher, dirs[0], served.server.Port());
  std::vector<std::vector<double>> wall(dirs.size()), cpu(dirs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t d = 0; d < dirs.size(); ++d) {
      const ProcessResult result = Check(launcher, dirs[d], served.server.Port());
      wall[d].push_back(result.wallSeconds);
      cpu[d].push_back(result.cpuSeconds);
    }
  }
  std::printf("20,000 messages on loopback, medians of %d runs (interleaved)\n", runs);
  for (size_t d = 0; d < dirs.size(); ++d) {
    std::printf("  %-8s wall %.3f s  CPU %.3f s  (%s)\n", d == 0 ? "now" : "before", Median(wall[d]),
                Median(cpu[d]), dirs[d].c_str());
  }
  if (dirs.size() == 2) {
    std::printf("  now/before: wall %.3f, CPU %.3f\n", Median(wall[0]) / Median(wall[1]),
                Median(cpu[0]) / Median(cpu[1]));
  }
  return 0;
}

int Relay(ProcessLauncher& launcher, size_t count, bool off) {
  Served served(count, 2030);
  Check(launcher, ExecutableDirectory(), served.server.Port());
  TcpRelay relay(served.server.Port(), std::numeric_limits<size_t>::max(), std::chrono::milliseconds(10));
  std::vector<std::string> more = {"--deadline", "0"};
  if (off) more.insert(more.end(), {"--pipelining", "off"});
  const ProcessResult result = Check(launcher, ExecutableDirectory(), relay.Port(), more);
  std::printf("%zu messages through the 10 ms relay%s: wall %.1f s, CPU %.2f s (default --deadline %d s)\n",
              count, off ? ", --pipelining off" : "", result.wallSeconds, result.cpuSeconds,
              kCheckDeadlineSeconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read-uidl" && argc > 2) return ReadUidl(std::atoi(argv[2]));
  // Made first, while this process is small: the programs' peak memory is
  // then their own.
  ProcessLauncher launcher;
  if (mode == "uidl") return Uidl(launcher, argc > 2 ? argv[2] : "");
  if (mode == "loopback")
    return Loopback(launcher, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, argc > 3 ? argv[3] : "");
  if (mode == "relay") {
    return Relay(launcher, argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 100000,
                 argc > 3 && std::string(argv[3]) == "off");
  }
  std::fprintf(stderr,
               "usage: bench_reply_limits uidl [BEFORE_DIR] | loopback [RUNS] [BEFORE_DIR] | "
               "relay [COUNT] [off]\n");
  return 2;
}
