// "UIDL": the unique-id list read from scripted servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3_fixture.h"

namespace {

TEST(Pop3UniqueIds, ReadsEveryNumberAndIdInTheServersOrder) {
  Pop3Script script = LoggedIn();
  script
      .CommandRaw("UIDL",
                  "+OK 3 messages\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n"
                  "10 ~!#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~\r\n.\r\n")
      .CommandRaw("UIDL", "+OK\r\n.\r\n")
      .Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  const std::vector<TIdUniqueId> ids = pop.UniqueIds();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].Number, 1);
  EXPECT_EQ(ids[0].Uid, "whqtswO00WBw418f9t5JxYwZ");
  EXPECT_EQ(ids[1].Number, 2);
  EXPECT_EQ(ids[1].Uid, "QhdPYR:00WBw1Ph7x7");
  EXPECT_EQ(ids[2].Number, 10);
  EXPECT_EQ(ids[2].Uid, "~!#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~");
  EXPECT_TRUE(pop.UniqueIds().empty()) << "an empty mailbox";
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

// The failure that UniqueIds raises for a UIDL answered with `reply`, or
// "accepted" with the number of the last id.
std::string UidlOutcome(const std::string& reply) {
  Pop3Script script = LoggedIn();
  script.CommandRaw("UIDL", reply).Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  std::string outcome;
  try {
    const std::vector<TIdUniqueId> ids = pop.UniqueIds();
    outcome = "accepted " + std::to_string(ids.back().Number);
  } catch (const EIdException& e) {
    outcome = e.Message();
  }
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  return outcome;
}

// A refusal is the server's reply. An id goes into a file one a line: a line
// that is not "number id" with a printable id is refused, never stored.
TEST(Pop3UniqueIds, ARefusalOrALineThatIsNotANumberAndAnIdFails) {
  EXPECT_EQ(UidlOutcome("-ERR Unknown command: UIDL\r\n"), "-ERR Unknown command: UIDL");
  const std::vector<std::string> lines = {"1",
                                          "1 ",
                                          " 1 abc",
                                          "0 abc",
                                          "-1 abc",
                                          "x1 abc",
                                          "1 a b",
                                          "1 ab\tc",
                                          "1 ab\x1B[2J",
                                          "1 caf\xC3\xA9",
                                          "1 " + std::string(71, 'x'),
                                          "99999999999 abc",
                                          "2147483648 a"};
  for (const std::string& line : lines) {
    EXPECT_EQ(UidlOutcome("+OK\r\n1 fine\r\n" + line + "\r\n.\r\n"),
              "The server's unique-id list holds a line that is not a message number and an id: " + line);
  }
  // The largest number and the longest id the protocol allows are taken.
  EXPECT_EQ(UidlOutcome("+OK\r\n2147483647 " + std::string(70, 'y') + "\r\n.\r\n"), "accepted 2147483647");
}

}  // namespace
