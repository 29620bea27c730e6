// End-to-end cost of `tallyfen --check` against a Dovecot of our own, beside
// a Python standard-library script doing the same job over the same mailbox:
// wall time, CPU time and peak memory of each, at 1,000 and 20,000 messages.
//
//   bench_status_check [runs]      (default 5 runs of each program per size)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";
// Debian's own interpreter: a version-manager shim found first on PATH would
// add its start-up time to every Python run.
const char kPython[] = "/usr/bin/python3";

struct Figures {
  double wall, cpu;
  long rssKiB;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Figures Medians(const std::vector<ProcessResult>& runs) {
  std::vector<double> wall, cpu, rss;
  for (const ProcessResult& run : runs) {
    wall.push_back(run.wallSeconds);
    cpu.push_back(run.cpuSeconds);
    rss.push_back(static_cast<double>(run.maxRssKiB));
  }
  return {Median(wall), Median(cpu), static_cast<long>(Median(rss))};
}

// The message numbers listed after the count line, to compare the two programs.
std::vector<std::string> ListedNumbers(const std::string& out) {
  std::vector<std::string> numbers;
  size_t start = out.find('\n');
  while (start != std::string::npos && start + 1 < out.size()) {
    size_t end = out.find('\n', start + 1);
    std::string line = out.substr(start + 1, end - start - 1);
    numbers.push_back(line.substr(0, line.find("  ")));
    start = end;
  }
  return numbers;
}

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

}  // namespace

int main(int argc, char** argv) {
  // Made first, while this process is small: the programs' peak memory is
  // then their own, not the mailbox builder's.
  ProcessLauncher launcher;
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::string tallyfen = ExecutableDirectory() + "/tallyfen";
  std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('.')) + ".py";

  std::printf("%-8s %-8s %10s %10s %12s %8s\n", "messages", "program", "wall s", "cpu s", "peak KiB",
              "listed");
  Figures ours[2], python[2];
  const size_t sizes[2] = {1000, 20000};
  for (int s = 0; s < 2; ++s) {
    MailboxBuilder mailbox(2024 + s);
    mailbox.AddGenerated(sizes[s], 0.05);
    DovecotServer server(kUser, kPassword);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
    std::string address = server.Host() + ":" + std::to_string(server.Port());
    std::vector<std::string> ourArgv = {tallyfen, "--check", "--server", address, "--user", kUser};
    std::vector<std::string> pythonArgv = {kPython, script, "--check", "--server", address, "--user", kUser};

    // The first scan also makes the server build its index; it is not timed,
    // but its listing must be the mailbox's.
    std::vector<ProcessResult> warmUp;
    if (!Run(launcher, ourArgv, "tallyfen", warmUp)) return 1;
    std::string out = warmUp[0].out;
    std::string listing = out.substr(out.find('\n') + 1);
    std::string expected;
    for (const std::string& line : ExpectedLines(mailbox)) expected += line;
    if (listing != expected) {
      std::fprintf(stderr, "tallyfen's listing differs from the mailbox's bug reports\n");
      return 1;
    }

    std::vector<ProcessResult> ourRuns, pythonRuns;
    for (int i = 0; i < runs; ++i) {
      if (!Run(launcher, ourArgv, "tallyfen", ourRuns) ||
          !Run(launcher, pythonArgv, "status_check.py", pythonRuns))
        return 1;
    }
    if (ListedNumbers(pythonRuns[0].out) != ListedNumbers(out)) {
      std::fprintf(stderr, "the Python script listed other messages than tallyfen\n");
      return 1;
    }
    ours[s] = Medians(ourRuns);
    python[s] = Medians(pythonRuns);
    size_t listed = ListedNumbers(out).size();
    std::printf("%-8zu %-8s %10.3f %10.3f %12ld %8zu\n", sizes[s], "tallyfen", ours[s].wall, ours[s].cpu,
                ours[s].rssKiB, listed);
    std::printf("%-8zu %-8s %10.3f %10.3f %12ld %8zu\n", sizes[s], "python", python[s].wall, python[s].cpu,
                python[s].rssKiB, listed);
    std::printf("%-8zu %-8s %10.2fx %9.2fx %11.2fx\n", sizes[s], "ratio", python[s].wall / ours[s].wall,
                python[s].cpu / ours[s].cpu, static_cast<double>(python[s].rssKiB) / ours[s].rssKiB);
  }

  std::printf("\nMedians of %d runs each. Bars at 20,000 messages:\n", runs);
  bool wallMet = ours[1].wall * 2.6 <= python[1].wall;
  bool cpuMet = ours[1].cpu * 4 <= python[1].cpu;
  long growth = ours[1].rssKiB - ours[0].rssKiB;
  bool memoryMet = growth <= 1024;
  std::printf("  wall time at most 1/2.6 of Python's: %.3f s vs %.3f s (1/%.2f)  %s\n", ours[1].wall,
              python[1].wall, python[1].wall / ours[1].wall, wallMet ? "met" : "NOT met");
  std::printf("  CPU time at most 1/4 of Python's:    %.3f s vs %.3f s (1/%.2f)  %s\n", ours[1].cpu,
              python[1].cpu, python[1].cpu / ours[1].cpu, cpuMet ? "met" : "NOT met");
  std::printf("  peak memory within 1 MiB of 1,000 messages': %ld KiB vs %ld KiB (%+ld KiB)  %s\n",
              ours[1].rssKiB, ours[0].rssKiB, growth, memoryMet ? "met" : "NOT met");
  return wallMet && cpuMet && memoryMet ? 0 : 3;
}
