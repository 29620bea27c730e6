// A POP3 server cannot make the client keep more than it allows: a greeting
// that never ends, a CAPA or UIDL list beyond its limits, and a header that
// never ends when read one at a time, each end the session with a message
// that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "message/message.h"
#include "net/exceptions.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

using namespace std::chrono_literals;

namespace {

std::string Lines(const std::string& prefix, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\r\n";
  return text;
}

// A status line of the multi-line form whose final line never comes: the
// greeting (before TLS, where anyone on the path can write it) and a TOP
// reply read one at a time.
TEST(Pop3ReplyLimits, AStatusReplyThatNeverEndsEndsTheSession) {
  const std::string flood = Lines("+OK-", 1200);
  {
    ScriptedPeer peer({script::Send(flood), script::Drain()});
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.ReadTimeout = 10000;
    try {
      pop.Open();
      ADD_FAILURE() << "the greeting was taken";
    } catch (const EIdReplyUnended& e) {
      EXPECT_EQ("The server's reply does not end: no final status line within its size limit.", e.Message());
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  }
  Pop3Script script = LoggedIn();
  script.Command("STAT", "+OK 2 100");
  std::vector<PeerStep> steps = script.Steps();
  steps.push_back(script::ExpectLine("TOP 1 0"));
  steps.push_back(script::Send(flood));
  steps.push_back(script::Drain());
  ScriptedPeer peer(steps);
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.ReadTimeout = 10000;
  pop.Open();
  EXPECT_EQ(2, pop.CountMessages());
  TIdMessage message;
  EXPECT_THROW(pop.FetchHeaderUnlessLost(1, message), EIdReplyUnended);
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen()) << "nothing more is read or sent";
}

TEST(Pop3ReplyLimits, ACapaListOverItsLimitEndsTheSessionBeforeTheLogin) {
  const struct {
    int lines;
    std::string failure;
  } cases[] = {{1000, ""}, {1001, "The server's reply to CAPA has more than 1000 lines."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Pop3Script script;
    script.GreetingOnly().CommandRaw("CAPA", "+OK\r\n" + Lines("X-CAPABILITY-", c.lines) + ".\r\n").Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    try {
      pop.Connect();
      EXPECT_EQ(static_cast<size_t>(c.lines), pop.Capabilities().Entries().size());
      pop.Close();
      EXPECT_EQ("", c.failure);
    } catch (const EIdCaptureTooLarge& e) {
      EXPECT_EQ(c.failure, e.Message());
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    peer.Finish();
    EXPECT_EQ(peer.Received().find("USER"), std::string::npos);
  }
}

TEST(Pop3ReplyLimits, AUniqueIdListOverItsLimitsFailsSayingSo) {
  const std::string id = " " + std::string(60, 'u') + "\r\n";
  const struct {
    const char* situation;
    int64_t maxLines;
    int64_t maxBytes;
    std::string list;
    std::string failure;
  } cases[] = {
      {"as many ids as the limit", 3, 64 << 20, Lines("", 3), ""},
      {"one more", 3, 64 << 20, Lines("", 4), "The server's reply to UIDL has more than 3 lines."},
      {"more bytes", 0, 1 << 20,
       [&id] {
         std::string list;
         for (int i = 1; i <= 20000; ++i) list += std::to_string(i) + id;
         return list;
       }(),
       "The server's reply to UIDL is larger than 1 MiB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    std::string list = c.list;
    if (c.maxLines > 0) {
      // Numbers only: give each an id.
      std::string withIds;
      for (size_t start = 0, end; (end = list.find("\r\n", start)) != std::string::npos; start = end + 2)
        withIds += list.substr(start, end - start) + " id" + list.substr(start, end - start) + "\r\n";
      list = withIds;
    }
    Pop3Script script = LoggedIn();
    script.CommandRaw("UIDL", "+OK\r\n" + list + ".\r\n").Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.MaxCaptureLines = c.maxLines;
    pop.MaxCaptureLength = c.maxBytes;
    pop.Open();
    try {
      EXPECT_EQ(3u, pop.UniqueIds().size());
      EXPECT_EQ("", c.failure);
    } catch (const EIdCaptureTooLarge& e) {
      EXPECT_EQ(c.failure, e.Message());
    }
    pop.Close();
  }
}

// Read one at a time, a "." line inside the header is a header line, so a
// reply without the empty line after its header waits for its time limit;
// the failure then names the cause instead of a bare time-out.
TEST(Pop3ReplyLimits, AHeaderWithoutItsEmptyLineSaysSoWhenItsTimeRunsOut) {
  const struct {
    const char* situation;
    std::string reply;
    std::string failure;
  } cases[] = {
      {"ended by a dot line", "+OK\r\nSubject: one\r\n.\r\n",
       "The server's reply to TOP 7 0 has no empty line after the header."},
      {"cut off inside the header", "+OK\r\nSubject: one\r\n", "Read timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    Pop3Script script = LoggedIn();
    std::vector<PeerStep> steps = script.Steps();
    steps.push_back(script::ExpectLine("TOP 7 0"));
    steps.push_back(script::Send(c.reply));
    steps.push_back(script::Drain());
    ScriptedPeer peer(steps);
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.Open();
    pop.ReadTimeout = 300;
    TIdMessage message;
    try {
      pop.FetchHeaderUnlessLost(7, message);
      ADD_FAILURE() << "the reply was taken";
    } catch (const EIdReadTimeout& e) {
      EXPECT_EQ(c.failure, e.Message());
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  }
}

}  // namespace
