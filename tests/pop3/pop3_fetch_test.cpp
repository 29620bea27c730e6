/*
 * Checks FetchHeader, which asks for a message's header with TOP n 0 and fills a TIdMessage from
 * it. It returns true only when the header, its empty line and any further empty lines come before
 * the end line. Any other line after the header gives false but keeps the raw header lines. Each
 * test then fetches another message or sends STAT, which shows the rest of the earlier reply was
 * consumed, and compares every byte sent with the script.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/message.h"
#include "platform/locale/time_zone.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

// Copies the list so that EXPECT_EQ can compare and print it as a whole.
std::vector<std::string> Lines(const TStrings& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

TEST(Pop3FetchHeader, FillsTheMessageFromTheHeaderBlock) {
  Pop3Script script = LoggedIn();
  script
      .Top(12, {"Date: Mon, 05 Jan 2004 10:20:30 +0000", "From: =?ISO-8859-1?Q?J=F8rn?= <jorn@example.org>",
                "subject: =?ISO-8859-1?Q?BUG_REPORT:_crash_p=E5?=", "\t start", "Message-Id: <a@b>",
                "X-Priority: 1 (Highest)"})
      .Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  TIdMessage message;
  EXPECT_TRUE(pop.FetchHeader(12, message));
  // The encoded words are decoded, the lowercase "subject:" is still found, and the folded "\t
  // start" line joins with one space; \xE5 stays a single Latin-1 byte.
  EXPECT_EQ(message.Subject, "BUG REPORT: crash p\xE5 start");
  EXPECT_EQ(message.From().Address, "jorn@example.org");
  EXPECT_EQ(message.MessageId, "<a@b>");
  EXPECT_EQ(message.Priority, mpHighest);
  // The count is six, not five: the continuation line stays a raw line of its own.
  EXPECT_EQ(message.RawHeaders().Count(), 6);
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

// Whatever message 1's reply looks like, message 2 is judged by its own.
TEST(Pop3FetchHeader, EachMessageIsJudgedByItsOwnReply) {
  // Each case holds the raw TOP 1 0 reply, whether FetchHeader should report it fetched, and the
  // raw header lines it should leave. A "." line before the empty line counts as a header line,
  // and stuffed lines lose one dot.
  const struct {
    const char* what;
    std::string reply;
    bool fetched;
    std::vector<std::string> rawHeaders;
  } cases[] = {
      {"a plain header", "+OK\r\nSubject: one\r\n\r\n.\r\n", true, {"Subject: one"}},
      {"a header ending in bare line feeds", "+OK\nSubject: one\n\n.\n", true, {"Subject: one"}},
      {"empty lines before the end", "+OK\r\nSubject: one\r\n\r\n\r\n\r\n.\r\n", true, {"Subject: one"}},
      {"a stuffed line and a dot line inside the header",
       "+OK\r\nSubject: one\r\n..X-Dots: y\r\n.\r\n\r\n.\r\n",
       true,
       {"Subject: one", ".X-Dots: y", "."}},
      {"no such message", "-ERR no such message\r\n", false, {}},
      {"body lines after the header",
       "+OK\r\nSubject: one\r\n\r\nbody 1\r\n\r\nbody 2\r\n.\r\n",
       false,
       {"Subject: one"}},
      {"a stuffed dot as the first body line",
       "+OK\r\nSubject: one\r\n\r\n..\r\n..\r\nbody\r\n.\r\n",
       false,
       {"Subject: one"}},
      {"a line of blanks before the end", "+OK\r\nSubject: one\r\n\r\n   \r\n.\r\n", false, {"Subject: one"}},
      {"an end line with a blank after the dot",
       "+OK\r\nSubject: one\r\n\r\n. \r\n.\r\n",
       false,
       {"Subject: one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pop3Script script = LoggedIn();
    // CommandRaw sends the case's bytes unchanged, bare line feeds included, while message 2
    // always gets a well-formed reply.
    script.CommandRaw("TOP 1 0", c.reply).Top(2, {"Subject: two"}).Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.Open();
    TIdMessage message;
    EXPECT_EQ(pop.FetchHeader(1, message), c.fetched);
    EXPECT_EQ(Lines(message.RawHeaders()), c.rawHeaders);
    if (c.fetched) {
      EXPECT_EQ(message.Subject, "one");
    }
    // Clearing removes message 1's lines, so message 2's raw headers are checked on their own.
    message.ClearMessage();
    EXPECT_TRUE(pop.FetchHeader(2, message));
    EXPECT_EQ(message.Subject, "two");
    EXPECT_EQ(Lines(message.RawHeaders()), std::vector<std::string>{"Subject: two"});
    pop.Close();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

TEST(Pop3FetchHeader, TheRestOfAnAbandonedReplyIsSkippedBeforeStatButNotBeforeQuit) {
  const std::string withBody = "+OK\r\nSubject: one\r\n\r\nbody\r\n.\r\n";
  Pop3Script script = LoggedIn();
  script.CommandRaw("TOP 1 0", withBody).Command("STAT", "+OK 7 700").CommandRaw("TOP 2 0", withBody).Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  TIdMessage message;
  EXPECT_FALSE(pop.FetchHeader(1, message));
  EXPECT_EQ(pop.CountMessages(), 7);
  EXPECT_FALSE(pop.FetchHeader(2, message));
  pop.Close();
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

// Reports failure for every time zone lookup, so the mapping in FetchHeader fails.
TTimeZoneState FailingQuery(TTimeZoneInformation&) {
  return tzsFailed;
}

// The mapping fails once the whole header block is read: the "." line of that
// reply is still waiting and must not be taken as the next reply.
TEST(Pop3FetchHeader, AFailedMappingGivesFalseAndTheNextMessageStillArrives) {
  Pop3Script script = LoggedIn();
  script.Top(1, {"Subject: one"}).Top(2, {"Subject: two"}).Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  TIdMessage message;
  // The failing query is swapped in only for message 1, which has no Date line yet still gives
  // false, and the previous query is restored before message 2.
  TTimeZoneQuery previous = SetTimeZoneQuery(&FailingQuery);
  const bool first = pop.FetchHeader(1, message);
  SetTimeZoneQuery(previous);
  EXPECT_FALSE(first);
  message.ClearMessage();
  EXPECT_TRUE(pop.FetchHeader(2, message));
  EXPECT_EQ(message.Subject, "two");
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

}  // namespace
