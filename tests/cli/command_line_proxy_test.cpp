// "--proxy URL": how the URL is read, and the tallyfen program opening its
// POP3 session through a scripted proxy on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "tests/harness/child_process.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

// Both passwords are fed on standard input in the run test below. Every case then checks that
// neither one appears in standard output or standard error, whatever the outcome.
const char kPassword[] = "mailbox-pw-77";
const char kProxyPassword[] = "proxy-pw-42";

// Builds a complete --check command line with --proxy as the last pair, so arguments.back() in
// each SCOPED_TRACE is the URL under test.
std::vector<std::string> CheckArguments(const std::string& proxy) {
  return {"--check", "--server", "pop.example.com:2110", "--user", "u", "--proxy", proxy};
}

// The rows cover a scheme in capitals, a leading zero in the port, a trailing slash, a user name
// given in UTF-8 that comes out in the ANSI code page, and an '@' inside the user name, where the
// host follows the last '@'. They also cover the --proxy=VALUE form given before --check, and a
// bracketed IPv6 host whose brackets are dropped.
TEST(ProxyOption, ReadsEachUrlForm) {
  const struct {
    std::vector<std::string> arguments;
    TSocksVersion version;
    std::string host;
    int port;
    std::string user;  // empty: no user name, so no proxy password is read
  } cases[] = {
      {CheckArguments("socks4://proxy.lan:1080"), svSocks4, "proxy.lan", 1080, ""},
      {CheckArguments("socks4a://10.0.0.1:1"), svSocks4A, "10.0.0.1", 1, ""},
      {CheckArguments("socks5://127.0.0.1:65535/"), svSocks5, "127.0.0.1", 65535, ""},
      {CheckArguments("SOCKS5://bj\xC3\xB8rn@proxy.lan:01080"), svSocks5, "proxy.lan", 1080, "bj\xF8rn"},
      {CheckArguments("socks5://me@work@proxy.lan:9050"), svSocks5, "proxy.lan", 9050, "me@work"},
      {{"--proxy=socks5://u@h:7", "--check", "--server=s", "--user=u"}, svSocks5, "h", 7, "u"},
      {{"--proxy=socks5://[::1]:1080", "--check", "--server=s", "--user=u"}, svSocks5, "::1", 1080, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const TCommandLine line = ParseCommandLine(c.arguments);
    ASSERT_EQ(line.Action, TCommandLine::caCheck) << line.Error;
    EXPECT_EQ(line.Proxy.Version, c.version);
    EXPECT_EQ(line.Proxy.Host, c.host);
    EXPECT_EQ(line.Proxy.Port, c.port);
    // HaveUser must be true exactly when the row names a user, so an empty User never comes with
    // HaveUser set.
    EXPECT_EQ(line.Proxy.HaveUser, !c.user.empty());
    EXPECT_EQ(line.Proxy.User, c.user);
  }
  // A URL without '@' leaves HaveUser false, and a command line with no --proxy at all leaves
  // Version at svNoSocks.
  EXPECT_EQ(ParseCommandLine(CheckArguments("socks5://h:1")).Proxy.HaveUser, false);
  const TCommandLine direct = ParseCommandLine({"--check", "--server", "s", "--user", "u"});
  EXPECT_EQ(direct.Proxy.Version, svNoSocks);
}

// Each row compares the whole error text, so rewording any message breaks this test. The password
// row builds its URL from kProxyPassword, and that URL is refused outright rather than parsed.
TEST(ProxyOption, AMalformedUrlIsAUsageErrorNamingWhatIsWrong) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {CheckArguments("proxy.lan:1080"), "--proxy needs a URL such as socks5://HOST:PORT"},
      {CheckArguments("http://proxy.lan:8080"), "--proxy: the URL scheme must be socks4, socks4a or socks5"},
      {CheckArguments("socks5://proxy.lan"), "--proxy: the URL needs a port after the host (HOST:PORT)"},
      {CheckArguments("socks5://:1080"), "--proxy: the URL names no host"},
      {CheckArguments("socks5://h:"), "--proxy: the port must be a number from 1 to 65535"},
      {CheckArguments("socks5://h:0"), "--proxy: the port must be a number from 1 to 65535"},
      {CheckArguments("socks5://h:65536"), "--proxy: the port must be a number from 1 to 65535"},
      {CheckArguments("socks5://h:+80"), "--proxy: the port must be a number from 1 to 65535"},
      {CheckArguments("socks5://h:1080/x"), "--proxy: the URL must end after the port"},
      {CheckArguments("socks4://u@h:1080"), "--proxy: only a socks5:// URL takes a user name"},
      {CheckArguments("socks5://@h:1080"), "--proxy: the user name before '@' is empty"},
      {CheckArguments(std::string("socks5://u:") + kProxyPassword + "@h:1080"),
       "--proxy: the URL must not hold a password; it is read from standard input"},
      {{"--check", "--server", "s", "--user", "u", "--proxy"}, "--proxy needs a value"},
      {{"--server", "s", "--proxy", "socks5://h:1"}, "--proxy works only with --check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const TCommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.Action, TCommandLine::caError);
    EXPECT_EQ(line.Error, c.error);
  }
}

// Path of the built program, taken from the environment; it is empty when unset, which fails the
// run test before any case starts.
std::string Binary() {
  const char* path = std::getenv("TALLYFEN_BINARY");
  return path ? path : "";
}

// Makes a byte string from small integers, one char per value; each value is narrowed to char, so
// only 0 to 255 are meant.
std::string B(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// The POP3 session after the proxy granted the connection: an empty mailbox,
// in plain text (--tls off) as before.
std::vector<PeerStep> EmptyMailboxSession(const std::string& proxyGrant) {
  return {Send(proxyGrant + "+OK ready\r\n"),
          ExpectLine("USER u"),
          Send("+OK\r\n"),
          ExpectLine(std::string("PASS ") + kPassword),
          Send("+OK\r\n"),
          ExpectLine("STAT"),
          Send("+OK 0 0\r\n"),
          ExpectBytes("Quit\r\n"),
          Drain()};
}

// Appends rest to the copy of first, giving the proxy handshake followed by the POP3 session as
// one script for one peer.
std::vector<PeerStep> Then(std::vector<PeerStep> first, const std::vector<PeerStep>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The program talks to a scripted proxy that, once it has granted the
// connection, plays the POP3 server itself on the same connection. The
// server is not on this machine, so the password goes there in plain text
// only with --tls off.
TEST(ProxyOption, TheCheckRunsThroughTheProxyWithItsPasswordFromStandardInput) {
  ASSERT_NE("", Binary()) << "TALLYFEN_BINARY is not set";
  const std::string target = "pop.example.com";
  // The connect request the scripted proxy expects carries the server's name rather than an
  // address, with its length byte computed from target.size().
  const std::string connect5 = B({5, 1, 0, 3, static_cast<int>(target.size())}) + target + B({0x08, 0x42});
  // EmptyMailboxSession sends this grant and the POP3 greeting in a single write, on the same
  // connection.
  const std::string granted5 = B({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
  // The mailbox password comes first, then the proxy password; cases without a proxy user feed
  // only the first line.
  const std::string passwords = std::string(kPassword) + "\n" + kProxyPassword + "\n";
  // The login sent to the proxy. Its length byte comes from sizeof minus the terminating NUL:
  // sizeof is 12 for the 11-character password, so the byte is 11.
  const std::string login =
      B({1, 1}) + "u" + B({static_cast<int>(sizeof kProxyPassword - 1)}) + kProxyPassword;
  // status 0 means a full check, 1 a failure reported in one exact line, and 2 a problem found
  // before any connection. With a user in the URL, a missing second input line is a status 2 case.
  const struct {
    const char* situation;
    std::string url;  // PORT is the proxy's port
    std::string input;
    std::vector<PeerStep> script;
    int status;
    std::string err;  // for status 2, a part of it
  } cases[] = {
      {"SOCKS 5 with user name and password", "socks5://u@127.0.0.1:PORT", passwords,
       Then({ExpectBytes(B({5, 1, 2})), Send(B({5, 2})), ExpectBytes(login), Send(B({1, 0})),
             ExpectBytes(connect5)},
            EmptyMailboxSession(granted5)),
       0, ""},
      {"SOCKS 5 without a login reads one password line only", "socks5://localhost:PORT",
       std::string(kPassword) + "\n",
       Then({ExpectBytes(B({5, 1, 0})), Send(B({5, 0})), ExpectBytes(connect5)},
            EmptyMailboxSession(granted5)),
       0, ""},
      {"SOCKS 4A", "socks4a://127.0.0.1:PORT", std::string(kPassword) + "\n",
       Then({ExpectBytes(B({4, 1, 0x08, 0x42, 0, 0, 0, 1, 0}) + target + B({0}))},
            EmptyMailboxSession(B({0, 90, 0, 0, 0, 0, 0, 0}))),
       0, ""},
      {"proxy password refused",
       "socks5://u@127.0.0.1:PORT",
       passwords,
       {ExpectBytes(B({5, 1, 2})), Send(B({5, 2})), ExpectBytes(login), Send(B({1, 1})), Drain()},
       1,
       "tallyfen: Authentication error to socks server.\n"},
      {"connection refused by the proxy's rules",
       "socks5://127.0.0.1:PORT",
       passwords,
       {ExpectBytes(B({5, 1, 0})), Send(B({5, 0})), ExpectBytes(connect5), Send(B({5, 2, 0, 1, 0})), Drain()},
       1,
       "tallyfen: Connection not allowed by ruleset.\n"},
      {"no proxy password line",
       "socks5://u@127.0.0.1:PORT",
       std::string(kPassword) + "\n",
       {},
       2,
       "empty proxy password"},
      {"malformed URL", "socks5://u@127.0.0.1", passwords, {}, 2, "needs a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // Without a script nothing listens: had the program tried the proxy, it
    // would have failed with a refused connection.
    std::optional<ScriptedPeer> proxy;
    // Only cases with a script get a listener; the optional ends the peer's life at the end of the
    // loop iteration.
    if (!c.script.empty()) proxy.emplace(c.script);
    std::string url = c.url;
    if (const size_t at = url.find("PORT"); at != std::string::npos) {
      // PORT becomes the peer's port, or ScriptedPeer::UnusedPort() when there is no peer, so any
      // connection attempt in such a case is refused.
      url.replace(at, 4, std::to_string(proxy ? proxy->Port() : ScriptedPeer::UnusedPort()));
    }
    const ProcessResult result = RunProcess(
        {Binary(), "--check", "--server", target + ":2114", "--user", "u", "--proxy", url, "--tls", "off"},
        c.input);
    // Standard error is printed on a wrong status so the program's own message shows in the
    // failure.
    EXPECT_EQ(result.exitStatus, c.status) << result.err;
    // A success must print the count line and nothing on standard error. Status 1 errors are
    // compared whole, status 2 errors only by a fragment.
    if (c.status == 0) {
      EXPECT_NE(result.out.find(" 0 meldinger p\xC3\xA5 server\n"), std::string::npos) << result.out;
      EXPECT_EQ(result.err, "");
    } else if (c.status == 1) {
      EXPECT_EQ(result.err, c.err);
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    for (const char* secret : {kPassword, kProxyPassword}) {
      EXPECT_EQ(result.out.find(secret), std::string::npos);
      EXPECT_EQ(result.err.find(secret), std::string::npos);
    }
    // Finish lets the peer end its script before Problems is read; any mismatch the peer recorded
    // makes Problems non-empty.
    if (proxy) {
      proxy->Finish();
      EXPECT_EQ(proxy->Problems(), "");
    }
  }
}

}  // namespace
