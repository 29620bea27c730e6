// The IMAP session's watch over a mailbox against scripted servers: IDLE,
// NOOP for a server without it, and the UID FETCH of what came since.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imap_session.h"
#include "platform/rtl/exception.h"
#include "tests/support/scripted_peer.h"

namespace {

using script::ExpectLine;
using script::Send;

// This greeting offers IDLE, so WatchOnce takes the IDLE path; kPlainGreeting lacks it, which
// leads to NOOP.
const char kIdleGreeting[] = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n";
const char kPlainGreeting[] = "* OK [CAPABILITY IMAP4rev1] ready\r\n";
// UIDNEXT 5 makes UidNext() 5, which is the "next 5" at the start of every outcome.
const char kExamined[] =
    "* 3 EXISTS\r\n* OK [UIDVALIDITY 1700000001] UIDs valid\r\n* OK [UIDNEXT 5] Predicted next UID\r\n"
    "A2 OK [READ-ONLY] Examine completed.\r\n";
// With UidNext() at 5, WatchOnce passes 4 to FetchHeadersAfter, and this is the command the
// scripts expect it to send.
const char kUidFetch[] = "UID FETCH 5:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])";

// The literal's count is the header's byte length. Subject "x" gives "Subject: x\r\n\r\n", which
// is 14 bytes, so the count is {14}.
std::string Fetched(int number, int uid, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\n\r\n";
  return "* " + std::to_string(number) + " FETCH (UID " + std::to_string(uid) +
         " BODY[HEADER.FIELDS (SUBJECT)] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

// LOGIN takes tag A1 and EXAMINE takes A2, so each case's own commands start at A3.
std::vector<PeerStep> Examined(const char* greeting) {
  return {Send(greeting), ExpectLine("A1 LOGIN \"ann\" \"pw\""), Send("A1 OK Logged in\r\n"),
          ExpectLine("A2 EXAMINE \"INBOX\""), Send(kExamined)};
}

// One turn of a watch: examine, IDLE (or NOOP without it) until the server
// says something, DONE, and the new messages by UID.
std::string WatchOnce(TImapSession& session) {
  std::string outcome;
  TIdMessage message;
  try {
    session.Open();
    session.Examine();
    outcome = "next " + std::to_string(session.UidNext());
    bool news = false;
    if (session.HasCapability("IDLE")) {
      session.Idle();
      news = session.ReadIdle(10000);
      // Done() comes first so that DONE is always sent. Written as `news || Done()`, it would be
      // skipped whenever ReadIdle had already seen news.
      news = session.Done() || news;
    } else {
      news = session.Noop();
    }
    outcome += news ? " news" : " quiet";
    if (news) {
      session.FetchHeadersAfter(session.UidNext() - 1, message,
                                [&outcome](int32_t, uint32_t uid, TIdMessage& header) {
                                  outcome += " uid " + std::to_string(uid) + " " + header.UnicodeSubject;
                                });
    }
    session.Close();
  } catch (const Exception& e) {
    outcome += " failed: " + e.Message();
    // The session is closed here only if the socket is still open, and a failure while closing is
    // swallowed so that the outcome keeps the first failure.
    try {
      if (session.SocketHandle()->SocketOpen()) session.Close();
    } catch (const Exception&) {
    }
  }
  return outcome;
}

struct IdleCase {
  const char* name;
  const char* greeting;
  std::vector<PeerStep> afterExamine;
  std::string outcome;
};

std::vector<IdleCase> IdleCases() {
  // Message 4 carrying UID 5, which is the one message after the UIDNEXT of 5, followed by the
  // tagged OK.
  const std::string newOne = Fetched(4, 5, "BUG REPORT: new") + "A4 OK done\r\n";
  // The LOGOUT tag takes the next number: Z4 when three commands were sent, Z5 after a UID FETCH.
  // In the NOOP case the outcome lists only UIDs above 4, each once, while UID 4 and a repeat of
  // UID 5 are left out. In the last case the 500 ms ReadTimeout runs out while waiting for DONE's
  // reply.
  return {
      {"ExistsDuringIdleFetchesTheNewUids",
       kIdleGreeting,
       {ExpectLine("A3 IDLE"), Send("+ idling\r\n"), Send("* 4 EXISTS\r\n"), ExpectLine("DONE"),
        Send("A3 OK Idle completed.\r\n"), ExpectLine(std::string("A4 ") + kUidFetch), Send(newOne),
        ExpectLine("Z5 LOGOUT")},
       "next 5 news uid 5 BUG REPORT: new"},
      {"ExpungeAndFlagsDuringIdleCostNothing",
       kIdleGreeting,
       {ExpectLine("A3 IDLE"), Send("+ idling\r\n"), Send("* 2 EXPUNGE\r\n* 1 FETCH (FLAGS (\\Seen))\r\n"),
        ExpectLine("DONE"), Send("A3 OK Idle completed.\r\n"), ExpectLine("Z4 LOGOUT")},
       "next 5 quiet"},
      {"ExistsAfterAnExpungeIsNews",
       kIdleGreeting,
       {ExpectLine("A3 IDLE"), Send("+ idling\r\n"), Send("* 2 EXPUNGE\r\n* 3 EXISTS\r\n"),
        ExpectLine("DONE"), Send("A3 OK Idle completed.\r\n"), ExpectLine(std::string("A4 ") + kUidFetch),
        Send(newOne), ExpectLine("Z5 LOGOUT")},
       "next 5 news uid 5 BUG REPORT: new"},
      {"ByeDuringIdleEndsTheSession",
       kIdleGreeting,
       {ExpectLine("A3 IDLE"), Send("+ idling\r\n"), Send("* BYE Server shutting down.\r\n"),
        script::Drain()},
       "next 5 failed: The server ended the session: * BYE Server shutting down."},
      {"WithoutIdleNoopAsksAndOldUidsAreSkipped",
       kPlainGreeting,
       {ExpectLine("A3 NOOP"), Send("* 5 EXISTS\r\nA3 OK NOOP completed.\r\n"),
        ExpectLine(std::string("A4 ") + kUidFetch),
        Send(Fetched(3, 4, "BUG REPORT: old") + Fetched(4, 5, "BUG REPORT: new") + Fetched(5, 6, "quiet") +
             Fetched(4, 5, "BUG REPORT: again") + "A4 OK done\r\n"),
        ExpectLine("Z5 LOGOUT")},
       "next 5 news uid 5 BUG REPORT: new uid 6 quiet"},
      {"UidFetchOfNothingNewGivesOnlyTheLastOldMessage",
       kPlainGreeting,
       {ExpectLine("A3 NOOP"), Send("* 4 EXISTS\r\nA3 OK NOOP completed.\r\n"),
        ExpectLine(std::string("A4 ") + kUidFetch), Send(Fetched(3, 4, "BUG REPORT: old") + "A4 OK done\r\n"),
        ExpectLine("Z5 LOGOUT")},
       "next 5 news"},
      {"IdleRefused",
       kIdleGreeting,
       {ExpectLine("A3 IDLE"), Send("A3 NO Not now\r\n"), ExpectLine("Z4 LOGOUT")},
       "next 5 failed: The server refused IDLE: NO Not now"},
      {"StalledDoneReplyRunsOutTheReplyLimit",
       kIdleGreeting,
       {ExpectLine("A3 IDLE"), Send("+ idling\r\n"), Send("* 4 EXISTS\r\n"), ExpectLine("DONE"),
        script::Drain()},
       "next 5 failed: Read timed out."},
  };
}

class ImapIdleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(ImapIdleTest, WatchesAsTheServerSays) {
  const IdleCase& c = GetParam();
  std::vector<PeerStep> steps = Examined(c.greeting);
  // The server's side is the shared greeting, LOGIN and EXAMINE, followed by the case's own steps.
  steps.insert(steps.end(), c.afterExamine.begin(), c.afterExamine.end());
  ScriptedPeer peer(steps);
  TImapSession session;
  session.Host = ScriptedPeer::Host();
  session.Port = peer.Port();
  session.UserId = "ann";
  session.Password = "pw";
  // A stalled reply is given up on well before the peer's own deadline.
  session.ReadTimeout = 500;
  EXPECT_EQ(WatchOnce(session), c.outcome);
  // The socket must be closed after every outcome, failures included.
  EXPECT_FALSE(session.SocketHandle()->SocketOpen());
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapIdleTest, ::testing::ValuesIn(IdleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that says nothing while idling leaves the wait empty-handed,
// with the session still usable.
TEST(ImapIdleTest, AQuietWaitEndsWithoutNews) {
  // The server sends nothing while idling, so the wait has no news to find.
  ScriptedPeer peer([] {
    std::vector<PeerStep> steps = Examined(kIdleGreeting);
    for (const PeerStep& step : {ExpectLine("A3 IDLE"), Send("+ idling\r\n"), ExpectLine("DONE"),
                                 Send("A3 OK Idle completed.\r\n"), ExpectLine("Z4 LOGOUT")})
      steps.push_back(step);
    return steps;
  }());
  TImapSession session;
  session.Host = ScriptedPeer::Host();
  session.Port = peer.Port();
  session.UserId = "ann";
  session.Password = "pw";
  session.Open();
  session.Examine();
  session.Idle();
  // With nothing sent during the 50 ms, ReadIdle reports no news.
  EXPECT_FALSE(session.ReadIdle(50));
  // A bare tagged OK to DONE also counts as no news.
  EXPECT_FALSE(session.Done());
  session.Close();
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
}

}  // namespace
