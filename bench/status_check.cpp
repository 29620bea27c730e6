// End-to-end cost of `tallyfen --check` against a Dovecot of our own, beside
// a Python standard-library script doing the same job over the same mailbox:
//  1. on loopback: wall time, CPU time and peak memory of each, at 1,000 and
//     20,000 messages;
//  2. through a relay that delays each direction by 10 ms (a wide-area link),
//     2,000 messages: tallyfen, tallyfen --pipelining off, and Python;
//  3. through microsocks (SOCKS 5) on loopback, 3,000 messages: tallyfen
//     through the proxy and directly.
//
//   bench_status_check [runs]      (default 5 runs of each program; the slow
//                                   runs through the relay at most 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/socks_server.h"
#include "tests/support/tcp_relay.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";
// Debian's own interpreter: a version-manager shim found first on PATH would
// add its start-up time to every Python run.
const char kPython[] = "/usr/bin/python3";

std::vector<std::string> ExpectedLines(const MailboxBuilder& mailbox) {
  std::vector<std::string> lines = mailbox.ExpectedListing();
  for (std::string& line : lines) line += "\n";
  return lines;
}

bool Run(ProcessLauncher& launcher, const std::vector<std::string>& argv, const char* who,
         std::vector<ProcessResult>& runs) {
  ProcessResult result = launcher.Run(argv, std::string(kPassword) + "\n");
  if (result.exitStatus != 0) {
    std::fprintf(stderr, "%s failed (status %d): %s\n", who, result.exitStatus, result.err.c_str());
    return false;
  }
  runs.push_back(std::move(result));
  return true;
}

// A Dovecot of its own serving a generated mailbox of `count` messages.
struct Served {
  MailboxBuilder mailbox;
  DovecotServer server{kUser, kPassword};
  std::string expected;

  Served(size_t count, uint64_t seed) : mailbox(seed) {
    mailbox.AddGenerated(count, 0.05);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
    for (const std::string& line : ExpectedLines(mailbox)) expected += line;
  }
  std::string Address(int port = 0) const {
    return server.Host() + ":" + std::to_string(port ? port : server.Port());
  }
};

// The message numbers of a listing (the lines after the count line).
std::vector<std::string> ListedNumbers(const std::string& listing) {
  std::vector<std::string> numbers;
  for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
    numbers.push_back(listing.substr(start, listing.find("  ", start) - start));
  return numbers;
}

// The listing after the count line is the mailbox's bug reports: exactly for
// tallyfen, by number for Python (whose decoder may render a subject
// differently).
bool ListsTheMailbox(const ProcessResult& result, const Served& served, bool exact, const char* who) {
  const std::string listing = result.out.substr(result.out.find('\n') + 1);
  if (exact ? listing == served.expected : ListedNumbers(listing) == ListedNumbers(served.expected))
    return true;
  std::fprintf(stderr, "%s: the listing differs from the mailbox's bug reports\n", who);
  return false;
}

// Runs `argv` `runs` times, each time with a fresh relay in front of the
// server when `relayDelay` is given, and checks every listing.
bool Runs(ProcessLauncher& launcher, const Served& served, int runs, const std::vector<std::string>& argvTail,
          const std::vector<std::string>& argvHead, const char* who, std::optional<int> relayDelay,
          std::vector<ProcessResult>& results) {
  for (int i = 0; i < runs; ++i) {
    std::optional<TcpRelay> relay;
    if (relayDelay) {
      relay.emplace(served.server.Port(), std::numeric_limits<size_t>::max(),
                    std::chrono::milliseconds(*relayDelay));
    }
    std::vector<std::string> argv = argvHead;
    argv.push_back(served.Address(relay ? relay->Port() : 0));
    argv.insert(argv.end(), argvTail.begin(), argvTail.end());
    const bool exact = argvHead.front() != kPython;
    if (!Run(launcher, argv, who, results) || !ListsTheMailbox(results.back(), served, exact, who))
      return false;
  }
  return true;
}

void PrintRow(size_t messages, const char* program, const Figures& figures) {
  std::printf("%-8zu %-22s %10.3f %10.3f %12ld\n", messages, program, figures.wall, figures.cpu,
              figures.rssKiB);
}

}  // namespace

int main(int argc, char** argv) {
  // Made first, while this process is small: the programs' peak memory is
  // then their own, not the mailbox builder's.
  ProcessLauncher launcher;
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  const int slowRuns = std::min(runs, 3);
  const std::string tallyfen = ExecutableDirectory() + "/tallyfen";
  // A compiler cache may give this file's name relative to the build folder,
  // where the program is.
  std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('.')) + ".py";
  if (script[0] != '/') script = ExecutableDirectory() + "/" + script;
  const std::vector<std::string> ours = {tallyfen, "--check", "--server"};
  const std::vector<std::string> python = {kPython, script, "--check", "--server"};
  const std::vector<std::string> user = {"--user", kUser};
  const std::vector<std::string> sequential = {"--user", kUser, "--pipelining", "off"};

  std::printf("%-8s %-22s %10s %10s %12s\n", "messages", "program", "wall s", "cpu s", "peak KiB");
  // 1. Loopback.
  Figures loopOurs[2], loopPython[2];
  const size_t sizes[2] = {1000, 20000};
  for (int s = 0; s < 2; ++s) {
    Served served(sizes[s], 2024 + s);
    // The first scan also makes the server build its index; it is not timed.
    std::vector<ProcessResult> warmUp, ourRuns, pythonRuns;
    if (!Runs(launcher, served, 1, user, ours, "tallyfen", {}, warmUp)) return 1;
    for (int i = 0; i < runs; ++i) {
      if (!Runs(launcher, served, 1, user, ours, "tallyfen", {}, ourRuns) ||
          !Runs(launcher, served, 1, user, python, "status_check.py", {}, pythonRuns))
        return 1;
    }
    loopOurs[s] = Medians(ourRuns);
    loopPython[s] = Medians(pythonRuns);
    PrintRow(sizes[s], "tallyfen", loopOurs[s]);
    PrintRow(sizes[s], "python", loopPython[s]);
  }

  // 2. A link with 10 ms each way.
  const size_t wanSize = 2000;
  Figures wanOurs, wanSequential, wanPython;
  {
    Served served(wanSize, 2026);
    std::vector<ProcessResult> warmUp, ourRuns, sequentialRuns, pythonRuns;
    if (!Runs(launcher, served, 1, user, ours, "tallyfen", {}, warmUp) ||
        !Runs(launcher, served, runs, user, ours, "tallyfen (relay)", 10, ourRuns) ||
        !Runs(launcher, served, slowRuns, sequential, ours, "tallyfen off (relay)", 10, sequentialRuns) ||
        !Runs(launcher, served, slowRuns, user, python, "status_check.py (relay)", 10, pythonRuns))
      return 1;
    wanOurs = Medians(ourRuns);
    wanSequential = Medians(sequentialRuns);
    wanPython = Medians(pythonRuns);
    PrintRow(wanSize, "tallyfen, 10 ms relay", wanOurs);
    PrintRow(wanSize, "off, 10 ms relay", wanSequential);
    PrintRow(wanSize, "python, 10 ms relay", wanPython);
  }

  // 3. Through microsocks.
  const size_t socksSize = 3000;
  Figures socksOurs, socksDirect;
  {
    Served served(socksSize, 2027);
    SocksServer proxy(SocksServer::kMicrosocks);
    proxy.Start();
    const std::vector<std::string> viaProxy = {
        "--user", kUser, "--proxy", "socks5://" + proxy.Host() + ":" + std::to_string(proxy.Port())};
    std::vector<ProcessResult> warmUp, proxyRuns, directRuns;
    if (!Runs(launcher, served, 1, user, ours, "tallyfen", {}, warmUp)) return 1;
    for (int i = 0; i < runs; ++i) {
      if (!Runs(launcher, served, 1, viaProxy, ours, "tallyfen (microsocks)", {}, proxyRuns) ||
          !Runs(launcher, served, 1, user, ours, "tallyfen", {}, directRuns))
        return 1;
    }
    socksOurs = Medians(proxyRuns);
    socksDirect = Medians(directRuns);
    PrintRow(socksSize, "tallyfen, microsocks", socksOurs);
    PrintRow(socksSize, "tallyfen, direct", socksDirect);
  }

  std::printf(
      "\nMedians of %d runs each (%d through the relay with --pipelining off and for Python). Bars:\n", runs,
      slowRuns);
  int unmet = 0;
  const auto bar = [&unmet](const char* text, bool met) {
    std::printf("  %-72s %s\n", text, met ? "met" : "NOT met");
    if (!met) ++unmet;
  };
  char text[256];
  std::snprintf(text, sizeof text, "loopback 20,000: wall at most 1/3 of Python's: %.3f s vs %.3f s (1/%.2f)",
                loopOurs[1].wall, loopPython[1].wall, loopPython[1].wall / loopOurs[1].wall);
  bar(text, loopOurs[1].wall * 3 <= loopPython[1].wall);
  std::snprintf(text, sizeof text, "loopback 20,000: CPU at most 1/5 of Python's: %.3f s vs %.3f s (1/%.2f)",
                loopOurs[1].cpu, loopPython[1].cpu, loopPython[1].cpu / loopOurs[1].cpu);
  bar(text, loopOurs[1].cpu * 5 <= loopPython[1].cpu);
  const long growth = loopOurs[1].rssKiB - loopOurs[0].rssKiB;
  std::snprintf(text, sizeof text, "peak memory 1,000 to 20,000 within 1 MiB: %ld KiB to %ld KiB (%+ld KiB)",
                loopOurs[0].rssKiB, loopOurs[1].rssKiB, growth);
  bar(text, growth <= 1024 && growth >= -1024);
  std::snprintf(text, sizeof text,
                "10 ms relay 2,000: at least 20x faster than off: %.3f s vs %.3f s (%.1fx)", wanOurs.wall,
                wanSequential.wall, wanSequential.wall / wanOurs.wall);
  bar(text, wanOurs.wall * 20 <= wanSequential.wall);
  std::snprintf(text, sizeof text,
                "10 ms relay 2,000: at least 30x faster than Python: %.3f s vs %.3f s (%.1fx)", wanOurs.wall,
                wanPython.wall, wanPython.wall / wanOurs.wall);
  bar(text, wanOurs.wall * 30 <= wanPython.wall);
  std::snprintf(text, sizeof text, "microsocks 3,000: at most 2x the direct time: %.3f s vs %.3f s (%.2fx)",
                socksOurs.wall, socksDirect.wall, socksOurs.wall / socksDirect.wall);
  bar(text, socksOurs.wall <= 2 * socksDirect.wall);
  return unmet == 0 ? 0 : 3;
}
