// Line reading speed over loopback: the connection's ReadLine against a plain
// recv loop over the same stream, and the cost of one very long line.
//
//   bench_line_reading [MiB of lines, default 256] [lines|long]

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/line_connection.h"
#include "tests/harness/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback server for one client that sends `block` `repeats` times, in
// sends of at most `sendSize` bytes, then closes.
class StreamServer {
 public:
  StreamServer(const std::string& block, int repeats, size_t sendSize) {
    FListener = LoopbackListener(1, FPort);
    if (FListener < 0) {
      std::perror("listen");
      std::exit(1);
    }
    FThread = std::thread([this, &block, repeats, sendSize] {
      int fd = ::accept(FListener, nullptr, nullptr);
      for (int r = 0; r < repeats && fd >= 0; ++r) {
        for (size_t offset = 0; offset < block.size();) {
          ssize_t n =
              ::send(fd, block.data() + offset, std::min(sendSize, block.size() - offset), MSG_NOSIGNAL);
          if (n <= 0) {
            r = repeats;
            break;
          }
          offset += static_cast<size_t>(n);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ~StreamServer() {
    FThread.join();
    ::close(FListener);
  }
  int Port() const { return FPort; }

 private:
  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
};

// Lines of 20 to 200 bytes (CR LF included), about `size` bytes in all.
std::string MixedLines(size_t size, size_t& lineCount) {
  std::string block;
  unsigned seed = 12345;
  lineCount = 0;
  while (block.size() < size) {
    seed = seed * 1103515245 + 12345;
    size_t length = 20 + (seed >> 8) % 181;
    for (size_t i = 0; i + 2 < length; ++i) block += static_cast<char>('!' + (i * 7 + lineCount) % 90);
    block += "\r\n";
    ++lineCount;
  }
  return block;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the calling thread, so that a busy machine shows in the figures.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Timing {
  double wall;
  double cpu;
};

// Bytes through a plain recv loop into a 32 KiB buffer until the server closes.
Timing RawLoop(const std::string& block, int repeats) {
  StreamServer server(block, repeats, 65536);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  std::vector<char> buffer(32768);
  size_t total = 0;
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<size_t>(n);
  Timing timing{Seconds(Clock::now() - start), ThreadCpuSeconds() - cpu};
  ::close(fd);
  if (total != block.size() * static_cast<size_t>(repeats)) {
    std::fprintf(stderr, "raw loop lost bytes\n");
    std::exit(1);
  }
  return timing;
}

// Every line through ReadLine until the server closes.
Timing ReadLineLoop(const std::string& block, int repeats, size_t expectedLines) {
  StreamServer server(block, repeats, 65536);
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Open();
  size_t lines = 0;
  size_t bytes = 0;
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  try {
    for (;;) {
      std::string line = client.ReadLine();
      if (client.ReadLineTimedOut) break;
      bytes += line.size() + 2;
      ++lines;
    }
  } catch (const EIdConnClosedGracefully&) {
  }
  Timing timing{Seconds(Clock::now() - start), ThreadCpuSeconds() - cpu};
  if (lines != expectedLines || bytes != block.size() * static_cast<size_t>(repeats)) {
    std::fprintf(stderr, "ReadLine lost lines: %zu of %zu\n", lines, expectedLines);
    std::exit(1);
  }
  return timing;
}

// One line of `size` bytes arriving in 32 KiB sends, read by one ReadLine.
Timing LongLine(size_t size) {
  std::string line(size - 2, 'L');
  line += "\r\n";
  StreamServer server(line, 1, 32768);
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Open();
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  std::string got = client.ReadLine();
  Timing timing{Seconds(Clock::now() - start), ThreadCpuSeconds() - cpu};
  if (got.size() != size - 2) std::exit(1);
  client.Close();
  return timing;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = 1024 * 1024;
  const int totalMiB = argc > 1 ? std::max(16, std::atoi(argv[1])) : 256;
  const std::string only = argc > 2 ? argv[2] : "";
  const int rounds = 3;

  if (only != "long") {
    const int repeats = totalMiB / 16;
    size_t blockLines = 0;
    const std::string block = MixedLines(16 * mib, blockLines);
    const double totalBytes = static_cast<double>(block.size()) * repeats;
    const size_t totalLines = blockLines * static_cast<size_t>(repeats);
    std::vector<double> raw, lines, rawCpu, linesCpu;
    for (int round = 0; round < rounds; ++round) {
      Timing r = RawLoop(block, repeats);
      Timing l = ReadLineLoop(block, repeats, totalLines);
      raw.push_back(r.wall);
      rawCpu.push_back(r.cpu);
      lines.push_back(l.wall);
      linesCpu.push_back(l.cpu);
    }
    const double rawSeconds = Median(raw);
    const double lineSeconds = Median(lines);
    std::printf("stream: %.0f MiB, %zu lines of 20 to 200 bytes; medians of %d runs\n", totalBytes / mib,
                totalLines, rounds);
    std::printf("recv loop : %7.3f s %8.1f MB/s                    reader's CPU %.3f s\n", rawSeconds,
                totalBytes / rawSeconds / 1e6, Median(rawCpu));
    std::printf("ReadLine  : %7.3f s %8.1f MB/s %9.0f lines/s  reader's CPU %.3f s\n", lineSeconds,
                totalBytes / lineSeconds / 1e6, static_cast<double>(totalLines) / lineSeconds,
                Median(linesCpu));
    std::printf("ReadLine / recv loop: %.0f%% of the MB/s (bar: 60%%)\n", 100.0 * rawSeconds / lineSeconds);
  }

  if (only != "lines") {
    // A fixed mmap threshold keeps the allocator from serving the small line
    // from pages an earlier, larger line already touched: both lines then pay
    // for fresh memory alike, and the comparison shows the search's own cost.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<double> small, big, smallCpu, bigCpu;
    for (int round = 0; round < rounds; ++round) {
      Timing s1 = LongLine(1 * mib);
      Timing s64 = LongLine(64 * mib);
      small.push_back(s1.wall);
      smallCpu.push_back(s1.cpu);
      big.push_back(s64.wall / 64);
      bigCpu.push_back(s64.cpu / 64);
    }
    std::printf("one line in 32 KiB receives, per MiB (medians of %d runs):\n", rounds);
    std::printf(" 1 MiB line: %7.3f ms wall  %7.3f ms reader's CPU\n", Median(small) * 1e3,
                Median(smallCpu) * 1e3);
    std::printf("64 MiB line: %7.3f ms wall  %7.3f ms reader's CPU\n", Median(big) * 1e3,
                Median(bigCpu) * 1e3);
    std::printf("64 MiB / 1 MiB per MiB: %.2f wall, %.2f CPU (bar: within 2x)\n", Median(big) / Median(small),
                Median(bigCpu) / Median(smallCpu));
  }
  return 0;
}
