// What starting the command line costs, beside Debian's mpop (a small POP3
// client written in C) against the same Dovecot:
//  1. `tallyfen --version` against `mpop --version`;
//  2. a check of a one-message mailbox against `mpop --serverinfo` (connect,
//     greeting, capabilities, log in, capabilities, log out);
//  3. the check's peak memory at 1 and at 20,000 messages.
// The runs of the two programs are paired (one of each in turn) so that a
// busy machine weighs on both alike. Wall and CPU seconds and peak memory are
// medians.
//
//   bench_startup [runs]      (default 21)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";

bool Run(ProcessLauncher& launcher, const std::vector<std::string>& argv, const std::string& input,
         std::vector<ProcessResult>& runs) {
  ProcessResult result = launcher.Run(argv, input);
  if (result.exitStatus != 0) {
    std::fprintf(stderr, "%s failed (status %d): %s%s\n", argv[0].c_str(), result.exitStatus,
                 result.out.c_str(), result.err.c_str());
    return false;
  }
  runs.push_back(std::move(result));
  return true;
}

void PrintRow(const char* what, const Figures& figures) {
  std::printf("%-40s %10.4f %10.4f %12ld\n", what, figures.wall, figures.cpu, figures.rssKiB);
}

// Runs `ours` and `theirs` in turn `runs` times (after one run of each that
// is not counted) and prints their medians.
bool Paired(ProcessLauncher& launcher, int runs, const std::vector<std::string>& ours,
            const std::vector<std::string>& theirs, const char* ourName, const char* theirName,
            Figures& ourFigures, Figures& theirFigures) {
  std::vector<ProcessResult> warmUp, ourRuns, theirRuns;
  const std::string input = std::string(kPassword) + "\n";
  if (!Run(launcher, ours, input, warmUp) || !Run(launcher, theirs, "", warmUp)) return false;
  for (int i = 0; i < runs; ++i) {
    if (!Run(launcher, ours, input, ourRuns) || !Run(launcher, theirs, "", theirRuns)) return false;
  }
  ourFigures = Medians(ourRuns);
  theirFigures = Medians(theirRuns);
  PrintRow(ourName, ourFigures);
  PrintRow(theirName, theirFigures);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Made first, while this process is small: the programs' peak memory is
  // then their own.
  ProcessLauncher launcher;
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  if (runs < 1) runs = 1;
  const std::string tallyfen = ExecutableDirectory() + "/tallyfen";
  const std::string mpop = FindProgram("mpop");
  if (mpop.empty()) {
    std::fprintf(stderr, "mpop is not installed (apt-get install mpop)\n");
    return 1;
  }

  std::printf("%-40s %10s %10s %12s\n", "run", "wall s", "cpu s", "peak KiB");
  Figures ourVersion, theirVersion, ourCheck, theirInfo, bigCheck;
  if (!Paired(launcher, runs, {tallyfen, "--version"}, {mpop, "--version"}, "tallyfen --version",
              "mpop --version", ourVersion, theirVersion))
    return 1;

  {
    MailboxBuilder mailbox(2026);
    mailbox.AddGenerated(1, 1.0);
    DovecotServer server(kUser, kPassword);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
    const std::string port = std::to_string(server.Port());
    // mpop reads the password from a command; without one it tries an empty
    // password, and the server's delay after a failed login would count.
    char passwordFile[] = "/tmp/bench_startup_XXXXXX";
    const int fd = mkstemp(passwordFile);
    if (fd < 0 || write(fd, kPassword, sizeof kPassword - 1) < 0) return 1;
    close(fd);
    if (!Paired(
            launcher, runs, {tallyfen, "--check", "--server", server.Host() + ":" + port, "--user", kUser},
            {mpop, "--serverinfo", "--host=" + server.Host(), "--port=" + port, "--tls=off", "--auth=user",
             std::string("--user=") + kUser, std::string("--passwordeval=cat ") + passwordFile},
            "tallyfen --check, 1 message", "mpop --serverinfo", ourCheck, theirInfo)) {
      unlink(passwordFile);
      return 1;
    }
    unlink(passwordFile);
  }

  {
    const int bigRuns = std::min(runs, 5);
    MailboxBuilder mailbox(2027);
    mailbox.AddGenerated(20000, 0.05);
    DovecotServer server(kUser, kPassword);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
    const std::vector<std::string> check = {tallyfen,   "--check",
                                            "--server", server.Host() + ":" + std::to_string(server.Port()),
                                            "--user",   kUser};
    std::vector<ProcessResult> warmUp, bigRunsDone;
    const std::string input = std::string(kPassword) + "\n";
    if (!Run(launcher, check, input, warmUp)) return 1;
    for (int i = 0; i < bigRuns; ++i) {
      if (!Run(launcher, check, input, bigRunsDone)) return 1;
    }
    bigCheck = Medians(bigRunsDone);
    PrintRow("tallyfen --check, 20,000 messages", bigCheck);
  }

  std::printf("\nMedians of %d paired runs (5 at 20,000 messages). Bars:\n", runs);
  int unmet = 0;
  const auto bar = [&unmet](const char* text, bool met) {
    std::printf("  %-64s %s\n", text, met ? "met" : "NOT met");
    if (!met) ++unmet;
  };
  bar("--version: wall at most mpop --version's", ourVersion.wall <= theirVersion.wall);
  bar("--version: CPU at most mpop --version's", ourVersion.cpu <= theirVersion.cpu);
  bar("1-message check: wall at most mpop --serverinfo's", ourCheck.wall <= theirInfo.wall);
  bar("1-message check: CPU at most mpop --serverinfo's", ourCheck.cpu <= theirInfo.cpu);
  bar("1-message check: peak memory at most 8 MB", ourCheck.rssKiB * 1024 <= 8000000);
  bar("20,000-message check: peak memory at most 8 MB", bigCheck.rssKiB * 1024 <= 8000000);
  return unmet == 0 ? 0 : 2;
}
