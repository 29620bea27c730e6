// Wall time of a check of 20,000 messages in the window (on the offscreen
// platform, the Status button clicked by the benchmark) beside
// `tallyfen --check` over the same Dovecot mailbox: what keeping the window
// alive during the check costs.
//
//   bench_window_check [runs]      (default 5 runs of each)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "window/form1.h"
#include "net/stack.h"
#include "platform/text/text_helpers.h"
#include "platform/vcl/application.h"
#include "platform/vcl/input.h"
#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"

namespace {

// The Dovecot server, the command line and the window all sign in with these; the command line
// reads the password from standard input, followed by a newline.
const char kUser[] = "bench";
const char kPassword[] = "bench pass 2024";
constexpr size_t kMessages = 20000;
// The window's median wall time may be at most this multiple of the --check median; for example,
// 2.0 s for --check allows up to 2.5 s.
constexpr double kBar = 1.25;

// User and system time of this process so far, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The microseconds are summed apart from the seconds, so a sum over one million still adds
  // correctly after dividing by 1e6.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  ProcessLauncher launcher;
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // A missing or non-numeric argument gives atoi's 0, which becomes a single run.
  if (runs < 1) runs = 1;
  // Set before the application is made, which reads it to choose the platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChooseTextSearchMode();
  InstallStackHooks();
  TApplication application(argc, argv);
  std::vector<std::string> failures;
  // Error boxes are caught here instead of being shown, and any caught text fails the run below.
  application.SetErrorBoxHook([&](const TErrorBox& box) { failures.push_back(box.Text); });

  MailboxBuilder mailbox(2024);
  mailbox.AddGenerated(kMessages, 0.05);
  DovecotServer server(kUser, kPassword);
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();
  const std::string address = server.Host() + ":" + std::to_string(server.Port());
  const std::vector<std::string> checkArgv = {
      ExecutableDirectory() + "/tallyfen", "--check", "--server", address, "--user", kUser};
  // Each click of the window should add this many memo lines plus one.
  const size_t listed = mailbox.ExpectedListing().size();

  // The first scan also makes the server build its index; it is not timed.
  ProcessResult warmUp = launcher.Run(checkArgv, std::string(kPassword) + "\n");
  if (warmUp.exitStatus != 0) {
    std::fprintf(stderr, "tallyfen --check failed: %s\n", warmUp.err.c_str());
    return 1;
  }

  // The form is filled in once and clicked again in every run.
  TForm1 form;
  form.Postserver->SetText(address);
  form.Brukernavn->SetText(kUser);
  form.Passord->SetText(kPassword);
  form.Show();

  std::vector<double> checkWall, windowWall, checkCpu, windowCpu;
  for (int i = 0; i < runs; ++i) {
    // The command-line check and the window's check take turns within each run, so a noisy moment
    // weighs on both.
    const ProcessResult check = launcher.Run(checkArgv, std::string(kPassword) + "\n");
    if (check.exitStatus != 0) {
      std::fprintf(stderr, "tallyfen --check failed: %s\n", check.err.c_str());
      return 1;
    }
    checkWall.push_back(check.wallSeconds);
    checkCpu.push_back(check.cpuSeconds);

    // The memo keeps the lines of earlier runs, so only those added by this click are counted.
    const size_t linesBefore = form.Memo->Lines().size();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    // Only the click is timed, so the window's check counts only as far as it runs before
    // ClickControl returns.
    ClickControl(*form.BitBtn1);
    windowWall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    windowCpu.push_back(CpuSeconds() - cpuStart);
    const size_t added = form.Memo->Lines().size() - linesBefore;
    if (!failures.empty() || added != listed + 1) {
      std::fprintf(stderr, "the window's check failed (%zu lines added, %zu expected): %s\n", added,
                   listed + 1, failures.empty() ? "" : failures.front().c_str());
      return 1;
    }
  }

  const double check = Median(checkWall), window = Median(windowWall);
  std::printf("%zu messages, %zu listed; medians of %d runs each\n", kMessages, listed, runs);
  std::printf("  tallyfen --check   %8.3f s wall %8.3f s CPU\n", check, Median(checkCpu));
  std::printf("  window (offscreen) %8.3f s wall %8.3f s CPU\n", window, Median(windowCpu));
  const bool met = window <= kBar * check;
  std::printf("  window at most %.2fx of --check: %.2fx  %s\n", kBar, window / check,
              met ? "met" : "NOT met");
  // The exit status is 0 when the bar is met, 3 when it is not, and 1 on any failed check.
  return met ? 0 : 3;
}
