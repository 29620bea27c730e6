// What TLS costs a check: `tallyfen --check` over the same 20,000 messages on
// two Dovecots of our own, one serving plain text only and one serving TLS
// from the first byte, in the same run: as the checks run by default
// (pipelined, since both servers offer it), and with --pipelining off (one
// TOP at a time, a round trip per message).
//
//   bench_tls_check [runs]      (default 5 runs of each)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/test_certificates.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";
constexpr size_t kMessages = 20000;
constexpr double kCpuBar = 1.5;
constexpr double kWallBar = 1.3;

struct Series {
  const char* name;
  std::vector<std::string> argv;
  std::vector<double> wall, cpu;
  std::string firstOut;
};

}  // namespace

int main(int argc, char** argv) {
  ProcessLauncher launcher;
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  const std::string tallyfen = ExecutableDirectory() + "/tallyfen";

  TestCertificates certificates;
  MailboxBuilder mailbox(2024);
  mailbox.AddGenerated(kMessages, 0.05);
  DovecotServer plainServer(kUser, kPassword);
  mailbox.WriteMaildir(plainServer.MaildirPath());
  plainServer.Start();
  DovecotServer server(kUser, kPassword);
  mailbox.WriteMaildir(server.MaildirPath());
  server.EnableTls(certificates.Valid().Certificate, certificates.Valid().Key);
  server.Start();
  auto check = [&](const std::string& serverText, std::vector<std::string> options) {
    std::vector<std::string> a = {tallyfen, "--check", "--server", serverText,
                                  "--user", kUser,     "--cafile", certificates.CAFile()};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  };
  const std::string plain = "localhost:" + std::to_string(plainServer.Port());
  const std::string pop3s = "pop3s://localhost:" + std::to_string(server.TlsPort());
  std::vector<Series> series = {
      {"plain", check(plain, {}), {}, {}, {}},
      {"pop3s", check(pop3s, {}), {}, {}, {}},
      {"plain, one by one", check(plain, {"--pipelining", "off"}), {}, {}, {}},
      {"pop3s, one by one", check(pop3s, {"--pipelining", "off"}), {}, {}, {}},
  };

  // The first scan also makes the server build its index; it is not timed.
  for (int i = -1; i < runs; ++i) {
    for (Series& s : series) {
      const ProcessResult result = launcher.Run(s.argv, std::string(kPassword) + "\n");
      if (result.exitStatus != 0) {
        std::fprintf(stderr, "%s check failed (status %d): %s\n", s.name, result.exitStatus,
                     result.err.c_str());
        return 1;
      }
      if (i < 0) {
        s.firstOut = result.out.substr(result.out.find('\n') + 1);
        continue;
      }
      s.wall.push_back(result.wallSeconds);
      s.cpu.push_back(result.cpuSeconds);
    }
  }
  for (const Series& s : series) {
    if (s.firstOut != series[0].firstOut) {
      std::fprintf(stderr, "the %s check listed other messages than the plain one\n", s.name);
      return 1;
    }
  }

  std::printf("%zu messages; medians of %d runs each\n", kMessages, runs);
  std::printf("  %-18s %10s %10s\n", "", "wall s", "cpu s");
  for (const Series& s : series)
    std::printf("  %-18s %10.3f %10.3f\n", s.name, Median(s.wall), Median(s.cpu));
  std::printf("  one by one, TLS beside plain: %.2fx wall, %.2fx CPU\n",
              Median(series[3].wall) / Median(series[2].wall), Median(series[3].cpu) / Median(series[2].cpu));
  const double cpuRatio = Median(series[1].cpu) / Median(series[0].cpu);
  const double wallRatio = Median(series[1].wall) / Median(series[0].wall);
  const bool cpuMet = cpuRatio <= kCpuBar, wallMet = wallRatio <= kWallBar;
  std::printf("  by default, CPU over TLS at most %.1fx of plain:  %.2fx  %s\n", kCpuBar, cpuRatio,
              cpuMet ? "met" : "NOT met");
  std::printf("  by default, wall over TLS at most %.1fx of plain: %.2fx  %s\n", kWallBar, wallRatio,
              wallMet ? "met" : "NOT met");
  return cpuMet && wallMet ? 0 : 3;
}
