// One "TOP" at a time against a server that writes each line of a reply on
// its own, as popa3d, solid-pop3d and Mailutils pop3d do: the time for the
// whole scan, with Nagle's rule on at the server (each small write waits for
// the last to be acknowledged) and with it off.
//
//   bench_small_writes [messages, default 300] [runs, default 5]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "message/message.h"
#include "pop3/header_scan.h"
#include "pop3/pop3.h"
#include "tests/harness/loopback.h"

namespace {

// A POP3 server for one session: greeting, USER, PASS, STAT, then TOP after
// TOP, each reply line in a send of its own, until QUIT or the client goes.
class SmallWriteServer {
 public:
  SmallWriteServer(int messages, bool nagle) : FMessages(messages) {
    FListener = LoopbackListener(1, FPort);
    if (FListener < 0) {
      std::perror("listen");
      std::exit(1);
    }
    FThread = std::thread([this, nagle] { Serve(nagle); });
  }
  ~SmallWriteServer() {
    FThread.join();
    ::close(FListener);
  }
  int Port() const { return FPort; }

 private:
  void Serve(bool nagle) {
    const int fd = ::accept(FListener, nullptr, nullptr);
    if (fd < 0) return;
    const int noDelay = nagle ? 0 : 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    std::string pending;
    auto send = [fd](const std::string& line) {
      const std::string bytes = line + "\r\n";
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    bool open = send("+OK ready");
    while (open) {
      size_t end;
      while ((end = pending.find('\n')) == std::string::npos) {
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
      }
      if (end == std::string::npos) break;
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command.starts_with("TOP ")) {
        const std::string number = command.substr(4, command.find(' ', 4) - 4);
        const std::vector<std::string> lines = {"+OK",
                                                "Return-Path: <ann@example.org>",
                                                "From: Ann <ann@example.org>",
                                                "To: bugs@example.org",
                                                "Date: Thu, 17 Dec 2026 10:00:00 +0000",
                                                "Message-ID: <" + number + "@example.org>",
                                                "Subject: BUG REPORT: message " + number,
                                                "",
                                                "."};
        for (const std::string& line : lines) open = open && send(line);
      } else if (command.starts_with("STAT")) {
        open = send("+OK " + std::to_string(FMessages) + " " + std::to_string(FMessages * 300));
      } else if (command.starts_with("Quit") || command.starts_with("QUIT")) {
        break;
      } else {
        open = send("+OK");
      }
    }
    ::close(fd);
  }

  int FMessages;
  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
};

// Seconds for one scan of every message, one at a time; the listing is
// checked so that a fast but wrong run cannot count.
double TimeScan(int messages, bool nagle) {
  SmallWriteServer server(messages, nagle);
  TIdPOP3 pop;
  pop.Host = "127.0.0.1";
  pop.Port = server.Port();
  pop.UserId = "ann";
  pop.Password = "pw";
  pop.UseTLS = tuOff;
  pop.Pipelining = false;
  const auto start = std::chrono::steady_clock::now();
  pop.Open();
  TIdMessage message;
  TIdHeaderScan scan(pop, message);
  int listed = 0;
  scan.Run(pop.CountMessages(), [&listed](int32_t number, TIdMessage& header) {
    if (header.Subject == "BUG REPORT: message " + std::to_string(number)) ++listed;
  });
  pop.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (listed != messages) {
    std::fprintf(stderr, "listed %d of %d messages\n", listed, messages);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 300;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  for (const bool nagle : {true, false}) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) times.push_back(TimeScan(messages, nagle));
    std::printf("%d messages one at a time, Nagle %s at the server: median %.3f s (%d runs)\n", messages,
                nagle ? "on " : "off", Median(times), runs);
  }
  return 0;
}
