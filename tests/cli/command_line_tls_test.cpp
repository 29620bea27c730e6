// The TLS options of the command line, the server forms that choose TLS, and
// the tallyfen program's failures against servers whose certificates are not
// accepted.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "check/status_check.h"
#include "pop3/pop3.h"
#include "tests/harness/child_process.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/test_certificates.h"

namespace {

// Tests the command line's TLS options, and the tallyfen program's TLS behaviour from end to end.
// The table tests call SplitServerText and ParseCommandLine directly and compare the parsed
// fields, or check that the expected error text appears in Error. The process tests start a
// ScriptedPeer that plays a POP3 or IMAP server from steps, sometimes behind a SOCKS handshake or
// a TcpRelay. They run the tallyfen binary with RunProcess, which feeds the password on standard
// input, then check the exit status, stdout, stderr and exactly what the peer received. Each peer
// is built before RunProcess so that its Port() can go into --server or --proxy.
const char kPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// `first`, then `more`.
std::vector<std::string> Joined(const std::vector<std::string>& first, std::vector<std::string> more) {
  // `more` is taken by value and `first` is inserted at its front, so the caller's vectors are
  // left as they are. Example: Joined({"--check"}, {"--tls", "off"}) gives {"--check", "--tls",
  // "off"}.
  more.insert(more.begin(), first.begin(), first.end());
  return more;
}

// The arguments as one line, for a test's trace.
std::string ArgumentLine(const std::vector<std::string>& arguments) {
  std::string line;
  // Every argument is followed by a space, so the line ends with one. It only feeds SCOPED_TRACE
  // and is never compared.
  for (const std::string& argument : arguments) line += argument + " ";
  return line;
}

TEST(SplitServerText, TheSchemeOrPort995ChoosesTlsFromTheFirstByte) {
  const struct {
    std::string text;
    std::string host;
    int port;
    bool tls;
  } cases[] = {
      {"pop3s://pop.example.com", "pop.example.com", 995, true},
      {"pop3s://pop.example.com:1995", "pop.example.com", 1995, true},
      {"POP3S://pop.example.com/", "pop.example.com", 995, true},
      {"pop.example.com:995", "pop.example.com", 995, true},
      {"pop3://pop.example.com", "pop.example.com", 110, false},
      {"pop3://pop.example.com:995", "pop.example.com", 995, false},
      {"Pop3://pop.example.com:2110/", "pop.example.com", 2110, false},
      {"pop.example.com", "pop.example.com", 110, false},
      {"pop.example.com:110", "pop.example.com", 110, false},
      {"smtp://pop.example.com", "smtp://pop.example.com", 110, false},
      {"pop3s:/pop.example.com", "pop3s:/pop.example.com", 110, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The three fields are compared separately so that a failure names the one that differs, and
    // the trace names the input text.
    const TServerAddress address = SplitServerText(c.text);
    EXPECT_EQ(address.Host, c.host);
    EXPECT_EQ(address.Port, c.port);
    EXPECT_EQ(address.ImplicitTLS, c.tls);
  }
}

// Each row gives the arguments and the action expected. The TLS use defaults to tuAuto, and the
// --tls value is read without regard to case ("OFF"). A pin list joined by ';' is kept verbatim. A
// short pin, a trailing ';' or a non-sha256 prefix is rejected. --tls off conflicts with a server
// that has implicit TLS, and with --cafile or --pin in either order, both for --check and for the
// window action.
TEST(ParseCommandLine, ReadsTheTlsOptionsAndNamesWhatIsWrong) {
  using C = TCommandLine;
  // The smallest valid --check line; `with` appends each row's options after it.
  const std::vector<std::string> check = {"--check", "--server", "pop.example.com", "--user", "u"};
  auto with = [&check](std::vector<std::string> more) { return Joined(check, std::move(more)); };
  const struct {
    std::vector<std::string> arguments;
    C::TAction action;
    TTLSUse use;
    std::string caFile;
    std::string pin;
    std::string error;  // part of it
  } cases[] = {
      {check, C::caCheck, tuAuto, "", "", ""},
      {with({"--tls", "required"}), C::caCheck, tuRequired, "", "", ""},
      {with({"--tls=OFF"}), C::caCheck, tuOff, "", "", ""},
      {with({"--tls", "sometimes"}), C::caError, tuAuto, "", "", "--tls must be auto, required or off"},
      {with({"--cafile", "/etc/ca.pem", "--pin", kPin}), C::caCheck, tuAuto, "/etc/ca.pem", kPin, ""},
      {with({"--pin", std::string(kPin) + ";" + kPin}), C::caCheck, tuAuto, "",
       std::string(kPin) + ";" + kPin, ""},
      {with({"--pin", "sha256//tooshort="}), C::caError, tuAuto, "", "", "--pin must be sha256//"},
      {with({"--pin", std::string(kPin) + ";"}), C::caError, tuAuto, "", "", "--pin must be sha256//"},
      {with({"--pin", "md5//AAAAAAAAAAAAAAAAAAAAAA=="}), C::caError, tuAuto, "", "",
       "--pin must be sha256//"},
      {{"--check", "--server", "pop3s://pop.example.com", "--user", "u", "--tls", "off"},
       C::caError,
       tuAuto,
       "",
       "",
       "--tls off cannot reach a pop3s:// server"},
      {{"--check", "--server", "pop.example.com:995", "--user", "u", "--tls", "off"},
       C::caError,
       tuAuto,
       "",
       "",
       "--tls off cannot reach a pop3s:// server"},
      // The window takes the TLS options as the check does.
      {{"--server", "pop3s://pop.example.com", "--cafile", "ca.pem", "--pin", kPin},
       C::caWindow,
       tuAuto,
       "ca.pem",
       kPin,
       ""},
      {{"--tls", "required"}, C::caWindow, tuRequired, "", "", ""},
      {{"--server", "pop.example.com", "--tls", "off"}, C::caWindow, tuOff, "", "", ""},
      {{"--server", "pop3s://pop.example.com", "--tls", "off"},
       C::caError,
       tuAuto,
       "",
       "",
       "--tls off cannot reach a pop3s:// server"},
      // A certificate to check means TLS is required.
      {with({"--tls", "off", "--cafile", "/etc/ca.pem"}), C::caError, tuAuto, "", "",
       "--cafile checks the server's certificate, so it needs TLS: it does not go with --tls off"},
      {with({"--pin", kPin, "--tls", "off"}), C::caError, tuAuto, "", "",
       "--pin checks the server's certificate, so it needs TLS: it does not go with --tls off"},
      {{"--tls", "off", "--pin", kPin}, C::caError, tuAuto, "", "", "--pin checks the server's certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ArgumentLine(c.arguments));
    const TCommandLine line = ParseCommandLine(c.arguments);
    // Streaming line.Error shows the parser's own message whenever the action differs from the
    // expected one.
    EXPECT_EQ(line.Action, c.action) << line.Error;
    if (c.action == C::caError) {
      // Only part of the message is expected, so a substring search is used rather than equality.
      EXPECT_NE(line.Error.find(c.error), std::string::npos) << line.Error;
      // On error rows the TLS fields are not compared; only the action and the message count.
      continue;
    }
    // Reached only for rows that parse, where TLS, CAFile and Pin must hold exactly what was
    // given, or tuAuto and empty strings when an option is absent.
    EXPECT_EQ(line.TLS, c.use);
    EXPECT_EQ(line.CAFile, c.caFile);
    EXPECT_EQ(line.Pin, c.pin);
  }
}

// The program's side of each certificate problem: its own message, exit
// status 1, and nothing sent to the server after the handshake.
TEST(CommandLineTls, EachCertificateProblemFailsTheCheckWithItsOwnMessage) {
  // Supplies the test servers' certificates and keys, the CA file that signs them, and the dates
  // the expiry messages quote.
  const TestCertificates certificates;
  // The valid certificate's pin, computed by PinByOpenSSLProgram, so that the mismatch message can
  // be compared in full against kPin, which that case expects not to match.
  const std::string validPin = TestCertificates::PinByOpenSSLProgram(certificates.Valid().Certificate);
  const struct {
    const char* name;
    // A reference into `certificates`, which lives for the whole test, so it outlives the loop.
    const TestCertificates::Server& server;
    std::string message;
    std::vector<std::string> options;
  } cases[] = {
      {"self-signed",
       certificates.SelfSigned(),
       "The server's certificate is not trusted (self-signed certificate): localhost.",
       {}},
      {"expired",
       certificates.Expired(),
       "The server's certificate expired on " + certificates.ExpiredOn() + ".",
       {}},
      {"other name",
       certificates.OtherName(),
       "The server's certificate is for mail.example.org, not localhost.",
       {}},
      {"not yet valid",
       certificates.NotYetValid(),
       "The server's certificate is not valid before " + certificates.NotYetValidFrom() + ".",
       {}},
      // A valid certificate does not excuse a key other than the pinned one.
      {"pin mismatch",
       certificates.Valid(),
       "The server's public key " + validPin + " does not match the pinned key.",
       {"--pin", kPin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pop3Script script;
    script.StartTls(c.server.Certificate, c.server.Key).Greeting().Login("u", "pw").Quit();
    ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
    std::vector<std::string> arguments = {
        TallyfenPath(), "--check", "--server", "pop3s://localhost:" + std::to_string(peer.Port()),
        "--user",       "u",       "--cafile", certificates.CAFile()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // "pw\n" answers the password prompt on standard input.
    const ProcessResult result = RunProcess(arguments, "pw\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tallyfen: " + c.message + "\n");
    // An empty Received proves that no greeting reply, user name or password was sent once the
    // certificate was refused.
    EXPECT_EQ(peer.Received(), "");
  }
}

TEST(CommandLineTls, RequiredTlsFailsBeforeTheUserNameAgainstAServerWithoutStls) {
  // The CAPA reply lists USER and TOP but not STLS, so with --tls required the program must send
  // only Quit (with that exact case) after CAPA.
  ScriptedPeer peer({script::Send("+OK ready\r\n"), script::ExpectLine("CAPA"),
                     script::Send("+OK\r\nUSER\r\nTOP\r\n.\r\n"), script::ExpectLine("Quit")});
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user",
                  "u", "--tls", "required"},
                 "pw\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "tallyfen: The connection is not encrypted: the server does not offer STLS.\n");
  // Problems stays empty only when the program's lines matched each ExpectLine step in order.
  EXPECT_EQ(peer.Problems(), "");
  // The exact transcript shows that USER was never sent before the program gave up.
  EXPECT_EQ(peer.Received(), "CAPA\r\nQuit\r\n");
}

// The handshake gets the connect limit that --timeout sets: a server that
// accepts the connection and never answers the handshake fails the check
// within it, and --timeout 0 (no limit) does not end a handshake at once.
TEST(CommandLineTls, TheHandshakeObeysTimeout) {
  {
    // The peer only pauses for 6 seconds and never starts the handshake, so --timeout 1 must end
    // the check well before the pause ends, with a message that names the 1 second.
    ScriptedPeer silent({script::Pause(std::chrono::seconds(6))}, std::chrono::seconds(10));
    const ProcessResult result =
        RunProcess({TallyfenPath(), "--check", "--server",
                    "pop3s://127.0.0.1:" + std::to_string(silent.Port()), "--user", "u", "--timeout", "1"},
                   "pw\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tallyfen: TLS handshake failed: the server did not answer within 1 second.\n");
  }
  // Second half: --timeout 0 means no limit, not a zero-length one. A full handshake, login and
  // STAT must therefore still succeed with exit status 0.
  const TestCertificates certificates;
  Pop3Script script;
  script.StartTls(certificates.Valid().Certificate, certificates.Valid().Key)
      .Greeting()
      .Login("u", "pw")
      .Command("STAT", "+OK 0 0")
      .Quit();
  ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
  const ProcessResult result =
      RunProcess({TallyfenPath(), "--check", "--server", "pop3s://localhost:" + std::to_string(peer.Port()),
                  "--user", "u", "--cafile", certificates.CAFile(), "--timeout", "0"},
                 "pw\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(peer.Problems(), "");
  // Transcript is what the script expects to receive, so equality shows the whole dialogue went
  // through in order.
  EXPECT_EQ(peer.Received(), script.Transcript());
}

// `steps` after the proxy's part of `proxy` (none without a proxy).
std::vector<PeerStep> After(const Pop3Script& proxy, std::vector<PeerStep> steps) {
  // The proxy's steps come first because the peer plays the SOCKS proxy and then the mail server
  // on the same connection.
  std::vector<PeerStep> all = proxy.Steps();
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// A server that takes the ClientHello and never answers holds no handshake
// past --deadline, on any road to TLS, also when --timeout 0 sets no limit
// of its own.
TEST(CommandLineTls, ASilentHandshakeEndsByTheDeadlineWithoutATimeout) {
  using script::Drain;
  using script::ExpectLine;
  using script::Send;
  // An empty script, so After(noProxy, ...) yields just the server's steps.
  const Pop3Script noProxy;
  // Builds a script whose only steps are the SOCKS request for `host` and `port` in the given
  // version. The program must therefore ask the proxy for the host named in --server, not for the
  // peer's address.
  const auto socks = [](TSocksVersion version, const std::string& host, int port) {
    Pop3Script proxy;
    proxy.SocksConnect(version, host, port);
    return proxy;
  };
  // The POP3 road to TLS: a greeting, a CAPA answer that lists STLS, and STLS accepted. After this
  // the program starts the handshake.
  const std::vector<PeerStep> stls = Pop3Script()
                                         .GreetingOnly()
                                         .CommandRaw("CAPA", "+OK\r\nSTLS\r\n.\r\n")
                                         .Command("STLS", "+OK Begin TLS negotiation now.")
                                         .Steps();
  // The IMAP road: the greeting already advertises STARTTLS, so the program goes straight to tag
  // A1 STARTTLS without a CAPABILITY command.
  const std::vector<PeerStep> startTls = {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"),
                                          ExpectLine("A1 STARTTLS"),
                                          Send("A1 OK Begin TLS negotiation now.\r\n")};
  const struct {
    const char* name;
    std::string server;
    std::string proxyScheme;  // "" for none
    std::vector<PeerStep> steps;
  } cases[] = {
      {"pop3s", "pop3s://127.0.0.1", "", After(noProxy, {Drain()})},
      {"STLS", "127.0.0.1", "", After(noProxy, stls)},
      {"imaps", "imaps://127.0.0.1", "", After(noProxy, {Drain()})},
      {"STARTTLS", "imap://127.0.0.1", "", After(noProxy, startTls)},
      {"pop3s through SOCKS 5", "pop3s://pop.example.com:995", "socks5",
       After(socks(svSocks5, "pop.example.com", 995), {Drain()})},
      {"STARTTLS through SOCKS 4A", "imap://imap.example.com:143", "socks4a",
       After(socks(svSocks4A, "imap.example.com", 143), startTls)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> steps = c.steps;
    // Every case must end with the peer taking the ClientHello without replying. Rows that already
    // end in Drain are not given a second one.
    if (steps.back().kind != PeerStep::kDrain) steps.push_back(Drain());
    // The peer's own limit, far beyond the deadline, ends a check that hangs
    // with another message.
    ScriptedPeer peer(steps, std::chrono::seconds(30));
    // Without a proxy this address is the server itself. With a proxy it becomes the proxy's
    // address, and --server names a host the peer never resolves.
    const std::string peerAddress = "127.0.0.1:" + std::to_string(peer.Port());
    // --timeout 0 removes the per-step limit, so only --deadline 1 can end the hanging handshake.
    std::vector<std::string> arguments = {TallyfenPath(), "--check", "--user",     "u",
                                          "--timeout",    "0",       "--deadline", "1"};
    if (!c.proxyScheme.empty()) {
      arguments.insert(arguments.end(),
                       {"--server", c.server, "--proxy", c.proxyScheme + "://" + peerAddress});
    } else {
      arguments.insert(arguments.end(), {"--server", c.server + ":" + std::to_string(peer.Port())});
    }
    const ProcessResult result = RunProcess(arguments, "pw\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "tallyfen: The check did not end within --deadline 1 seconds.\n");
    // 20 seconds lies well below the peer's 30-second limit. A run that only ended when the peer
    // gave up would take about 30 seconds and fail here.
    EXPECT_LT(result.wallSeconds, 20) << "the handshake waited for the peer to give up";
    EXPECT_EQ(peer.Problems(), "");
  }
}

// --cafile and --pin ask for a certificate to be checked: a server on this
// machine that offers no TLS gets neither user name nor password when one is
// given, and keeps its plain dialogue when none is.
TEST(CommandLineTls, ACertificateOptionMeansTlsAlsoOnThisMachine) {
  using script::Send;
  const TestCertificates certificates;
  const std::string caFile = certificates.CAFile();
  // Built from NoTLSOffered in pop3.h, so the test follows that message text.
  const std::string popRefusal = "tallyfen: " + std::string(NoTLSOffered) + "\n";
  const std::string imapRefusal =
      "tallyfen: The server offers no TLS, so the password would cross the network unencrypted. Use "
      "imaps://HOST, or --tls off to send it anyway.\n";
  // The CAPA answer offers USER and SASL PLAIN but not STLS, so both plain logins are on offer.
  const std::vector<PeerStep> popWithoutStls =
      Pop3Script().GreetingOnly().CommandRaw("CAPA", "+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n").Steps();
  // A server that rejects CAPA gives no capability list at all, and so no STLS.
  const std::vector<PeerStep> popWithoutCapa =
      Pop3Script().GreetingOnly().CommandRaw("CAPA", "-ERR unknown command\r\n").Steps();
  // The greeting's capability list has AUTH=PLAIN but no STARTTLS.
  const std::vector<PeerStep> imapWithoutStartTls = {
      Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")};
  const struct {
    const char* name;
    std::string scheme;
    std::vector<PeerStep> steps;
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {"POP3 without STLS, --cafile", "", popWithoutStls, {"--cafile", caFile}, popRefusal},
      {"POP3 without STLS, --pin", "", popWithoutStls, {"--pin", kPin}, popRefusal},
      {"POP3 without CAPA, --pin", "", popWithoutCapa, {"--pin", kPin}, popRefusal},
      {"POP3 AUTH PLAIN, --cafile", "", popWithoutStls, {"--cafile", caFile, "--auth", "plain"}, popRefusal},
      {"IMAP without STARTTLS, --cafile", "imap://", imapWithoutStartTls, {"--cafile", caFile}, imapRefusal},
      {"IMAP without STARTTLS, --pin", "imap://", imapWithoutStartTls, {"--pin", kPin}, imapRefusal},
      {"IMAP AUTHENTICATE PLAIN, --pin",
       "imap://",
       imapWithoutStartTls,
       {"--pin", kPin, "--auth", "plain"},
       imapRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> steps = c.steps;
    // A final Drain lets the peer take whatever the program sends, so Received can show that
    // nothing forbidden arrived.
    steps.push_back(script::Drain());
    ScriptedPeer peer(steps, std::chrono::seconds(10));
    std::vector<std::string> arguments = {
        TallyfenPath(), "--check", "--server", c.scheme + "127.0.0.1:" + std::to_string(peer.Port()),
        "--user",       "u"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // A distinctive password, so that any copy of it in the peer's input is found by the search
    // below.
    const ProcessResult result = RunProcess(arguments, "secret-pw-61\n");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.error);
    const std::string received = peer.Received();
    // "AUTH" also matches IMAP's AUTHENTICATE and "LOGIN" matches IMAP LOGIN, so these words cover
    // both protocols' login commands.
    for (const char* word : {"USER", "PASS", "AUTH", "LOGIN", "secret-pw-61"})
      EXPECT_EQ(received.find(word), std::string::npos) << word << " in " << received;
  }
  // Without a certificate option the same POP3 server gets the plain login
  // as before.
  Pop3Script plain;
  // The same CAPA-less server as popWithoutCapa. With --tls at its default and no certificate
  // option, the plain USER/PASS login must still go through.
  plain.GreetingOnly()
      .CommandRaw("CAPA", "-ERR unknown command\r\n")
      .Login("u", "secret-pw-61")
      .Command("STAT", "+OK 0 0")
      .Quit();
  ScriptedPeer peer(plain.Steps(), std::chrono::seconds(10));
  const ProcessResult result = RunProcess(
      {TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"},
      "secret-pw-61\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), plain.Transcript());
}

// --serverinfo accepts only the connection options: proxy, tls, cafile, pin and timeout. It needs
// --server, and it rejects --check, --user, --json and --password-command. The --tls off and
// pin-format checks still apply to it.
TEST(ParseCommandLine, ServerInfoTakesOnlyWhereAndHowToConnect) {
  using C = TCommandLine;
  const std::vector<std::string> info = {"--serverinfo", "--server", "pop3s://pop.example.com"};
  auto with = [&info](std::vector<std::string> more) { return Joined(info, std::move(more)); };
  const struct {
    std::vector<std::string> arguments;
    C::TAction action;
    std::string error;  // part of it
  } cases[] = {
      {info, C::caServerInfo, ""},
      {with({"--proxy", "socks5://127.0.0.1:1080", "--tls", "required", "--cafile", "/etc/ca.pem", "--pin",
             kPin, "--timeout", "5"}),
       C::caServerInfo, ""},
      {{"--serverinfo"}, C::caError, "missing --server"},
      {with({"--check"}), C::caError, "--serverinfo does not go with --check"},
      {with({"--user", "u"}), C::caError, "--user does not go with --serverinfo"},
      {with({"--json"}), C::caError, "--json does not go with --serverinfo"},
      {with({"--password-command", "true"}), C::caError, "--password-command does not go with --serverinfo"},
      {with({"--tls", "off"}), C::caError, "--tls off cannot reach a pop3s:// server"},
      {with({"--pin", "sha256//x"}), C::caError, "--pin must be sha256//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ArgumentLine(c.arguments));
    const TCommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.Action, c.action) << line.Error;
    EXPECT_NE(line.Error.find(c.error), std::string::npos) << line.Error;
  }
}

// --serverinfo against a self-signed server: without a pin it shows the
// certificate it did not accept (with the pin to give) and fails; with that
// pin it shows the session and logs out without logging in.
TEST(CommandLineServerInfo, ShowsTheCertificateAcceptedOrNotAndNeverLogsIn) {
  // The self-signed server, so trust depends only on whether a matching --pin is given.
  const TestCertificates certificates;
  const TestCertificates::Server& server = certificates.SelfSigned();
  const std::string pin = TestCertificates::PinByOpenSSLProgram(server.Certificate);
  {
    Pop3Script script;
    // The script allows a greeting and a QUIT, but without a pin the certificate is refused during
    // the handshake.
    script.StartTls(server.Certificate, server.Key).GreetingOnly().Quit();
    ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
    const ProcessResult result = RunProcess(
        {TallyfenPath(), "--serverinfo", "--server", "pop3s://localhost:" + std::to_string(peer.Port())}, "");
    EXPECT_EQ(result.exitStatus, 1);
    const std::string problem =
        "The server's certificate is not trusted (self-signed certificate): localhost.";
    EXPECT_EQ(result.err, "tallyfen: " + problem + "\n");
    // Even when the certificate is refused, its subject and pin are printed, so the user can copy
    // the pin into --pin.
    EXPECT_NE(result.out.find("Certificate subject: CN=localhost,O=Tallyfen tests\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Public key pin: " + pin + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Not accepted: " + problem + "\n"), std::string::npos) << result.out;
    // No Greeting line appears, because nothing is read from the server after the refused
    // handshake.
    EXPECT_EQ(result.out.find("Greeting"), std::string::npos) << result.out;
    EXPECT_EQ(peer.Received(), "");
  }
  {
    Pop3Script script;
    // The greeting carries ESC and BEL. In the expected output each of them becomes '?', while the
    // printable "]0;title" between them stays as it is.
    script.StartTls(server.Certificate, server.Key)
        .GreetingOnly("+OK ready \x1B]0;title\x07 now")
        .CommandRaw("CAPA", "+OK\r\nTOP\r\nSASL PLAIN XOAUTH2\r\n.\r\n")
        .Quit();
    ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
    const std::string serverText = "pop3s://localhost:" + std::to_string(peer.Port());
    const ProcessResult result =
        RunProcess({TallyfenPath(), "--serverinfo", "--server", serverText, "--pin", pin}, "");
    // With the self-signed certificate's own pin the check accepts the server.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string expectedStart = "Server: " + serverText + "\nAddress: localhost port " +
                                      std::to_string(peer.Port()) +
                                      ", TLS from the first byte\n"
                                      // The server's control characters are not passed on.
                                      "Greeting: +OK ready ?]0;title? now\n"
                                      "Capabilities:\n  TOP\n  SASL PLAIN XOAUTH2\nTLS: TLSv1.3, ";
    // Only the start is compared, up to "TLS: TLSv1.3, "; the rest of the TLS line and the
    // certificate lines are checked by substring.
    EXPECT_EQ(result.out.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(result.out.find("Certificate issuer: CN=localhost,O=Tallyfen tests\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Public key pin: " + pin + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Not accepted"), std::string::npos) << result.out;
    EXPECT_EQ(peer.Problems(), "");
    // The transcript holds only CAPA and QUIT, so no USER, PASS or AUTH was sent.
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

// A handshake that fails after the certificate arrived (its Finished message
// corrupted on the way) shows no certificate and no session: only the
// failure, as OpenSSL names it.
TEST(CommandLineServerInfo, AFailedHandshakeShowsItsReasonAndNoCertificate) {
  const TestCertificates certificates;
  const TestCertificates::Server& server = certificates.SelfSigned();
  Pop3Script script;
  // TLS 1.2 is forced because the relay corrupts a TLS 1.2 Finished message.
  script.StartTls(server.Certificate, server.Key, TLS1_2_VERSION).GreetingOnly().Quit();
  ScriptedPeer peer(script.Steps(), std::chrono::seconds(10));
  // The relay sits between the program and the peer and applies CorruptTls12Finished to the
  // traffic. The program connects to the relay's port.
  TcpRelay relay(peer.Port(), std::numeric_limits<size_t>::max(), std::chrono::milliseconds(0),
                 TcpRelay::CorruptTls12Finished());
  const std::string serverText = "pop3s://localhost:" + std::to_string(relay.Port());
  const ProcessResult result = RunProcess({TallyfenPath(), "--serverinfo", "--server", serverText, "--pin",
                                           TestCertificates::PinByOpenSSLProgram(server.Certificate)},
                                          "");
  EXPECT_EQ(result.exitStatus, 1);
  // rfind with position 0 matches only at the start, so this checks the prefix of stderr.
  EXPECT_EQ(result.err.rfind("tallyfen: TLS handshake failed: ", 0), 0u) << result.err;
  // "bad record mac" is the reason OpenSSL reports for the corrupted record.
  EXPECT_NE(result.err.find("bad record mac"), std::string::npos) << result.err;
  // Stdout stops after the Address line: no certificate, pin, session or greeting follows a failed
  // handshake.
  EXPECT_EQ(result.out, "Server: " + serverText + "\nAddress: localhost port " +
                            std::to_string(relay.Port()) + ", TLS from the first byte\n");
}

// A plain server that knows no CAPA: the greeting, and what is missing said
// to be missing.
TEST(CommandLineServerInfo, APlainServerWithoutCapabilitiesIsShownAsSuch) {
  Pop3Script script;
  // A plain server: no StartTls step, and nothing after the greeting but the quit.
  script.Greeting("+OK plain").Quit();
  ScriptedPeer peer(script.Steps());
  const std::string serverText = "127.0.0.1:" + std::to_string(peer.Port());
  const ProcessResult result = RunProcess({TallyfenPath(), "--serverinfo", "--server", serverText}, "");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // The exact whole output is expected. A bare host gives no ", TLS from the first byte" suffix,
  // and both the capability line and the TLS line state what is missing.
  EXPECT_EQ(result.out, "Server: " + serverText + "\nAddress: 127.0.0.1 port " + std::to_string(peer.Port()) +
                            "\nGreeting: +OK plain\n"
                            "Capabilities: none (the server does not answer CAPA)\n"
                            "TLS: none (the connection is not encrypted)\n");
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

}  // namespace
