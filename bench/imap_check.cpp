// End-to-end cost of `tallyfen --check` on an IMAP server beside the same
// check on POP3 (pipelined), both against one Dovecot serving one Maildir,
// and beside a Python standard-library script (imaplib and email) doing the
// IMAP check:
//  1. on loopback, 1,000 and 20,000 messages: wall time, CPU time and peak
//     memory of each;
//  2. through a relay that delays each direction by 10 ms, 2,000 messages:
//     IMAP beside POP3.
//
//  3. with BEFORE (another build's tallyfen program), that program's POP3 and
//     IMAP checks take turns with this build's at 20,000 messages.
//
//   bench_imap_check [runs] [BEFORE]      (default 5 runs of each program)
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
#include "tests/support/tcp_relay.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";
const char kPython[] = "/usr/bin/python3";

// One Dovecot serving a generated mailbox over POP3 and IMAP.
struct Served {
  MailboxBuilder mailbox;
  DovecotServer server{kUser, kPassword};
  std::string expected;

  Served(size_t count, uint64_t seed) : mailbox(seed) {
    mailbox.AddGenerated(count, 0.05);
    mailbox.WriteMaildir(server.MaildirPath());
    server.EnableImap();
    server.Start();
    for (const std::string& line : mailbox.ExpectedListing()) expected += line + "\n";
  }
};

// The message numbers of a listing.
std::vector<std::string> ListedNumbers(const std::string& listing) {
  std::vector<std::string> numbers;
  for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
    numbers.push_back(listing.substr(start, listing.find("  ", start) - start));
  return numbers;
}

enum TWho { kPop3, kImap, kPythonImap, kPop3Before, kImapBefore };
const char* const kNames[] = {"tallyfen pop3", "tallyfen imap", "python imaplib", "before: tallyfen pop3",
                              "before: tallyfen imap"};
// Another build's program, for the BEFORE rows.
std::string gBefore;

// Runs one check, with a fresh relay in front of the server when `delay` is
// given, and checks its listing: exactly for tallyfen, by number for Python.
bool RunOnce(ProcessLauncher& launcher, const Served& served, TWho who, std::optional<int> delay,
             std::vector<ProcessResult>& results) {
  const bool pop3 = who == kPop3 || who == kPop3Before;
  const int port = pop3 ? served.server.Port() : served.server.ImapPort();
  std::optional<TcpRelay> relay;
  if (delay) relay.emplace(port, std::numeric_limits<size_t>::max(), std::chrono::milliseconds(*delay));
  const std::string address = DovecotServer::Host() + ":" + std::to_string(relay ? relay->Port() : port);
  std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('.')) + ".py";
  if (script[0] != '/') script = ExecutableDirectory() + "/" + script;
  std::vector<std::string> argv;
  if (who == kPythonImap) {
    argv = {kPython, script, "--check", "--server", address, "--user", kUser};
  } else {
    const bool before = who == kPop3Before || who == kImapBefore;
    argv = {before ? gBefore : ExecutableDirectory() + "/tallyfen",
            "--check",
            "--server",
            (pop3 ? "" : "imap://") + address,
            "--user",
            kUser};
  }
  ProcessResult result = launcher.Run(argv, std::string(kPassword) + "\n");
  if (result.exitStatus != 0) {
    std::fprintf(stderr, "%s failed (status %d): %s\n", kNames[who], result.exitStatus, result.err.c_str());
    return false;
  }
  const std::string listing = result.out.substr(result.out.find('\n') + 1);
  if (who == kPythonImap ? ListedNumbers(listing) != ListedNumbers(served.expected)
                         : listing != served.expected) {
    std::fprintf(stderr, "%s: the listing differs from the mailbox's bug reports\n", kNames[who]);
    return false;
  }
  results.push_back(std::move(result));
  return true;
}

void PrintRow(size_t messages, const std::string& what, const Figures& figures) {
  std::printf("%-8zu %-30s %10.3f %10.3f %12ld\n", messages, what.c_str(), figures.wall, figures.cpu,
              figures.rssKiB);
}

}  // namespace

int main(int argc, char** argv) {
  ProcessLauncher launcher;
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  if (argc > 2) gBefore = argv[2];
  std::printf("%-8s %-30s %10s %10s %12s\n", "messages", "program", "wall s", "cpu s", "peak KiB");

  // 1. Loopback; the programs take turns, so that a noisy moment hits all.
  Figures loop[2][5];
  const size_t sizes[2] = {1000, 20000};
  for (int s = 0; s < 2; ++s) {
    Served served(sizes[s], 4040 + s);
    std::vector<ProcessResult> results[5], warmUp;
    // The first scans make the server build its indexes and caches.
    if (!RunOnce(launcher, served, kPop3, {}, warmUp) || !RunOnce(launcher, served, kImap, {}, warmUp))
      return 1;
    std::vector<TWho> programs = {kPop3, kImap, kPythonImap};
    if (!gBefore.empty() && s == 1) programs.insert(programs.end(), {kPop3Before, kImapBefore});
    for (int i = 0; i < runs; ++i)
      for (TWho who : programs)
        if (!RunOnce(launcher, served, who, {}, results[who])) return 1;
    for (TWho who : programs) {
      loop[s][who] = Medians(results[who]);
      PrintRow(sizes[s], kNames[who], loop[s][who]);
    }
  }

  // 2. A link with 10 ms each way.
  const size_t wanSize = 2000;
  Figures wan[2];
  {
    Served served(wanSize, 4046);
    std::vector<ProcessResult> results[2], warmUp;
    if (!RunOnce(launcher, served, kPop3, {}, warmUp) || !RunOnce(launcher, served, kImap, {}, warmUp))
      return 1;
    for (int i = 0; i < runs; ++i)
      for (TWho who : {kPop3, kImap})
        if (!RunOnce(launcher, served, who, 10, results[who])) return 1;
    for (TWho who : {kPop3, kImap}) {
      wan[who] = Medians(results[who]);
      PrintRow(wanSize, std::string(kNames[who]) + ", 10 ms relay", wan[who]);
    }
  }

  const Figures& pop3 = loop[1][kPop3];
  const Figures& imap = loop[1][kImap];
  const Figures& python = loop[1][kPythonImap];
  const double rssGrowth =
      static_cast<double>(loop[1][kImap].rssKiB) / static_cast<double>(loop[0][kImap].rssKiB);
  struct Bar {
    const char* text;
    double value;
    bool met;
  } bars[] = {
      {"20,000: IMAP wall / POP3 pipelined wall (at most 1)", imap.wall / pop3.wall, imap.wall <= pop3.wall},
      {"20,000: Python imaplib wall / IMAP wall (at least 5)", python.wall / imap.wall,
       python.wall >= 5 * imap.wall},
      {"10 ms relay, 2,000: IMAP wall / POP3 wall (at most 1.5)", wan[kImap].wall / wan[kPop3].wall,
       wan[kImap].wall <= 1.5 * wan[kPop3].wall},
      {"IMAP peak memory 20,000 / 1,000 (flat: at most 1.1)", rssGrowth, rssGrowth <= 1.1},
  };
  bool allMet = true;
  std::printf("\n");
  for (const Bar& bar : bars) {
    std::printf("%-58s %8.2f  %s\n", bar.text, bar.value, bar.met ? "met" : "NOT MET");
    allMet = allMet && bar.met;
  }
  if (!gBefore.empty()) {
    const Figures& pop3Before = loop[1][kPop3Before];
    const Figures& imapBefore = loop[1][kImapBefore];
    const Bar beside[] = {
        {"20,000: POP3 wall / before (at most 1.05)", pop3.wall / pop3Before.wall,
         pop3.wall <= 1.05 * pop3Before.wall},
        {"20,000: POP3 CPU / before (at most 1.05)", pop3.cpu / pop3Before.cpu,
         pop3.cpu <= 1.05 * pop3Before.cpu},
        {"20,000: IMAP wall / before (at most 1.05)", imap.wall / imapBefore.wall,
         imap.wall <= 1.05 * imapBefore.wall},
        {"20,000: IMAP CPU / before (at most 1.05)", imap.cpu / imapBefore.cpu,
         imap.cpu <= 1.05 * imapBefore.cpu},
    };
    for (const Bar& bar : beside) {
      std::printf("%-58s %8.2f  %s\n", bar.text, bar.value, bar.met ? "met" : "NOT MET");
      allMet = allMet && bar.met;
    }
  }
  return allMet ? 0 : 3;
}
