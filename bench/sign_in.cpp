// What signing in with OAuth costs a check: `tallyfen --check --account NAME`
// against a loopback Dovecot whose oauth2 passdb asks an OpenID provider
// (oidc-provider, on HTTPS) about every token, the account signed in once
// through "discover" with the provider's pages played by browser.js. Three
// ways, taking turns run by run:
//   a. a static token: the same valid access token from --password-command
//      (a script that prints a file of mode 0600);
//   b. the kept access token, still valid for the check's deadline: no
//      refresh may happen;
//   c. the kept access token made to look expired before each run: each
//      check refreshes it first.
// The provider logs each answer of its token endpoint, so refreshes are
// counted, not guessed. Every run's listing is checked against the mailbox.
//
//   bench_sign_in [runs] [imap]     (default 11 runs of each, over POP3)
//
// Exit status 0 when (a) and (b) refreshed nothing, (c) refreshed once a run
// and every run listed the mailbox's bug reports; 3 otherwise; 1 when the
// servers or the sign-in could not be set up.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/harness/whole_file.h"
#include "tests/signin/signin_fixture.h"
#include "tests/support/env_scope.h"
#include "tests/support/test_certificates.h"

namespace {

const char kUser[] = "bugs@example.com";
const char kAccount[] = "bench";
const char kResourceClient[] = "dovecot";
const char kResourceSecret[] = "dovecot-introspects";
// Outlives every run, so that only (c)'s edited expiry makes a check refresh.
constexpr int kAccessTokenSeconds = 3600;
constexpr size_t kMessages = 200;

std::string LoadAverage() {
  const std::string text = ReadWholeFile("/proc/loadavg");
  size_t end = 0;
  for (int fields = 0; fields < 3 && end != std::string::npos; ++fields) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

// One way of checking: its runs and what went wrong in them.
struct Way {
  const char* name;
  std::vector<ProcessResult> runs;
  size_t wrongRefreshes = 0;
  size_t wrongListings = 0;
};

void PrintRow(const Way& way) {
  const Figures f = Medians(way.runs);
  std::printf("%-44s %10.3f %10.3f %12ld\n", way.name, f.wall, f.cpu, f.rssKiB);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  if (runs < 1) runs = 1;
  const bool imap = argc > 2 && std::string(argv[2]) == "imap";
  // A compiler cache may give this file's name relative to the build folder.
  std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path();
  if (source.is_relative()) source = std::filesystem::path(ExecutableDirectory()) / source;
  EnvScope sourceDir("TALLYFEN_SOURCE_DIR", std::getenv("TALLYFEN_SOURCE_DIR")
                                                ? std::getenv("TALLYFEN_SOURCE_DIR")
                                                : source.c_str());
  struct stat modules {};
  if (FindProgram("node").empty() ||
      stat((SignInScripts() + "/node_modules/oidc-provider").c_str(), &modules)) {
    std::fprintf(stderr,
                 "needs node and oidc-provider: npm ci --prefix tests/signin (scripts/deps --tests)\n");
    return 1;
  }

  // The checks' environment is set before the launcher is forked, which
  // keeps it: a state folder for the fallback token file, no session bus.
  TestCertificates certificates;
  TokenFolder folder;
  const std::string state = folder.Path() + "/state";
  mkdir(state.c_str(), 0700);
  const std::string trusted = WorldReadableCopy(certificates.CAFile());
  EnvScope stateHome("XDG_STATE_HOME", state.c_str());
  EnvScope browser("BROWSER", (SignInScripts() + "/browser.js").c_str());
  EnvScope nodeTrust("NODE_EXTRA_CA_CERTS", trusted.c_str());
  EnvScope browserLog("TALLYFEN_TEST_BROWSER_LOG", (folder.Path() + "/browser.log").c_str());
  ProcessLauncher launcher;

  OpenIdProvider provider(certificates.Valid().Certificate, certificates.Valid().Key, kAccessTokenSeconds,
                          kResourceClient, kResourceSecret, folder.Path() + "/provider.log");
  if (!provider.Ready()) {
    std::fprintf(stderr, "the OpenID provider did not start:\n%s", provider.Log().c_str());
    return 1;
  }
  MailboxBuilder mailbox(29);
  mailbox.AddGenerated(kMessages, 0.05);
  DovecotServer server(kUser, "not-used-here");
  mailbox.WriteMaildir(server.MaildirPath());
  if (imap) server.EnableImap();
  server.EnableOAuth2(provider.Url("/token/introspection"));
  server.UseOpenIdProvider(provider.Url("/.well-known/openid-configuration"), kResourceClient,
                           kResourceSecret, trusted);
  server.Start();
  std::string expected;
  for (const std::string& line : mailbox.ExpectedListing()) expected += line + "\n";

  const std::string settings = folder.Path() + "/accounts.toml";
  const std::string address = imap ? "imap://127.0.0.1:" + std::to_string(server.ImapPort())
                                   : "127.0.0.1:" + std::to_string(server.Port());
  WriteWholeFile(settings, std::string("[account.") + kAccount + "]\nserver = \"" + address +
                               "\"\nuser = \"" + kUser +
                               "\"\nauth = \"oauth\"\noauth-provider = \"discover\"\noauth-cafile = \"" +
                               certificates.CAFile() + "\"\ntimeout = 20\n");
  const std::string tallyfen = ExecutableDirectory() + "/tallyfen";
  const std::vector<std::string> check = {tallyfen, "--config", settings, "--account", kAccount, "--check"};

  const ProcessResult signIn =
      RunProcess({tallyfen, "--config", settings, "--account", kAccount, "--sign-in"}, "");
  if (signIn.exitStatus != 0) {
    std::fprintf(stderr, "the sign-in failed: %s%s", signIn.err.c_str(),
                 ReadWholeFile(folder.Path() + "/browser.log").c_str());
    return 1;
  }
  const std::string tokenFile = state + "/tallyfen/" + kAccount + ".token";
  // (a)'s token: the one the sign-in got, in a file only its script reads.
  const std::string staticToken = folder.Path() + "/access-token";
  const std::string script = folder.Path() + "/print-token";
  WriteWholeFile(staticToken,
                 nlohmann::json::parse(ReadWholeFile(tokenFile))["access_token"].get<std::string>(), 0600);
  WriteWholeFile(script, "#!/bin/sh\nexec cat '" + staticToken + "'\n", 0700);
  std::vector<std::string> withScript = check;
  withScript.insert(withScript.end(), {"--password-command", script});

  Way ways[3] = {{"a. static token (--password-command)", {}},
                 {"b. kept access token, still valid", {}},
                 {"c. kept access token expired: refresh", {}}};
  const auto measure = [&](Way& way, const std::vector<std::string>& argv, size_t refreshesWanted) {
    const size_t before = provider.TokenRequests("refresh_token");
    ProcessResult result = launcher.Run(argv, "");
    const size_t refreshes = provider.TokenRequests("refresh_token") - before;
    if (refreshes != refreshesWanted) {
      ++way.wrongRefreshes;
      std::fprintf(stderr, "%s: %zu refreshes, not %zu\n", way.name, refreshes, refreshesWanted);
    }
    if (result.exitStatus != 0 || result.out.substr(result.out.find('\n') + 1) != expected) {
      ++way.wrongListings;
      std::fprintf(stderr, "%s: exit status %d, the listing differs from the mailbox's bug reports\n%s",
                   way.name, result.exitStatus, result.err.c_str());
    }
    way.runs.push_back(std::move(result));
  };

  const std::string loadBefore = LoadAverage();
  // The first check also makes the server build its index; it is not timed.
  launcher.Run(check, "");
  for (int i = 0; i < runs; ++i) {
    measure(ways[0], withScript, 0);
    measure(ways[1], check, 0);
    nlohmann::json tokens = nlohmann::json::parse(ReadWholeFile(tokenFile));
    tokens["expires_at"] = 1;
    WriteWholeFile(tokenFile, tokens.dump(), 0600);
    measure(ways[2], check, 1);
  }
  WriteWholeFile(staticToken, "", 0600);

  std::printf("%zu messages over %s, medians of %d runs each; load average %s before, %s after\n", kMessages,
              imap ? "IMAP" : "POP3", runs, loadBefore.c_str(), LoadAverage().c_str());
  std::printf("%-44s %10s %10s %12s\n", "check", "wall s", "cpu s", "peak KiB");
  for (const Way& way : ways) PrintRow(way);
  const Figures a = Medians(ways[0].runs), b = Medians(ways[1].runs), c = Medians(ways[2].runs);
  std::printf("extra wall time of c over a: %+.3f s (%.2fx); of b over a: %+.3f s (%.2fx)\n", c.wall - a.wall,
              c.wall / a.wall, b.wall - a.wall, b.wall / a.wall);
  std::printf("extra CPU time of c over a: %+.3f s; of b over a: %+.3f s\n", c.cpu - a.cpu, b.cpu - a.cpu);
  bool sound = true;
  for (const Way& way : ways) {
    std::printf("%-44s refreshes as expected in %zu of %d runs, right listing in %zu of %d\n", way.name,
                way.runs.size() - way.wrongRefreshes, runs, way.runs.size() - way.wrongListings, runs);
    sound = sound && way.wrongRefreshes == 0 && way.wrongListings == 0;
  }
  return sound ? 0 : 3;
}
