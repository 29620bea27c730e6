// The Status check pipelines its TOP commands when the server lists
// PIPELINING after the login, and keeps today's dialogue otherwise: scripted
// servers, the tallyfen program, and Dovecot (on 127.0.0.1 and on ::1).
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "check/new_messages.h"
#include "check/status_check.h"
#include "message/message.h"
#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"
#include "tests/support/tcp_relay.h"

using namespace script;
using check_script::Then;

namespace {

const char kPassword[] = "pipe-pw-5";
const char kDateTime[] = "17.12.2026 10:00:00";
const std::string kCapaPipelining = "+OK\r\nTOP\r\nUSER\r\nPIPELINING\r\nUIDL\r\n.\r\n";
const std::string kCapaPlain = "+OK\r\nTOP\r\nUSER\r\nUIDL\r\n.\r\n";

// A window stand-in that keeps the log lines.
class TLogView : public TStatusCheckView {
 public:
  std::string Server;
  std::vector<std::string> Log;

  std::string PostserverText() override { return Server; }
  std::string BrukernavnText() override { return "u"; }
  std::string PassordText() override { return kPassword; }
  void AppendLogLine(const std::string& line) override { Log.push_back(line); }
  void SetBusyCursor(bool) override {}
  std::string CurrentDateTimeText() override { return kDateTime; }
};

std::string TopReply(const std::string& subject) {
  return "+OK\r\nSubject: " + subject + "\r\n\r\n.\r\n";
}

std::string Tops(std::initializer_list<int> numbers) {
  std::string commands;
  for (int number : numbers) commands += "TOP " + std::to_string(number) + " 0\r\n";
  return commands;
}

// Greets, answers the first CAPA with `capa` (a whole reply), and takes the login.
std::vector<PeerStep> GreetAndLogin(const std::string& capa) {
  return {Send("+OK ready\r\n"), ExpectLine("CAPA"), Send(capa),
          ExpectLine("USER u"),  Send("+OK\r\n"),    ExpectLine(std::string("PASS ") + kPassword),
          Send("+OK\r\n")};
}

const std::vector<PeerStep> kStat3 = {ExpectLine("STAT"), Send("+OK 3 300\r\n")};

// The replies to messages 1 to 3, one at a time or all at once.
std::vector<PeerStep> OneAtATime() {
  return {ExpectBytes(Tops({1})), Send(TopReply("BUG REPORT: one")),
          ExpectBytes(Tops({2})), Send("-ERR gone\r\n"),
          ExpectBytes(Tops({3})), Send(TopReply("BUG REPORT: three"))};
}
std::vector<PeerStep> Pipelined() {
  return {ExpectBytes(Tops({1, 2, 3})),
          Send(TopReply("BUG REPORT: one") + "-ERR gone\r\n" + TopReply("BUG REPORT: three"))};
}
const std::vector<PeerStep> kQuit = {ExpectBytes("Quit\r\n"), Drain()};

// CAPA is asked again after the login only where the server answered it
// before and the client may pipeline; PIPELINING in that answer, and only
// there, makes the scan send its commands in one go.
TEST(Pipelining, CapaAfterTheLoginDecidesHowTheHeadersAreFetched) {
  const std::string login = std::string("CAPA\r\nUSER u\r\nPASS ") + kPassword + "\r\n";
  const struct {
    const char* situation;
    bool pipelining;  // the client's setting
    std::vector<PeerStep> script;
    std::string received;
  } cases[] = {
      {"PIPELINING listed after the login", true,
       Then(GreetAndLogin(kCapaPlain),
            Then({ExpectLine("CAPA"), Send(kCapaPipelining)}, Then(kStat3, Then(Pipelined(), kQuit)))),
       login + "CAPA\r\nSTAT\r\n" + Tops({1, 2, 3}) + "Quit\r\n"},
      {"PIPELINING not listed", true,
       Then(GreetAndLogin(kCapaPipelining),
            Then({ExpectLine("CAPA"), Send(kCapaPlain)}, Then(kStat3, Then(OneAtATime(), kQuit)))),
       login + "CAPA\r\nSTAT\r\n" + Tops({1, 2, 3}) + "Quit\r\n"},
      {"CAPA refused after the login", true,
       Then(GreetAndLogin(kCapaPipelining),
            Then({ExpectLine("CAPA"), Send("-ERR not now\r\n")}, Then(kStat3, Then(OneAtATime(), kQuit)))),
       login + "CAPA\r\nSTAT\r\n" + Tops({1, 2, 3}) + "Quit\r\n"},
      {"CAPA refused before the login: the dialogue as it always was", true,
       Then(GreetAndLogin("-ERR unknown command\r\n"), Then(kStat3, Then(OneAtATime(), kQuit))),
       login + "STAT\r\n" + Tops({1, 2, 3}) + "Quit\r\n"},
      {"pipelining off", false, Then(GreetAndLogin(kCapaPipelining), Then(kStat3, Then(OneAtATime(), kQuit))),
       login + "STAT\r\n" + Tops({1, 2, 3}) + "Quit\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer(c.script);
    TIdPOP3 client;
    client.Pipelining = c.pipelining;
    TIdMessage message;
    TLogView view;
    view.Server = "127.0.0.1:" + std::to_string(peer.Port());
    RunStatusCheck(view, client, message);
    EXPECT_EQ(
        (std::vector<std::string>{CountLine(kDateTime, 3), "#1  BUG REPORT: one", "#3  BUG REPORT: three"}),
        view.Log);
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    EXPECT_EQ(c.received, peer.Received());
  }
}

// Only the new messages of --new go out, pipelined too; the UIDL listing is
// one command as before.
TEST(Pipelining, TheNewMessagesOfASelectionArePipelined) {
  ScriptedPeer peer(
      Then(GreetAndLogin(kCapaPipelining),
           Then({ExpectLine("CAPA"), Send(kCapaPipelining), ExpectLine("STAT"), Send("+OK 4 400\r\n"),
                 ExpectLine("UIDL"), Send("+OK\r\n1 a\r\n2 b\r\n3 c\r\n4 d\r\n.\r\n"),
                 ExpectBytes(Tops({2, 4})), Send(TopReply("BUG REPORT: two") + TopReply("four"))},
                kQuit)));
  const std::unordered_set<std::string> known = {"a", "c"};
  TNewMessages selection(known);
  TIdPOP3 client;
  TIdMessage message;
  TLogView view;
  view.Server = "127.0.0.1:" + std::to_string(peer.Port());
  RunStatusCheck(view, client, message, &selection);
  EXPECT_EQ((std::vector<std::string>{CountLine(kDateTime, 4), "#2  BUG REPORT: two"}), view.Log);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
}

// A pipelined scan that loses its connection ends at once with that failure,
// after the lines of the replies that arrived whole; a reply that never comes
// ends it when the reply limit runs out.
TEST(Pipelining, ALostConnectionOrAMissingReplyEndsThePipelinedScan) {
  const std::vector<PeerStep> pipelinedLogin =
      Then(GreetAndLogin(kCapaPipelining), {ExpectLine("CAPA"), Send(kCapaPipelining)});
  const struct {
    const char* situation;
    std::vector<PeerStep> script;
    std::vector<std::string> log;
    std::string failure;
  } cases[] = {
      {"closed after message 2 of 5",
       Then(pipelinedLogin,
            {ExpectLine("STAT"), Send("+OK 5 500\r\n"), ExpectBytes(Tops({1, 2, 3, 4, 5})),
             Send(TopReply("BUG REPORT: one") + TopReply("BUG REPORT: two") + "+OK\r\nSubj"), Close()}),
       {CountLine(kDateTime, 5), "#1  BUG REPORT: one", "#2  BUG REPORT: two"},
       "Connection Closed Gracefully."},
      {"the largest count, then closed",
       Then(pipelinedLogin, {ExpectLine("STAT"), Send("+OK 2147483647 1\r\n"), Close()}),
       {CountLine(kDateTime, 2147483647)},
       "Connection Closed Gracefully."},
      {"no reply to message 2",
       Then(pipelinedLogin, {ExpectLine("STAT"), Send("+OK 3 300\r\n"), ExpectBytes(Tops({1, 2, 3})),
                             Send(TopReply("BUG REPORT: one") + "+OK\r\nSubject: BUG"), Drain()}),
       {CountLine(kDateTime, 3), "#1  BUG REPORT: one"},
       "Read timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer(c.script);
    TIdPOP3 client;
    client.ReadTimeout = 1000;
    TIdMessage message;
    TLogView view;
    view.Server = "127.0.0.1:" + std::to_string(peer.Port());
    try {
      RunStatusCheck(view, client, message);
      ADD_FAILURE() << "the check ended normally";
    } catch (const Exception& e) {
      EXPECT_EQ(c.failure, e.Message());
    }
    EXPECT_EQ(c.log, view.Log);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    // Nothing is sent once the connection is gone, not even "Quit".
    EXPECT_EQ(std::string::npos, peer.Received().find("Quit"));
  }
}

ProcessResult Check(const std::string& server, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {TallyfenPath(), "--check", "--server", server, "--user", "u"};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProcess(argv, std::string(kPassword) + "\n");
}

// The program pipelines by default and not with --pipelining off.
TEST(Pipelining, TheProgramPipelinesUnlessTold) {
  const std::vector<PeerStep> capa = {ExpectLine("CAPA"), Send(kCapaPipelining)};
  const struct {
    const char* situation;
    std::vector<std::string> options;
    std::vector<PeerStep> script;
  } cases[] = {
      {"auto", {}, Then(GreetAndLogin(kCapaPipelining), Then(capa, Then(kStat3, Then(Pipelined(), kQuit))))},
      {"--pipelining auto",
       {"--pipelining", "auto"},
       Then(GreetAndLogin(kCapaPipelining), Then(capa, Then(kStat3, Then(Pipelined(), kQuit))))},
      {"--pipelining off",
       {"--pipelining", "off"},
       Then(GreetAndLogin(kCapaPipelining), Then(kStat3, Then(OneAtATime(), kQuit)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    ScriptedPeer peer(c.script);
    const ProcessResult result = Check("127.0.0.1:" + std::to_string(peer.Port()), c.options);
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("\n#1  BUG REPORT: one\n#3  BUG REPORT: three\n"))
        << result.out;
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Against Dovecot, which lists PIPELINING, the pipelined check lists exactly
// what the one at a time check lists; CAPA goes out after the login only
// when pipelining is allowed.
TEST(Pipelining, AgainstDovecotPipelinedAndOneAtATimeListTheSame) {
  MailboxBuilder mailbox(11);
  mailbox.AddGenerated(450, 0.1);
  DovecotServer server("u", kPassword);
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();
  std::vector<std::string> expected = mailbox.ExpectedListing();
  ASSERT_FALSE(expected.empty());
  for (const char* mode : {"auto", "off"}) {
    SCOPED_TRACE(mode);
    TcpRelay relay(server.Port());
    const ProcessResult result = Check("127.0.0.1:" + std::to_string(relay.Port()), {"--pipelining", mode});
    EXPECT_EQ(0, result.exitStatus) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos, lines[0].find(" 450 meldinger p\xC3\xA5 server")) << lines[0];
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin() + 1, lines.end()));
    const std::string afterLogin = std::string(mode) == "auto" ? "CAPA\r\nSTAT\r\n" : "STAT\r\n";
    EXPECT_NE(std::string::npos, relay.FromClient().find(std::string("PASS ") + kPassword + "\r\n" +
                                                         afterLogin + "TOP 1 0\r\n"));
  }
}

// Dovecot listening on ::1 serves a whole pipelined check through the
// bracket form of the server text.
TEST(Pipelining, AgainstDovecotOnIPv6) {
  MailboxBuilder mailbox(12);
  mailbox.AddGenerated(60, 0.2);
  DovecotServer server("u", kPassword);
  server.ListenOnIPv6();
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();
  const ProcessResult result = Check("[::1]:" + std::to_string(server.Port()), {});
  EXPECT_EQ(0, result.exitStatus) << result.err << server.LogText();
  std::vector<std::string> lines = Lines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines[0].find(" 60 meldinger p\xC3\xA5 server")) << lines[0];
  EXPECT_EQ(mailbox.ExpectedListing(), std::vector<std::string>(lines.begin() + 1, lines.end()));
}

}  // namespace
