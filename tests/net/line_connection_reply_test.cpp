/*
 * Tests reply handling. ReadReply reads lines up to a final one, keeps them in ReplyLines and sets
 * ReplyCode from the last line. It raises EIdProtocolReplyError when that code is not in a
 * non-empty allowed list. CheckReply and RaiseReplyErrorAs work on the stored reply, and
 * SendCommand writes its line and then reads a reply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/line_connection.h"
#include "tests/net/line_connection_fixture.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

// A "+OK" in any case gives 1 and "-ERR" gives 0. Digits give their number, "$1F" gives 31 as hex,
// "+1 x" gives 0 and "-12x" gives -12; blank lines are skipped and the reply is trimmed. "221
// other" does not end a 220 reply, and "250-first" then "." ends with code 0.
TEST(LineConnectionReply, ClassifiesTheLastLine) {
  const struct {
    const char* sent;
    int16_t code;
    std::vector<std::string> lines;
  } cases[] = {
      {"+OK ready\r\n", 1, {"+OK ready"}},
      {"+ok\r\n", 1, {"+ok"}},
      {"+oK 2 320\r\n", 1, {"+oK 2 320"}},
      {"-ERR no such message\r\n", 0, {"-ERR no such message"}},
      {"-Err\r\n", 0, {"-Err"}},
      {"250 done\r\n", 250, {"250 done"}},
      {"abc def\r\n", 0, {"abc def"}},
      {"25\r\n", 25, {"25"}},
      {"$1F x\r\n", 31, {"$1F x"}},
      {"+1 x\r\n", 0, {"+1 x"}},
      {"-12x\r\n", -12, {"-12x"}},
      {"\r\n  \r\n  354 go ahead  \r\n", 354, {"354 go ahead"}},
      {"250-first\r\n250-second\r\n\r\n250 last\r\n", 250, {"250-first", "250-second", "250 last"}},
      {"220-a\r\n221 other\r\n220-b\r\n220 end\r\n", 220, {"220-a", "221 other", "220-b", "220 end"}},
      {"abc-one\r\nABC two\r\n", 0, {"abc-one", "ABC two"}},
      {"250-first\r\n.\r\n", 0, {"250-first", "."}},
      {"250-first\r\n451\r\n", 451, {"250-first", "451"}},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({Send(c.sent)});
    TIdTCPClient client;
    OpenTo(client, peer);
    EXPECT_EQ(client.ReadReply({}), c.code) << c.sent;
    EXPECT_EQ(client.ReplyCode, c.code) << c.sent;
    EXPECT_EQ(client.ReplyLines.Lines(), c.lines) << c.sent;
    EXPECT_EQ(client.ReplyText(), c.lines.back()) << c.sent;
  }
}

// A code not in the allowed list raises with the whole last line as message. The connection stays
// open, so the next reply, read with 250 allowed, returns 250.
TEST(LineConnectionReply, ACodeThatIsNotAllowedRaisesWithTheWholeLine) {
  ScriptedPeer peer({Send("-ERR unknown message\r\n250 fine\r\n")});
  TIdTCPClient client;
  OpenTo(client, peer);
  try {
    client.ReadReply({1});
    FAIL() << "no failure";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.Message(), "-ERR unknown message");
    EXPECT_EQ(e.ReplyErrorCode(), 0);
  }
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.ReplyLines.Lines(), std::vector<std::string>{"-ERR unknown message"});
  EXPECT_EQ(client.ReadReply({1, 250}), 250);
}

// With an empty list, CheckReply returns any code. With lines set by hand, the exception text is
// the last line, and RaiseReplyErrorAs raises the given class with that same text.
TEST(LineConnectionReply, CheckReplyAndRaisingAsAnotherClass) {
  TIdTCPClient client;
  EXPECT_EQ(client.ReplyText(), "");
  EXPECT_EQ(client.CheckReply(5, {}), 5);
  EXPECT_EQ(client.CheckReply(5, {4, 5}), 5);
  client.ReplyLines.Add("-ERR first");
  client.ReplyLines.Add("-ERR last");
  client.ReplyCode = 0;
  try {
    client.CheckReply(0, {1});
    FAIL() << "no failure";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.Message(), "-ERR last");
  }
  try {
    client.RaiseReplyErrorAs(ExceptionClass<EIdTCPConnectionError>());
    FAIL() << "no failure";
  } catch (const EIdTCPConnectionError& e) {
    EXPECT_EQ(e.Message(), "-ERR last");
  }
}

// "TOP 1 0" gets "-ERR" and raises. A NUL-only command reads the "+OK" the peer sent unasked.
// Passing -1 accepts NOOP's "-ERR" as code 0. Received() proves only three lines reached the peer.
TEST(LineConnectionReply, SendCommandWritesTheLineThenReadsTheReply) {
  ScriptedPeer peer({ExpectLine("STAT"), Send("+OK 2 320\r\n"), ExpectLine("TOP 1 0"), Send("-ERR no\r\n"),
                     Send("+OK unasked\r\n"), ExpectLine("NOOP"), Send("-ERR any\r\n")});
  TIdTCPClient client;
  OpenTo(client, peer);
  EXPECT_EQ(client.SendCommand("STAT", int16_t{1}), 1);
  EXPECT_THROW(client.SendCommand("TOP 1 0", {1}), EIdProtocolReplyError);
  // The single byte 0 sends nothing and only reads a reply.
  EXPECT_EQ(client.SendCommand(std::string(1, '\0'), int16_t{1}), 1);
  EXPECT_EQ(client.ReplyText(), "+OK unasked");
  EXPECT_EQ(client.SendCommand("NOOP", int16_t{-1}), 0);
  client.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), "STAT\r\nTOP 1 0\r\nNOOP\r\n");
}

}  // namespace
