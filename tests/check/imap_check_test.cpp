// The Status check on IMAP servers: which server texts mean IMAP, and the
// unique ids that --new keeps for an IMAP mailbox.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "check/new_messages.h"
#include "check/status_check.h"
#include "imap/imap_session.h"
#include "message/message.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "settings/options.h"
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

// The command that asks every message's UID, with what names it when the UID
// does not.
const char kUidFetch[] = "A3 FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT)])";

// The server's side of a check with --new: UIDVALIDITY `validity`, the
// messages' UIDs (with their Message-IDs when given, "" for none), and the
// FETCH of the set `fetched` answered for those numbers.
std::vector<PeerStep> NewCheck(int validity, const std::vector<int>& uids, const std::string& fetched,
                               const std::vector<int>& numbers,
                               const std::vector<std::string>& messageIds = {}) {
  std::string uidReplies;
  for (size_t i = 0; i < uids.size(); ++i) {
    uidReplies += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uids[i]);
    if (i < messageIds.size()) {
      const std::string id = messageIds[i];
      const std::string fields =
          (id.empty() ? "" : "Message-ID: <" + id + ">\r\n") + "Subject: BUG REPORT: " + id + "\r\n\r\n";
      uidReplies +=
          " BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT)] {" + std::to_string(fields.size()) + "}\r\n" + fields;
    }
    uidReplies += ")\r\n";
  }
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
          ExpectLine(kUidFetch),
          Send(uidReplies + "A3 OK done\r\n"),
          ExpectLine("A4 FETCH " + fetched + " (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
          Send(headers + "A4 OK done\r\n"),
          ExpectLine("Z5 LOGOUT")};
}

// Runs a check with --new against `steps`, and keeps what it saw in `known`
// and `digests` as the state file would.
std::vector<std::string> RunNewCheck(const std::vector<PeerStep>& steps,
                                     std::unordered_set<std::string>& known,
                                     std::unordered_set<std::string>& digests) {
  ScriptedPeer peer(steps);
  TRecordingImapView view(peer.Port());
  TIdPOP3 client;
  TIdMessage message;
  TNewMessages selection(known, digests);
  RunStatusCheck(view, client, message, &selection);
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
  // What is seen is read before the sets it is judged against change.
  const std::vector<TSeenUid> seen = selection.SeenUids();
  known.clear();
  digests.clear();
  for (const TSeenUid& uid : seen) {
    known.emplace(uid.Uid);
    if (!uid.Digest.empty()) digests.emplace(uid.Digest);
  }
  return view.Lines;
}

std::vector<std::string> RunNewCheck(const std::vector<PeerStep>& steps,
                                     std::unordered_set<std::string>& known) {
  std::unordered_set<std::string> digests;
  return RunNewCheck(steps, known, digests);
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

// A server that gives a new UIDVALIDITY in every session (Courier, Mailutils):
// the messages seen are known again by Message-ID and subject, so only the
// new ones are listed; one without a Message-ID cannot be told and is listed.
TEST(ImapNewMessages, ARenewedUidValidityKnowsTheMessagesByMessageIdAndSubject) {
  std::unordered_set<std::string> known;
  std::unordered_set<std::string> digests;
  EXPECT_EQ(RunNewCheck(NewCheck(7, {1, 2, 3}, "1:3", {1, 2, 3}, {"a@x", "b@x", ""}), known, digests),
            (std::vector<std::string>{"count 3 new 3", "#1 7.1", "#2 7.2", "#3 7.3"}));
  EXPECT_EQ(digests.size(), 2u);
  EXPECT_EQ(RunNewCheck(NewCheck(8, {1, 2, 3, 4}, "3:4", {3, 4}, {"a@x", "b@x", "", "c@x"}), known, digests),
            (std::vector<std::string>{"count 4 new 2", "#3 8.3", "#4 8.4"}));
  EXPECT_EQ(known, (std::unordered_set<std::string>{"8.1", "8.2", "8.3", "8.4"}));
  EXPECT_EQ(digests.size(), 3u);
  // The same UIDVALIDITY again: the UIDs decide, as before.
  EXPECT_EQ(
      RunNewCheck(NewCheck(8, {1, 2, 3, 4, 5}, "5", {5}, {"a@x", "b@x", "", "c@x", "d@x"}), known, digests),
      (std::vector<std::string>{"count 5 new 1", "#5 8.5"}));
  EXPECT_EQ(RunNewCheck(NewCheck(9, {1, 2}, "2", {2}, {"a@x", "B@x"}), known, digests),
            (std::vector<std::string>{"count 2 new 1", "#2 9.2"}));
}

// The digest reads the fields as a header block holds them: names in any
// case, folded values, blanks around; no Message-ID gives none.
TEST(ImapNewMessages, FingerprintReadsTheFieldsAsWritten) {
  const std::string plain = MessageFingerprint("Message-ID: <a@x>\r\nSubject: BUG REPORT: one\r\n\r\n");
  EXPECT_EQ(plain.size(), 32u);
  EXPECT_EQ(MessageFingerprint("subject:   BUG REPORT: one \r\nMESSAGE-ID:\r\n <a@x>\r\n\r\n"),
            MessageFingerprint("Subject: BUG REPORT: one\r\nMessage-Id: <a@x>\r\n\r\n"));
  EXPECT_NE(MessageFingerprint("Message-ID: <a@x>\r\nSubject: BUG REPORT: two\r\n\r\n"), plain);
  EXPECT_NE(MessageFingerprint("Message-ID: <b@x>\r\nSubject: BUG REPORT: one\r\n\r\n"), plain);
  EXPECT_EQ(MessageFingerprint("Subject: BUG REPORT: one\r\n\r\n"), "");
  EXPECT_EQ(MessageFingerprint("Message-ID:  \r\nSubject: x\r\n\r\n"), "");
}

// A number from /proc/self/status ("VmHWM", "VmRSS"), in KiB.
int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak resident memory starts again from what is resident now.
void ResetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A server's text sent in pieces of 1 MiB, so that a large one is not copied
// whole while it goes.
PeerStep SendLarge(std::string bytes) {
  const size_t pieces = bytes.size() / (1u << 20) + 1;
  return script::SendInPieces(std::move(bytes), std::vector<size_t>(pieces, 1u << 20),
                              std::chrono::milliseconds(0));
}

std::string Repeated(const std::string& text, size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

const char kLoggedIn[] = "* OK [CAPABILITY IMAP4rev1] ready\r\n";

// The server's side up to the first command after EXAMINE, which answers
// with `examined` (EXISTS, UIDVALIDITY and the tagged OK).
std::vector<PeerStep> UpToExamined(PeerStep examined, const std::string& next) {
  return {Send(kLoggedIn),      ExpectLine("A1 LOGIN \"u\" \"pw\""),
          Send("A1 OK in\r\n"), ExpectLine("A2 EXAMINE \"INBOX\""),
          std::move(examined),  ExpectLine(next)};
}

std::string HeaderReply(int number, const std::string& subject) {
  const std::string header = "Subject: " + subject + "\r\n\r\n";
  return "* " + std::to_string(number) + " FETCH (BODY[HEADER.FIELDS (SUBJECT)] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

std::vector<PeerStep> Plus(std::vector<PeerStep> steps, const std::vector<PeerStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// What a server can do to a check's memory and time, and a server whose
// UIDs do not last: each run of the case against its own scripted server.
struct LimitCase {
  const char* name;
  // The server's side of each run, made only when the case runs.
  std::function<std::vector<std::vector<PeerStep>>()> runs;
  bool withNew;
  // What each run shows, its failure last ("failed: ...").
  std::vector<std::vector<std::string>> lines;
  // What --new says on its warnings over all runs.
  std::string warnings = "";
  // The most the check may add to the peak resident memory, in MiB (0: not
  // measured).
  int64_t memoryMiB = 0;
  // The reply limit, in milliseconds (0: the default).
  int32_t replyLimit = 0;
};

const char kNoLastingIds[] =
    "tallyfen: the server gives no UIDVALIDITY, so new messages cannot be told from old ones: listing every "
    "bug "
    "report\n";

std::vector<LimitCase> LimitCases() {
  return {
      {"RepeatedUidLinesCostNothing",
       [] {
         std::string uids = Repeated("* 1 FETCH (UID 5)\r\n", 3u << 20);
         uids += "* 2 FETCH (UID 6)\r\n* 1 FETCH (UID 9)\r\nA3 OK done\r\n";
         return std::vector<std::vector<PeerStep>>{Plus(
             UpToExamined(Send("* 2 EXISTS\r\n* OK [UIDVALIDITY 4] ok\r\nA2 OK done\r\n"), kUidFetch),
             {SendLarge(std::move(uids)), ExpectLine("A4 FETCH 1:2 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
              Send(HeaderReply(1, "BUG REPORT: a") + HeaderReply(2, "BUG REPORT: b") + "A4 OK done\r\n"),
              ExpectLine("Z5 LOGOUT")})};
       },
       true,
       {{"count 2 new 2", "#1 4.5", "#2 4.6"}},
       "",
       12},
      {"DistinctNumbersUnderAHugeCountCostLittle",
       [] {
         std::string headers;
         headers.reserve(60u << 20);
         for (int number = 1000000; number >= 2; --number)
           headers += "* " + std::to_string(number) + " FETCH (BODY[HEADER.FIELDS (SUBJECT)] NIL)\r\n";
         headers +=
             HeaderReply(1, "BUG REPORT: first") + HeaderReply(7, "BUG REPORT: again") + "A3 OK done\r\n";
         return std::vector<std::vector<PeerStep>>{
             Plus(UpToExamined(Send("* 2147483647 EXISTS\r\nA2 OK done\r\n"),
                               "A3 FETCH 1:2147483647 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
                  {SendLarge(std::move(headers)), ExpectLine("Z4 LOGOUT")})};
       },
       false,
       {{"count 2147483647 new -1", "#1 "}},
       "",
       12},
      {"NewUnderAHugeCountClaimsNothingUpFront",
       [] {
         return std::vector<std::vector<PeerStep>>{Plus(
             UpToExamined(Send("* 2147483647 EXISTS\r\n* OK [UIDVALIDITY 4] ok\r\nA2 OK done\r\n"),
                          kUidFetch),
             {Send("* 1 FETCH (UID 5)\r\n* 2 FETCH (UID 6)\r\nA3 OK done\r\n"), ExpectLine("Z4 LOGOUT")})};
       },
       true,
       {{"failed: The server's unique ids (UID) do not match its 2147483647 messages (EXISTS): message 3 has "
         "no id"}},
       "",
       12},
      {"ATrickledLiteralHasTheReplyLimitAsAWhole",
       [] {
         const std::string two = HeaderReply(2, "BUG REPORT: slow");
         return std::vector<std::vector<PeerStep>>{
             Plus(UpToExamined(Send("* 2 EXISTS\r\nA2 OK done\r\n"),
                               "A3 FETCH 1:2 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
                  {Send(HeaderReply(1, "BUG REPORT: quick")),
                   script::SendInPieces(two + "A3 OK done\r\n", std::vector<size_t>(two.size(), 1),
                                        std::chrono::milliseconds(100))})};
       },
       false,
       {{"count 2 new -1", "#1 ", "failed: Read timed out."}},
       "",
       0,
       1000},
      {"EndlessUntaggedLinesDuringExamineEndByTheReplyLimit",
       [] {
         const std::string line = "* OK still here\r\n";
         return std::vector<std::vector<PeerStep>>{
             {Send(kLoggedIn), ExpectLine("A1 LOGIN \"u\" \"pw\""), Send("A1 OK in\r\n"),
              ExpectLine("A2 EXAMINE \"INBOX\""),
              script::SendInPieces(Repeated(line, 100) + "A2 OK done\r\n",
                                   std::vector<size_t>(100, line.size()), std::chrono::milliseconds(50))}};
       },
       false,
       {{"failed: Read timed out."}},
       "",
       0,
       1000},
      {"WithoutUidValidityEveryRunListsEveryBugReportAndKeepsNoIds",
       [] {
         // The server hands UID 3 out again, to a new message.
         std::vector<std::vector<PeerStep>> runs;
         for (const char* subject : {"BUG REPORT: old", "BUG REPORT: new"}) {
           runs.push_back(Plus(UpToExamined(Send("* 1 EXISTS\r\nA2 OK done\r\n"), kUidFetch),
                               {Send("* 1 FETCH (UID 3)\r\nA3 OK done\r\n"),
                                ExpectLine("A4 FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
                                Send(HeaderReply(1, subject) + "A4 OK done\r\n"), ExpectLine("Z5 LOGOUT")}));
         }
         return runs;
       },
       true,
       {{"count 1 new 1", "#1 "}, {"count 1 new 1", "#1 "}},
       std::string(kNoLastingIds) + kNoLastingIds},
  };
}

class ImapLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ImapLimitTest, TheServerCannotStretchTheCheck) {
  const LimitCase& c = GetParam();
  std::vector<std::vector<PeerStep>> runs = c.runs();
  ASSERT_EQ(runs.size(), c.lines.size());
  // What an earlier run kept, and what a run with ids that do not last must
  // leave as it was.
  std::unordered_set<std::string> known = {"0.3"};
  std::ostringstream warnings;
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    ScriptedPeer peer(std::move(runs[run]), std::chrono::seconds(60));
    TRecordingImapView view(peer.Port());
    TIdPOP3 client;
    if (c.replyLimit > 0) client.ReadTimeout = c.replyLimit;
    TIdMessage message;
    TNewMessages selection(known, warnings);
    const int64_t before = StatusKiB("VmRSS");
    ResetPeakMemory();
    bool succeeded = false;
    try {
      RunStatusCheck(view, client, message, c.withNew ? &selection : nullptr);
      succeeded = true;
    } catch (const Exception& e) {
      view.Lines.push_back("failed: " + e.Message());
    }
    const int64_t added = StatusKiB("VmHWM") - before;
    EXPECT_EQ(view.Lines, c.lines[run]);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory aside, so there the peak tells
    // nothing of what the check holds.
    if (c.memoryMiB > 0) {
      EXPECT_LT(added, c.memoryMiB * 1024) << "KiB added to the peak";
    }
#else
    (void)added;
#endif
    // As the command line does: only a check that succeeded, with ids that
    // last, moves the state on.
    if (c.withNew && succeeded && selection.KeepsState()) {
      const std::vector<TSeenUid> seen = selection.SeenUids();
      known.clear();
      for (const TSeenUid& uid : seen) known.emplace(uid.Uid);
    }
    peer.Finish();
    // A server that is cut off mid-send finds the socket closed.
    if (c.replyLimit == 0) {
      EXPECT_EQ(peer.Problems(), "");
    }
  }
  EXPECT_EQ(warnings.str(), c.warnings);
  if (c.withNew && !c.warnings.empty()) {
    EXPECT_EQ(known, (std::unordered_set<std::string>{"0.3"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapLimitTest, ::testing::ValuesIn(LimitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
