// `tallyfen --check --proxy` through real SOCKS servers to a Dovecot of our
// own: the listing must be the one a direct check gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/socks_server.h"
#include "tests/support/tallyfen_program.h"

namespace {

const char kUser[] = "bugs";
const char kPassword[] = "mailbox secret 9";
const char kProxyUser[] = "relay";
const char kProxyPassword[] = "throwaway-proxy-pw";

// The password reaches the program on standard input as `input`; an empty `proxy` gives a direct
// check.
ProcessResult Check(const DovecotServer& server, const std::vector<std::string>& proxy,
                    const std::string& input) {
  std::vector<std::string> argv = {TallyfenPath(), "--check",
                                   "--server",     server.Host() + ":" + std::to_string(server.Port()),
                                   "--user",       kUser};
  argv.insert(argv.end(), proxy.begin(), proxy.end());
  return RunProcess(argv, input);
}

// The output without the date and time that open the count line.
std::string WithoutDate(const std::string& out) {
  // If the count line reads "<date> <time> 125 meldinger ...", the space found before the count is
  // the one ahead of "125", so the result begins at "125" and runs to the end of the output.
  const size_t count = out.find(" meldinger p\xC3\xA5 server\n");
  // Returning a message instead of an empty string makes a failed comparison show what the program
  // printed.
  if (count == std::string::npos) return "no count line in: " + out;
  const size_t numberStart = out.rfind(' ', count - 1);
  return out.substr(numberStart + 1);
}

std::string ProxyUrl(const char* scheme, const SocksServer& proxy, const std::string& user = "") {
  return std::string(scheme) + "://" + (user.empty() ? "" : user + "@") + proxy.Host() + ":" +
         std::to_string(proxy.Port());
}

class DovecotSocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailbox.AddGenerated(60);
    mailbox.AddCatalogue();
    mailbox.AddGenerated(60, 0.1);
    mailbox.WriteMaildir(server.MaildirPath());
    server.Start();
    // A direct check through no proxy gives the baseline listing that each proxied check must
    // match.
    const ProcessResult direct = Check(server, {}, std::string(kPassword) + "\n");
    ASSERT_EQ(direct.exitStatus, 0) << direct.err;
    directListing = WithoutDate(direct.out);
    // A listing of more than 5 lines keeps the comparison from passing trivially on a near-empty
    // mailbox.
    ASSERT_GT(mailbox.ExpectedListing().size(), 5u);
    // The listing starts with the message count, so the baseline is confirmed to cover the whole
    // built mailbox.
    ASSERT_EQ(directListing.substr(0, directListing.find(' ')), std::to_string(mailbox.Count()));
  }

  MailboxBuilder mailbox{5};
  DovecotServer server{kUser, kPassword};
  std::string directListing;
};

TEST_F(DovecotSocksTest, TheListingThroughEachProxyIsTheDirectOne) {
  SocksServer dante(SocksServer::kDante);
  dante.Start();
  SocksServer microsocks(SocksServer::kMicrosocks);
  microsocks.Start();
  const struct {
    const char* name;
    std::string url;
    const SocksServer& proxy;
  } routes[] = {
      {"SOCKS 4 through danted", ProxyUrl("socks4", dante), dante},
      {"SOCKS 5 through danted", ProxyUrl("socks5", dante), dante},
      {"SOCKS 5 through microsocks", ProxyUrl("socks5", microsocks), microsocks},
  };
  // Both servers write down each connection they make, with its target port.
  const std::string target = std::to_string(server.Port());
  // danted carries two of the routes, so each proxy keeps a running count; a route passes only
  // when its proxy's count rises above the last value seen.
  size_t danteLogged = 0, microsocksLogged = 0;
  auto connectionsLogged = [&](const SocksServer& proxy) {
    const std::string log = proxy.LogText();
    size_t n = 0;
    // Each place where the target port's text appears in the log is counted as one connection.
    for (size_t at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) ++n;
    return n;
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    // The counter is chosen by comparing object addresses, since the routes hold references to the
    // two servers.
    size_t& logged = &r.proxy == &dante ? danteLogged : microsocksLogged;
    const ProcessResult result = Check(server, {"--proxy", r.url}, std::string(kPassword) + "\n");
    EXPECT_EQ(result.exitStatus, 0) << result.err << "\n" << r.proxy.LogText();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(WithoutDate(result.out), directListing);
    const size_t now = connectionsLogged(r.proxy);
    EXPECT_GT(now, logged) << "the proxy did not carry the check:\n" << r.proxy.LogText();
    logged = now;
  }
}

TEST_F(DovecotSocksTest, RealProxiesRefusingFailTheCheck) {
  SocksServer dante(SocksServer::kDante);
  dante.Start();
  SocksServer microsocks(SocksServer::kMicrosocks);
  microsocks.Start();
  // Standard input supplies the mailbox password first and, for a proxy login, the proxy password
  // on the next line.
  const std::string mailboxLine = std::string(kPassword) + "\n";
  const struct {
    const char* name;
    std::string url;
    std::string input;
    const char* err;
  } refusals[] = {
      // danted reads the 4A address 0.0.0.1 as the target, which its rules
      // do not allow.
      {"SOCKS 4A to danted", ProxyUrl("socks4a", dante), mailboxLine,
       "tallyfen: Request rejected or failed.\n"},
      // microsocks asks for no login; a client that offers only a login finds
      // no method in common.
      {"a login offered to a proxy that wants none", ProxyUrl("socks5", microsocks, kProxyUser),
       mailboxLine + kProxyPassword + "\n", "tallyfen: Invalid socks authentication method.\n"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const ProcessResult result = Check(server, {"--proxy", r.url}, r.input);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    // The error text must match exactly, which also shows that nothing else, such as a secret, was
    // printed.
    EXPECT_EQ(result.err, r.err);
    for (const char* secret : {kPassword, kProxyPassword}) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << "a password was shown";
    }
  }
}

}  // namespace
