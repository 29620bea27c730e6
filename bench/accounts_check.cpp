// `tallyfen --check --accounts` over four accounts, each a Dovecot of its own
// with 5,000 messages, reached through a relay that delays each direction by
// 10 ms (a wide-area link): the wall time of the four at once beside that of
// the slowest account checked alone. The bar: at most 1.3 times the slowest
// account's, not the sum of the four.
//
// Then the peak memory of `--check --accounts --json` straight to the four
// Dovecots, beside that of one account checked alone: the program's own
// (VmHWM, read from /proc while it runs) and that of its checks. The bar: the
// program itself at most 1.5 times one account's check, whatever the four
// print.
//
//   bench_accounts_check [runs]      (default 3)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/support/tcp_relay.h"

extern char** environ;

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-pass-2024";
constexpr size_t kAccounts = 4;
constexpr size_t kMessages = 5000;
constexpr std::chrono::milliseconds kDelay{10};
constexpr double kBar = 1.3;
constexpr double kMemoryBar = 1.5;

// One account: a Dovecot of its own serving a generated mailbox.
struct Account {
  std::string name;
  MailboxBuilder mailbox;
  DovecotServer server{kUser, kPassword};
  std::string expected;  // its listing, the lines after the count line

  Account(std::string accountName, uint64_t seed) : name(std::move(accountName)), mailbox(seed) {
    mailbox.AddGenerated(kMessages, 0.05);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
    for (const std::string& line : mailbox.ExpectedListing()) expected += line + "\n";
  }
};

// The settings file naming each account with its port.
void WriteSettings(const std::vector<std::unique_ptr<Account>>& accounts, const std::vector<int>& ports,
                   const std::string& settings) {
  std::string text =
      "[defaults]\nuser = \"" + std::string(kUser) + "\"\npassword-command = \"echo " + kPassword + "\"\n";
  for (size_t i = 0; i < accounts.size(); ++i)
    text += "[account." + accounts[i]->name + "]\nserver = \"127.0.0.1:" + std::to_string(ports[i]) + "\"\n";
  WriteWholeFile(settings, text);
}

// Fresh relays (a relay serves one connection and waits for it) for the
// accounts to be checked, all of them or the one `only`, and the settings
// file naming them.
struct Relays {
  std::vector<std::unique_ptr<TcpRelay>> all;
  Relays(const std::vector<std::unique_ptr<Account>>& accounts, const std::string& settings, int only = -1) {
    std::vector<int> ports;
    for (size_t i = 0; i < accounts.size(); ++i) {
      ports.push_back(accounts[i]->server.Port());
      if (only < 0 || static_cast<size_t>(only) == i) {
        all.push_back(std::make_unique<TcpRelay>(ports.back(), std::numeric_limits<size_t>::max(), kDelay));
        ports.back() = all.back()->Port();
      }
    }
    WriteSettings(accounts, ports, settings);
  }
};

// A process's peak resident memory so far in KiB (VmHWM), 0 when it is gone.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The peak memory of a running program and of its child processes, read
// every 2 ms until it ends: since a program's VmHWM counts only what it has
// touched since it started, nothing of this process is counted.
struct Sampled {
  int status = -1;
  long programKiB = 0;
  long childKiB = 0;  // the largest child's
  size_t printed = 0;
};

Sampled RunSampled(const std::vector<std::string>& arguments, const std::string& outPath) {
  std::vector<std::string> texts = arguments;
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  Sampled sampled;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return sampled;
  posix_spawn_file_actions_destroy(&actions);
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    sampled.programKiB = std::max(sampled.programKiB, PeakKiB(pid));
    std::ifstream list(children);
    for (pid_t child; list >> child;) sampled.childKiB = std::max(sampled.childKiB, PeakKiB(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sampled.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream out(outPath, std::ios::binary | std::ios::ate);
  sampled.printed = static_cast<size_t>(out.tellg());
  return sampled;
}

// The account's listing after its count line, in `out` from its header on
// (or from the start for a single account).
bool Lists(const std::string& out, const Account& account, bool underHeader) {
  size_t start = 0;
  if (underHeader) {
    start = out.find("== " + account.name + " ==\n");
    if (start == std::string::npos) return false;
    start = out.find('\n', start) + 1;
  }
  const size_t listing = out.find('\n', start) + 1;
  return out.compare(listing, account.expected.size(), account.expected) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ProcessLauncher launcher;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::unique_ptr<Account>> accounts;
  for (size_t i = 0; i < kAccounts; ++i)
    accounts.push_back(std::make_unique<Account>("box" + std::to_string(i + 1), 101 + i));
  char folderName[] = "/tmp/tallyfen_bench_accounts_XXXXXX";
  const std::string folder = mkdtemp(folderName);
  const std::string settings = folder + "/accounts.toml";
  const std::string program = ExecutableDirectory() + "/tallyfen";

  std::vector<double> slowestAlone, together, sumAlone;
  std::vector<std::vector<double>> alone(kAccounts);
  for (int run = 0; run < runs; ++run) {
    double slowest = 0, sum = 0;
    for (size_t i = 0; i < kAccounts; ++i) {
      const Relays relays(accounts, settings, static_cast<int>(i));
      const ProcessResult result =
          launcher.Run({program, "--check", "--account", accounts[i]->name, "--config", settings}, "");
      if (result.exitStatus != 0 || !Lists(result.out, *accounts[i], false)) {
        std::fprintf(stderr, "%s alone failed (status %d): %s\n", accounts[i]->name.c_str(),
                     result.exitStatus, result.err.c_str());
        return 1;
      }
      alone[i].push_back(result.wallSeconds);
      slowest = std::max(slowest, result.wallSeconds);
      sum += result.wallSeconds;
    }
    slowestAlone.push_back(slowest);
    sumAlone.push_back(sum);
    const Relays relays(accounts, settings);
    const ProcessResult result = launcher.Run({program, "--check", "--accounts", "--config", settings}, "");
    bool listed = result.exitStatus == 0;
    for (const auto& account : accounts) listed = listed && Lists(result.out, *account, true);
    if (!listed) {
      std::fprintf(stderr, "--accounts failed (status %d): %s\n", result.exitStatus, result.err.c_str());
      return 1;
    }
    together.push_back(result.wallSeconds);
    std::printf("run %d: slowest alone %.3f s, sum alone %.3f s, --accounts %.3f s (CPU %.3f s)\n", run + 1,
                slowest, sum, result.wallSeconds, result.cpuSeconds);
  }

  // Peak memory, straight to the Dovecots.
  std::vector<int> ports;
  for (const auto& account : accounts) ports.push_back(account->server.Port());
  WriteSettings(accounts, ports, settings);
  std::vector<double> oneAlone, programPeak, childPeak, printed;
  for (int run = 0; run < runs; ++run) {
    const ProcessResult one = launcher.Run(
        {program, "--check", "--account", accounts[0]->name, "--config", settings, "--json"}, "");
    const Sampled all =
        RunSampled({program, "--check", "--accounts", "--config", settings, "--json"}, folder + "/out.jsonl");
    if (one.exitStatus != 0 || all.status != 0) {
      std::fprintf(stderr, "--json failed (status %d alone, %d for --accounts)\n", one.exitStatus,
                   all.status);
      return 1;
    }
    oneAlone.push_back(static_cast<double>(one.maxRssKiB));
    programPeak.push_back(static_cast<double>(all.programKiB));
    childPeak.push_back(static_cast<double>(all.childKiB));
    printed.push_back(static_cast<double>(all.printed));
    std::printf(
        "run %d: one account alone %ld KiB; --accounts --json: program %ld KiB, largest check %ld KiB, "
        "%zu bytes printed\n",
        run + 1, one.maxRssKiB, all.programKiB, all.childKiB, all.printed);
  }
  RunProcess({"/bin/rm", "-rf", folder}, "");

  std::printf("\n%zu accounts of %zu messages each, through a %lld ms relay; medians of %d runs\n", kAccounts,
              kMessages, static_cast<long long>(kDelay.count()), runs);
  for (size_t i = 0; i < kAccounts; ++i)
    std::printf("%-28s %8.3f s\n", (accounts[i]->name + " alone").c_str(), Median(alone[i]));
  const double ratio = Median(together) / Median(slowestAlone);
  std::printf("%-28s %8.3f s\n", "slowest account alone", Median(slowestAlone));
  std::printf("%-28s %8.3f s\n", "the four one after another", Median(sumAlone));
  std::printf("%-28s %8.3f s\n", "--accounts", Median(together));
  std::printf("bar: --accounts at most %.1fx the slowest account alone: %.2fx, %s\n", kBar, ratio,
              ratio <= kBar ? "met" : "NOT met");
  const double memoryRatio = Median(programPeak) / Median(oneAlone);
  std::printf("%-28s %8.0f KiB\n", "one account alone, --json", Median(oneAlone));
  std::printf("%-28s %8.0f KiB (%.0f bytes printed)\n", "--accounts --json: program", Median(programPeak),
              Median(printed));
  std::printf("%-28s %8.0f KiB\n", "--accounts --json: a check", Median(childPeak));
  std::printf("bar: --accounts --json at most %.1fx one account's memory: %.2fx, %s\n", kMemoryBar,
              memoryRatio, memoryRatio <= kMemoryBar ? "met" : "NOT met");
  return ratio <= kBar && memoryRatio <= kMemoryBar ? 0 : 3;
}
