/*
 * Tests TIdMessageClient::ReadMessageHeader against a ScriptedPeer that plays back server bytes
 * over a real connection. The client reads lines, undoes dot-stuffing and appends them to the
 * message's raw headers until the delimiter line. Only after that does it map them onto fields.
 */
#include "message/message_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/message.h"
#include "net/exceptions.h"
#include "tests/support/scripted_peer.h"

using namespace script;

namespace {

std::vector<std::string> Lines(const TStrings& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

void OpenTo(TIdMessageClient& client, const ScriptedPeer& peer) {
  client.Host = ScriptedPeer::Host();
  client.Port = peer.Port();
  client.Open();
}

// A second block on the same message is appended; fields that both blocks
// name keep the first block's value.
TEST(MessageClientReadMessageHeader, AppendsUnstuffedLinesUpToTheDelimiterThenMaps) {
  // The first call stops at "END", turning "..X-Dots" into ".X-Dots" and keeping a lone "." as a
  // header line. The second call, given an empty delimiter, stops at the blank line.
  ScriptedPeer peer(
      {Send("Subject: first\r\n..X-Dots: 1\r\n.\r\nEND\r\n"
            "Subject: second\r\nOrganization: Org\r\n\r\nafter\r\n")});
  TIdMessageClient client;
  OpenTo(client, peer);
  TIdMessage message;
  client.ReadMessageHeader(message, "END");
  EXPECT_EQ(Lines(message.RawHeaders()), (std::vector<std::string>{"Subject: first", ".X-Dots: 1", "."}));
  EXPECT_EQ(message.Subject, "first");
  client.ReadMessageHeader(message, "");
  EXPECT_EQ(Lines(message.RawHeaders()), (std::vector<std::string>{"Subject: first", ".X-Dots: 1", ".",
                                                                   "Subject: second", "Organization: Org"}));
  EXPECT_EQ(message.Subject, "first");
  EXPECT_EQ(message.Organization, "Org");
  EXPECT_EQ(client.ReadLine(), "after") << "nothing after the delimiter line is consumed";
  client.Close();
}

// Lines read before the close stay in raw headers. The exception skips the mapping, and the
// message is not cleared, so Organization keeps its value.
TEST(MessageClientReadMessageHeader, AClosedConnectionPropagatesAndSkipsTheMapping) {
  ScriptedPeer peer({Send("Subject: cut\r\nFrom: a@b\r\n"), Close()});
  TIdMessageClient client;
  OpenTo(client, peer);
  TIdMessage message;
  message.Organization = "kept";
  EXPECT_THROW(client.ReadMessageHeader(message, ""), EIdConnClosedGracefully);
  EXPECT_EQ(Lines(message.RawHeaders()), (std::vector<std::string>{"Subject: cut", "From: a@b"}));
  EXPECT_EQ(message.Subject, "");
  EXPECT_EQ(message.Organization, "kept");
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

}  // namespace
