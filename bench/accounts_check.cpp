// `tallyfen --check --accounts` over four accounts, each a Dovecot of its own
// with 5,000 messages, reached through a relay that delays each direction by
// 10 ms (a wide-area link): the wall time of the four at once beside that of
// the slowest account checked alone. The bar: at most 1.3 times the slowest
// account's, not the sum of the four.
//
//   bench_accounts_check [runs]      (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/support/tcp_relay.h"

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench-pass-2024";
constexpr size_t kAccounts = 4;
constexpr size_t kMessages = 5000;
constexpr std::chrono::milliseconds kDelay{10};
constexpr double kBar = 1.3;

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

// Fresh relays (a relay serves one connection and waits for it) for the
// accounts to be checked, all of them or the one `only`, and the settings
// file naming them.
struct Relays {
  std::vector<std::unique_ptr<TcpRelay>> all;
  Relays(const std::vector<std::unique_ptr<Account>>& accounts, const std::string& settings, int only = -1) {
    std::string text =
        "[defaults]\nuser = \"" + std::string(kUser) + "\"\npassword-command = \"echo " + kPassword + "\"\n";
    for (size_t i = 0; i < accounts.size(); ++i) {
      int port = accounts[i]->server.Port();
      if (only < 0 || static_cast<size_t>(only) == i) {
        all.push_back(std::make_unique<TcpRelay>(port, std::numeric_limits<size_t>::max(), kDelay));
        port = all.back()->Port();
      }
      text += "[account." + accounts[i]->name + "]\nserver = \"127.0.0.1:" + std::to_string(port) + "\"\n";
    }
    WriteWholeFile(settings, text);
  }
};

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
  return ratio <= kBar ? 0 : 3;
}
