/*
 * Checks how CountMessages reads the message count from a STAT reply and how it fails. Each run
 * greets, logs in, answers STAT and takes QUIT, then compares every byte the client sent with the
 * script's transcript. A bad count raises EConvertError quoting the text it tried, an -ERR reply
 * raises EIdProtocolReplyError, and in both cases the session stays usable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

// The count is the text between "+OK" plus one character and the next blank.
TEST(Pop3CountMessages, ReadsTheCountOfTheStatReply) {
  const struct {
    std::string reply;
    std::optional<int> count;  // none: the conversion fails
    // The text the error message quotes; the tests expect it to be empty when no count can be cut
    // out, as with "+OK 5" or the doubled blank of "+OK  2 320".
    std::string badText;
  } cases[] = {
      {"+OK 2 320", 2, ""},
      {"+OK 0 0", 0, ""},
      {"+ok 7 1", 7, ""},
      {"  +OK 3 90  ", 3, ""},
      {"+OK $A 10", 10, ""},
      {"+OK -1 0", -1, ""},
      {"+OK 2147483647 0", 2147483647, ""},
      {"+OK 5", std::nullopt, ""},
      {"+OK  2 320", std::nullopt, ""},
      {"+OK two 320", std::nullopt, "two"},
      {"+OK 2147483648 0", std::nullopt, "2147483648"},
      {"+OK", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Pop3Script script = LoggedIn();
    script.Command("STAT", c.reply).Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.Open();
    if (c.count) {
      EXPECT_EQ(pop.CountMessages(), *c.count);
    } else {
      try {
        pop.CountMessages();
        ADD_FAILURE() << "no conversion error";
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'" + c.badText + "' is not a valid integer value");
      }
      EXPECT_TRUE(pop.SocketHandle()->SocketOpen()) << "a failed count leaves the session open";
    }
    pop.Close();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

TEST(Pop3CountMessages, ARejectedStatFailsWithTheReplyAndKeepsTheSessionOpen) {
  Pop3Script script = LoggedIn();
  // The second STAT shows that the -ERR line was read whole, so the next reply still lines up with
  // its command.
  script.Command("STAT", "-ERR mailbox locked").Command("STAT", "+OK 1 5").Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  try {
    pop.CountMessages();
    ADD_FAILURE() << "no reply error";
  } catch (const EIdProtocolReplyError& e) {
    EXPECT_EQ(e.Message(), "-ERR mailbox locked");
    EXPECT_EQ(e.ReplyErrorCode(), ReplyError);
  }
  EXPECT_EQ(pop.CountMessages(), 1);
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

}  // namespace
