// The Status check on IMAP servers: which server texts mean IMAP, and the
// unique ids that --new keeps for an IMAP mailbox.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "check/new_messages.h"
#include "settings/options.h"
#include "check/status_check.h"
#include "message/message.h"
#include "pop3/pop3.h"
#include "tests/support/scripted_peer.h"

namespace {

using script::ExpectLine;
using script::Send;

TEST(ImapServerText, ImapSchemesAndPort993MeanImap) {
  const struct {
    std::string text;
    std::string host;
    int port;
    bool tls;
    bool imap;
  } cases[] = {
      {"imap://mail.example.com", "mail.example.com", 143, false, true},
      {"IMAP://mail.example.com:1143/", "mail.example.com", 1143, false, true},
      {"imaps://mail.example.com", "mail.example.com", 993, true, true},
      {"imaps://[2001:db8::1]:1993", "2001:db8::1", 1993, true, true},
      {"mail.example.com:993", "mail.example.com", 993, true, true},
      {"mail.example.com:143", "mail.example.com", 143, false, false},
      {"pop3s://mail.example.com:993", "mail.example.com", 993, true, false},
      {"pop3://mail.example.com:993", "mail.example.com", 993, false, false},
      {"imap:/mail.example.com", "imap:/mail.example.com", 110, false, false},
      {"mail.example.com:995", "mail.example.com", 995, true, false},
  };
  for (const auto& c : cases) {
    const TServerAddress address = SplitServerText(c.text);
    EXPECT_EQ(address.Host, c.host) << c.text;
    EXPECT_EQ(address.Port, c.port) << c.text;
    EXPECT_EQ(address.ImplicitTLS, c.tls) << c.text;
    EXPECT_EQ(address.Imap, c.imap) << c.text;
  }
}

TEST(ImapServerText, TlsOffCannotReachImaps) {
  for (const char* server : {"imaps://mail.example.com", "mail.example.com:993"}) {
    const TCommandLine line =
        ParseCommandLine({"--check", "--server", server, "--user", "u", "--tls", "off"});
    EXPECT_EQ(line.Action, TCommandLine::caError) << server;
    EXPECT_EQ(line.Error.rfind("--tls off cannot reach an imaps:// server", 0), 0u) << line.Error;
  }
  EXPECT_EQ(ParseCommandLine({"--check", "--server", "imap://h", "--user", "u", "--folder", "Bugs"}).Folder,
            "Bugs");
}

// A view that records what the check gives it.
class TRecordingImapView : public TStatusCheckView {
 public:
  explicit TRecordingImapView(int port) : FServer("imap://127.0.0.1:" + std::to_string(port)) {}
  std::string PostserverText() override { return FServer; }
  std::string BrukernavnText() override { return "u"; }
  std::string PassordText() override { return "pw"; }
  void AppendLogLine(const std::string& line) override { Lines.push_back(line); }
  void SetBusyCursor(bool) override {}
  void AppendCount(int32_t count, int64_t newCount) override {
    Lines.push_back("count " + std::to_string(count) + " new " + std::to_string(newCount));
  }
  void AppendListed(const TListedMessage& listed) override {
    Lines.push_back("#" + std::to_string(listed.Number) + " " + listed.Uid);
  }

  std::vector<std::string> Lines;

 private:
  std::string FServer;
};

// The server's side of a check with --new: UIDVALIDITY `validity`, the
// messages' UIDs, and the FETCH of the set `fetched` answered for those numbers.
std::vector<PeerStep> NewCheck(int validity, const std::vector<int>& uids, const std::string& fetched,
                               const std::vector<int>& numbers) {
  std::string uidReplies;
  for (size_t i = 0; i < uids.size(); ++i)
    uidReplies += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uids[i]) + ")\r\n";
  std::string headers;
  for (int number : numbers) {
    const std::string header = "Subject: BUG REPORT: " + std::to_string(number) + "\r\n\r\n";
    headers += "* " + std::to_string(number) + " FETCH (BODY[HEADER.FIELDS (SUBJECT)] {" +
               std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  }
  return {Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"),
          ExpectLine("A1 LOGIN \"u\" \"pw\""),
          Send("A1 OK in\r\n"),
          ExpectLine("A2 EXAMINE \"INBOX\""),
          Send("* " + std::to_string(uids.size()) + " EXISTS\r\n* OK [UIDVALIDITY " +
               std::to_string(validity) + "] ok\r\nA2 OK [READ-ONLY] done\r\n"),
          ExpectLine("A3 FETCH 1:* (UID)"),
          Send(uidReplies + "A3 OK done\r\n"),
          ExpectLine("A4 FETCH " + fetched + " (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
          Send(headers + "A4 OK done\r\n"),
          ExpectLine("Z5 LOGOUT")};
}

std::vector<std::string> RunNewCheck(const std::vector<PeerStep>& steps,
                                     std::unordered_set<std::string>& known) {
  ScriptedPeer peer(steps);
  TRecordingImapView view(peer.Port());
  TIdPOP3 client;
  TIdMessage message;
  TNewMessages selection(known);
  RunStatusCheck(view, client, message, &selection);
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
  known.clear();
  for (const std::string_view uid : selection.SeenUids()) known.emplace(uid);
  return view.Lines;
}

// The ids are UIDVALIDITY and UID: a known UID is not fetched again, and a
// new UIDVALIDITY makes every message new.
TEST(ImapNewMessages, KeysOnUidValidityAndUid) {
  std::unordered_set<std::string> known;
  EXPECT_EQ(RunNewCheck(NewCheck(5, {10, 11}, "1:2", {1, 2}), known),
            (std::vector<std::string>{"count 2 new 2", "#1 5.10", "#2 5.11"}));
  EXPECT_EQ(known, (std::unordered_set<std::string>{"5.10", "5.11"}));
  EXPECT_EQ(RunNewCheck(NewCheck(5, {10, 12, 13}, "2:3", {2, 3}), known),
            (std::vector<std::string>{"count 3 new 2", "#2 5.12", "#3 5.13"}));
  EXPECT_EQ(RunNewCheck(NewCheck(6, {10, 12, 13}, "1:3", {1, 2, 3}), known),
            (std::vector<std::string>{"count 3 new 3", "#1 6.10", "#2 6.12", "#3 6.13"}));
}

}  // namespace
