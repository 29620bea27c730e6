// The IMAP session against scripted servers: what it sends, byte for byte,
// and how it reads what a server (or someone in between) sends back.
#include "imap/imap_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/exception.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_certificates.h"

namespace {

using script::ExpectLine;
using script::Send;

// LITERAL+ lets an 8-bit password go as a {N+} literal without waiting for a continuation. With no
// AuthType set, the sessions in these scripts send LOGIN.
const char kGreeting[] = "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready\r\n";
// "3 EXISTS" makes Examine() return 3. The other untagged lines are there to be read past.
const char kExamined[] =
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n"
    "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1700000001] UIDs valid\r\n"
    "A2 OK [READ-ONLY] Examine completed.\r\n";
// This is FetchHeaders(3) with tag A3, after LOGIN (A1) and EXAMINE (A2).
const char kFetch[] = "A3 FETCH 1:3 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])";

// A FETCH reply for message `number` with the header as a literal.
std::string Fetched(int number, const std::string& header) {
  return "* " + std::to_string(number) + " FETCH (BODY[HEADER.FIELDS (SUBJECT)] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
}

// This header is 28 bytes, the same size the NonSynchronizingLiteral case writes by hand as {28+}.
const std::string kOne = Fetched(1, "Subject: BUG REPORT: one\r\n\r\n");
const std::string kTwo = Fetched(2, "Subject: two\r\n\r\n");
// An encoded-word subject; the session is expected to hand it over decoded to the UTF-8 bytes
// shown in kAll.
const std::string kThree = Fetched(3, "Subject: =?utf-8?q?BUG_REPORT:_tr=C3=A9?=\r\n\r\n");

// The server's side up to the FETCH command: greeting, LOGIN, EXAMINE.
std::vector<PeerStep> UpToFetch() {
  return {Send(kGreeting),
          ExpectLine("A1 LOGIN \"ann\" \"pw\""),
          Send("A1 OK Logged in\r\n"),
          ExpectLine("A2 EXAMINE \"INBOX\""),
          Send(kExamined),
          ExpectLine(kFetch)};
}

// steps is taken by value, so the caller's vector is left as it was.
std::vector<PeerStep> With(std::vector<PeerStep> steps, const std::vector<PeerStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// PointAt sets the defaults; a case's setUp runs afterwards and can override them.
void PointAt(TImapSession& session, const ScriptedPeer& peer) {
  session.Host = ScriptedPeer::Host();
  session.Port = peer.Port();
  session.UserId = "ann";
  session.Password = "pw";
}

// What a caller sees of one check: the count, each message handed over with
// its subject, and the failure that ended it.
std::string RunCheck(TImapSession& session) {
  // The outcome reads "count N", then " #n subject" for each message handed over, then " failed:
  // message" if an exception ended the check. Whatever was listed before a failure stays in the
  // outcome.
  std::string outcome;
  TIdMessage message;
  try {
    session.Open();
    outcome = "count " + std::to_string(session.Examine());
    session.FetchHeaders(3, message, [&outcome](int32_t number, TIdMessage& header) {
      outcome += " #" + std::to_string(number) + " " + header.UnicodeSubject;
    });
    session.Close();
  } catch (const Exception& e) {
    outcome += " failed: " + e.Message();
    try {
      if (session.SocketHandle()->SocketOpen()) session.Close();
    } catch (const Exception&) {
    }
  }
  return outcome;
}

// setUp, when present, runs before Open, so the limits it sets apply to the whole session.
struct ScanCase {
  const char* name;
  std::vector<PeerStep> afterFetch;  // the server's side from the FETCH command on
  std::string outcome;
  std::function<void(TImapSession&)> setUp = {};
};

const std::string kAll = "count 3 #1 BUG REPORT: one #2 two #3 BUG REPORT: tr\xC3\xA9";
// Z4 because A1 to A3 have already been used.
const std::vector<PeerStep> kLogout = {ExpectLine("Z4 LOGOUT")};

// The capture caps differ from the line cap: a literal over MaxCaptureLength or MaxCaptureLines
// skips only that message and the scan goes on, whereas a plain line over MaxLineLength ends the
// scan. A tagged NO or BAD, a BYE, a lost connection and a reply with some other tag all end the
// scan, and the messages listed before it remain in the outcome.
std::vector<ScanCase> ScanCases() {
  return {
      {"AllMessages", {Send(kOne + kTwo + kThree + "A3 OK Fetch completed.\r\n"), kLogout[0]}, kAll},
      {"NonSynchronizingLiteral",
       {Send("* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {28+}\r\nSubject: BUG REPORT: one\r\n\r\n)\r\n" +
             kTwo + kThree + "A3 OK done\r\n"),
        kLogout[0]},
       kAll},
      {"KeywordsInAnyCase",
       {Send("* 1 fetch (body[HEADER.FIELDS (SUBJECT)] {28}\r\nSubject: BUG REPORT: one\r\n\r\n)\r\n" + kTwo +
             kThree + "A3 ok done\r\n"),
        kLogout[0]},
       kAll},
      {"QuotedHeaderAndUidAndFlagsAround",
       {Send("* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)] \"Subject: BUG REPORT: one\" "
             "RFC822.SIZE 99)\r\n" +
             kTwo + kThree + "A3 OK done\r\n"),
        kLogout[0]},
       kAll},
      {"ExpungeAndOtherUntaggedAmidTheFetch",
       {Send(kOne + "* 2 EXPUNGE\r\n* 2 EXISTS\r\n* 1 RECENT\r\n* OK [ALERT] hello\r\n" + kTwo +
             "* 3 FETCH (FLAGS (\\Seen))\r\n" + kThree + "A3 OK done\r\n"),
        kLogout[0]},
       kAll},
      {"MessageNotAskedForAndRepeatsAreNotListed",
       {Send(kOne + Fetched(7, "Subject: BUG REPORT: never asked\r\n\r\n") +
             Fetched(1, "Subject: BUG REPORT: again\r\n\r\n") + kThree + "A3 OK done\r\n"),
        kLogout[0]},
       "count 3 #1 BUG REPORT: one #3 BUG REPORT: tr\xC3\xA9"},
      {"RepliesOutOfOrderAreEachListedOnce",
       {Send(kThree + kOne + kThree + kTwo + kOne + "A3 OK done\r\n"), kLogout[0]},
       "count 3 #3 BUG REPORT: tr\xC3\xA9 #1 BUG REPORT: one #2 two"},
      {"NilHeaderIsAMessageWithoutSubject",
       {Send(kOne + "* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT)] NIL)\r\n" + kThree + "A3 OK done\r\n"),
        kLogout[0]},
       "count 3 #1 BUG REPORT: one #2  #3 BUG REPORT: tr\xC3\xA9"},
      {"SubjectLiteralOverTheCapSkipsThatMessage",
       {Send(kOne + Fetched(2, "Subject: BUG REPORT: " + std::string(300, 'x') + "\r\n\r\n") + kThree +
             "A3 OK done\r\n"),
        kLogout[0]},
       "count 3 #1 BUG REPORT: one #3 BUG REPORT: tr\xC3\xA9",
       [](TImapSession& session) { session.MaxCaptureLength = 200; }},
      {"SubjectLiteralOfMoreLinesThanAReplyMayHaveSkipsThatMessage",
       {Send(kOne +
             Fetched(
                 2, "Subject: BUG REPORT: many\r\n" +
                        [] {
                          // This gives 20 folded lines " 1" to " 20". With the Subject line and
                          // the blank line, the literal holds 22 lines, more than the
                          // MaxCaptureLines of 20.
                          std::string lines;
                          for (int line = 1; line <= 20; ++line) lines += " " + std::to_string(line) + "\r\n";
                          return lines;
                        }() +
                        "\r\n") +
             kThree + "A3 OK done\r\n"),
        kLogout[0]},
       "count 3 #1 BUG REPORT: one #3 BUG REPORT: tr\xC3\xA9",
       [](TImapSession& session) { session.MaxCaptureLines = 20; }},
      {"TaggedNoEndsTheScanWithTheServersText",
       {Send(kOne + "A3 NO [SERVERBUG] Internal error occurred.\r\n")},
       "count 3 #1 BUG REPORT: one failed: The server refused FETCH: NO [SERVERBUG] Internal error "
       "occurred."},
      {"TaggedBadEndsTheScan",
       {Send("A3 BAD Error in IMAP command FETCH: Invalid messageset\r\n")},
       "count 3 failed: The server refused FETCH: BAD Error in IMAP command FETCH: Invalid messageset"},
      {"ByeEndsTheScanAfterWhatWasListed",
       {Send(kOne + "* BYE Server shutting down.\r\n")},
       "count 3 #1 BUG REPORT: one failed: The server ended the session: * BYE Server shutting down."},
      {"LostConnectionEndsTheScanAfterWhatWasListed",
       {Send(kOne + kTwo.substr(0, 30)), script::Close()},
       "count 3 #1 BUG REPORT: one failed: Connection Closed Gracefully."},
      {"AnotherTagIsOutOfStep",
       {Send(kOne + "A9 OK done\r\n")},
       "count 3 #1 BUG REPORT: one failed: The server's replies are out of step with the commands sent; "
       "received: A9 OK done"},
      {"ALineOverTheCapEndsTheScan",
       {Send(kOne + "* 2 FETCH (" + std::string(300, 'x') + ")\r\n" + kThree + "A3 OK done\r\n")},
       "count 3 #1 BUG REPORT: one failed: The server sent a line longer than 200 bytes.",
       [](TImapSession& session) { session.MaxLineLength = 200; }},
  };
}

class ImapScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ImapScanTest, ListsWhatTheServerSent) {
  const ScanCase& c = GetParam();
  // Every case shares the greeting, LOGIN, EXAMINE and the FETCH command; only the replies from
  // there on differ.
  ScriptedPeer peer(With(UpToFetch(), c.afterFetch));
  TImapSession session;
  PointAt(session, peer);
  if (c.setUp) c.setUp(session);
  EXPECT_EQ(RunCheck(session), c.outcome);
  EXPECT_FALSE(session.SocketHandle()->SocketOpen());
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapScanTest, ::testing::ValuesIn(ScanCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every reply of a short session split in two at each of its bytes (a
// literal's marker, its bytes and the line after it among them) reads the same.
TEST(ImapSessionTest, RepliesSplitAtEveryByteReadTheSame) {
  // Only the replies to FETCH are split; the earlier steps go whole.
  const std::string replies = kOne + kTwo + kThree + "A3 OK done\r\n";
  // cut runs from 1 to size-1, so both pieces are always non-empty.
  for (size_t cut = 1; cut < replies.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    ScriptedPeer peer(
        With(UpToFetch(), {script::SendInPieces(replies, {cut}, std::chrono::milliseconds(2)), kLogout[0]}));
    TImapSession session;
    PointAt(session, peer);
    EXPECT_EQ(RunCheck(session), kAll);
    peer.Finish();
    EXPECT_EQ(peer.Problems(), "");
  }
}

// The server closes after each byte of its side in turn: every run ends with
// a failure that has a message, and leaves no socket open.
TEST(ImapSessionTest, APeerClosingAfterAnyByteEndsTheCheckCleanly) {
  // sent holds the server's four messages, and expected holds the client commands that come
  // between them.
  const std::vector<std::string> sent = {kGreeting, "A1 OK Logged in\r\n", kExamined,
                                         kOne + kTwo + kThree + "A3 OK done\r\n"};
  const std::vector<std::string> expected = {"A1 LOGIN \"ann\" \"pw\"", "A2 EXAMINE \"INBOX\"", kFetch};
  size_t total = 0;
  for (const std::string& part : sent) total += part.size();
  // cut stops one short of the total, so the final byte of the tagged OK is never sent and every
  // run has to end in a failure.
  for (size_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    std::vector<PeerStep> steps;
    // The cut bytes are spread over the sends in order. After each send that went whole, the
    // client's next command is expected, and the loop stops at the first send that was cut short.
    // For example, a cut of 55, the greeting's length, sends the whole greeting, expects the
    // LOGIN, sends an empty piece and then closes.
    size_t left = cut;
    for (size_t i = 0; i < sent.size(); ++i) {
      const size_t take = std::min(left, sent[i].size());
      steps.push_back(Send(sent[i].substr(0, take)));
      left -= take;
      if (take < sent[i].size()) break;
      steps.push_back(ExpectLine(expected[i]));
    }
    steps.push_back(script::Close());
    ScriptedPeer peer(steps);
    TImapSession session;
    PointAt(session, peer);
    const std::string outcome = RunCheck(session);
    const size_t failed = outcome.find("failed: ");
    ASSERT_NE(failed, std::string::npos) << outcome;
    // "failed: " is 8 characters long, so something must follow it.
    EXPECT_GT(outcome.size(), failed + 8) << outcome;
    EXPECT_FALSE(session.SocketHandle()->SocketOpen());
  }
}

// The steps cover the whole server side up to EXAMINE.
struct LoginCase {
  const char* name;
  std::vector<PeerStep> steps;  // the whole server side up to the EXAMINE command
  std::string outcome;          // of Open: "open" or the failure
  std::function<void(TImapSession&)> setUp = {};
};

// On failure RunOpen does not close the session, so the check at 1062 requires that Open leave its
// socket closed by itself.
std::string RunOpen(TImapSession& session) {
  try {
    session.Open();
    session.Close();
    return "open";
  } catch (const Exception& e) {
    return e.Message();
  }
}

// Z2 because only A1 was used before the LOGOUT.
const PeerStep kLoggedOut = ExpectLine("Z2 LOGOUT");
const char kNoTls[] =
    "The server offers no TLS, so the password would cross the network unencrypted. Use imaps://HOST, or "
    "--tls off to send it anyway.";

std::vector<LoginCase> LoginCases() {
  // With IsLoopback made to answer false, the peer counts as a remote host, and the rules against
  // sending secrets in clear apply. The other cases connect over loopback, where LOGIN goes in
  // plain text.
  const auto elsewhere = [](TImapSession& session) {
    session.IsLoopback = [](const std::string&) { return false; };
  };
  // When the greeting carries no capabilities, the session asks with CAPABILITY as A1, which moves
  // LOGIN to A2 and the LOGOUT to Z3. A PREAUTH greeting logs straight out as Z1, with no login
  // sent.
  return {
      {"CapabilitiesAskedWhenTheGreetingHasNone",
       {Send("* OK ready\r\n"), ExpectLine("A1 CAPABILITY"), Send("* CAPABILITY IMAP4rev1\r\nA1 OK done\r\n"),
        ExpectLine("A2 LOGIN \"ann\" \"pw\""), Send("A2 OK in\r\n"), ExpectLine("Z3 LOGOUT")},
       "open"},
      {"PreauthGreetingSendsNoLogin",
       {Send("* PREAUTH [CAPABILITY IMAP4rev1] welcome back\r\n"), ExpectLine("Z1 LOGOUT")},
       "open"},
      {"ByeGreetingRefusesTheSession",
       {Send("* BYE Too many connections\r\n")},
       "The server refused the session: * BYE Too many connections"},
      {"NotImapGreeting",
       {Send("+OK POP3 ready\r\n")},
       "The server's greeting is not that of an IMAP server: +OK POP3 ready"},
      {"RefusedLoginGivesTheServersText",
       {Send(kGreeting), ExpectLine("A1 LOGIN \"ann\" \"pw\""),
        Send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       "The server refused LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"QuotesAndBackslashesAreEscaped",
       {Send(kGreeting), ExpectLine("A1 LOGIN \"a n\" \"p\\\"w\\\\\""), Send("A1 OK in\r\n"), kLoggedOut},
       "open",
       [](TImapSession& session) {
         // A quote and a backslash each gain a backslash inside the quoted string.
         session.UserId = "a n";
         session.Password = "p\"w\\";
       }},
      {"EightBitPasswordGoesAsANonSynchronizingLiteral",
       {Send(kGreeting), ExpectLine("A1 LOGIN \"ann\" {5+}"), script::ExpectBytes("p\xC3\xA4ss\r\n"),
        Send("A1 OK in\r\n"), kLoggedOut},
       "open",
       [](TImapSession& session) { session.Password = "p\xC3\xA4ss"; }},
      {"WithoutLiteralPlusTheLiteralWaitsForTheContinuation",
       {Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), ExpectLine("A1 LOGIN \"ann\" {5}"),
        Send("+ go on\r\n"), script::ExpectBytes("p\xC3\xA4ss\r\n"), Send("A1 OK in\r\n"), kLoggedOut},
       "open",
       [](TImapSession& session) { session.Password = "p\xC3\xA4ss"; }},
      {"LiteralRefusedBeforeItsBytes",
       {Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), ExpectLine("A1 LOGIN \"ann\" {5}"),
        Send("A1 BAD Literal too large\r\n")},
       "The server refused LOGIN: BAD Literal too large",
       [](TImapSession& session) { session.Password = "p\xC3\xA4ss"; }},
      {"LoginDisabledRefusesLogin",
       {Send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n"), ExpectLine("Z1 LOGOUT")},
       "The server does not allow LOGIN on this connection (LOGINDISABLED).",
       [](TImapSession& session) { session.AuthType = atUserPass; }},
      {"LoginDisabledWithPlainOfferedAuthenticatesToLoopback",
       {Send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN SASL-IR] ready\r\n"),
        ExpectLine("A1 AUTHENTICATE PLAIN AGFubgBwdw=="), Send("A1 OK in\r\n"), kLoggedOut},
       "open"},
      {"PlainWaitsForTheContinuationWithoutSaslIr",
       {Send(kGreeting), ExpectLine("A1 AUTHENTICATE PLAIN"), Send("+ \r\n"), ExpectLine("AGFubgBwdw=="),
        Send("A1 OK in\r\n"), kLoggedOut},
       "open",
       [](TImapSession& session) { session.AuthType = atPlain; }},
      {"RefusedTokenGivesTheStatusOfItsChallenge",
       {Send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\r\n"),
        ExpectLine("A1 AUTHENTICATE XOAUTH2 dXNlcj1hbm4BYXV0aD1CZWFyZXIgcHcBAQ=="),
        Send("+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n"), ExpectLine(""),
        Send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       "The server refused AUTHENTICATE XOAUTH2: NO [AUTHENTICATIONFAILED] Authentication failed. (status "
       "401)",
       [](TImapSession& session) { session.AuthType = atXOAuth2; }},
      {"NoTlsOfferedElsewhereRefusesToSendThePassword",
       {Send(kGreeting), ExpectLine("Z1 LOGOUT")},
       kNoTls,
       elsewhere},
      {"NoTlsOfferedElsewhereIsAllowedWithTlsOff",
       {Send(kGreeting), ExpectLine("A1 LOGIN \"ann\" \"pw\""), Send("A1 OK in\r\n"), kLoggedOut},
       "open",
       [elsewhere](TImapSession& session) {
         // With TLS turned off, the password may go in clear to a non-loopback host.
         elsewhere(session);
         session.UseTLS = itOff;
       }},
      {"TokenNotSentInClearElsewhere",
       {Send(kGreeting), ExpectLine("Z1 LOGOUT")},
       "Refusing to send XOAUTH2 credentials over an unencrypted connection.",
       [elsewhere](TImapSession& session) {
         // With TLS off, an XOAUTH2 token is still refused, unlike the password in the case
         // before.
         elsewhere(session);
         session.UseTLS = itOff;
         session.AuthType = atXOAuth2;
       }},
      {"TlsRequiredWithoutStartTls",
       {Send(kGreeting), ExpectLine("Z1 LOGOUT")},
       "The connection is not encrypted: the server does not offer STARTTLS.",
       [](TImapSession& session) { session.UseTLS = itRequired; }},
      {"StartTlsRefused",
       {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), ExpectLine("A1 STARTTLS"),
        Send("A1 NO not now\r\n")},
       "The server refused STARTTLS: NO not now"},
  };
}

class ImapLoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(ImapLoginTest, SignsInOrRefusesAsTheServerOffers) {
  const LoginCase& c = GetParam();
  ScriptedPeer peer(c.steps);
  TImapSession session;
  PointAt(session, peer);
  if (c.setUp) c.setUp(session);
  EXPECT_EQ(RunOpen(session), c.outcome);
  EXPECT_FALSE(session.SocketHandle()->SocketOpen());
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapLoginTest, ::testing::ValuesIn(LoginCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that arrive with the STARTTLS reply, ahead of the handshake, end the
// session before anything more is sent: neither a handshake nor a password.
TEST(ImapSessionTest, BytesAheadOfTheStartTlsHandshakeEndTheSession) {
  TestCertificates certificates;
  ScriptedPeer peer(
      {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), ExpectLine("A1 STARTTLS"),
       Send("A1 OK Begin TLS negotiation now.\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] forged\r\n")});
  TImapSession session;
  PointAt(session, peer);
  session.CAFile = certificates.CAFile();
  EXPECT_EQ(RunOpen(session), "The server sent data ahead of the TLS handshake.");
  peer.Finish();
  // Only STARTTLS reached the server: no handshake, no login and no LOGOUT.
  EXPECT_EQ(peer.Received(), "A1 STARTTLS\r\n");
}

// STARTTLS, then the capabilities asked again inside TLS, and only then the
// login.
TEST(ImapSessionTest, StartTlsAsksForTheCapabilitiesAgain) {
  TestCertificates certificates;
  ScriptedPeer peer({Send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n"),
                     ExpectLine("A1 STARTTLS"), Send("A1 OK Begin TLS negotiation now.\r\n"),
                     script::StartTls(certificates.Valid().Certificate, certificates.Valid().Key),
                     ExpectLine("A2 CAPABILITY"), Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA2 OK done\r\n"),
                     ExpectLine("A3 AUTHENTICATE PLAIN"), Send("+\r\n"), ExpectLine("AGFubgBwdw=="),
                     Send("A3 OK in\r\n"), ExpectLine("Z4 LOGOUT")});
  TImapSession session;
  PointAt(session, peer);
  session.Host = "localhost";
  session.CAFile = certificates.CAFile();
  EXPECT_EQ(RunOpen(session), "open");
  // After TLS the capabilities come only from the fresh CAPABILITY answer. LOGINDISABLED and
  // STARTTLS from the greeting are gone, and AUTHENTICATE PLAIN is used instead of LOGIN.
  EXPECT_TRUE(session.HasCapability("AUTH=PLAIN"));
  EXPECT_FALSE(session.HasCapability("STARTTLS"));
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
}

// A folder name beyond ASCII goes in modified UTF-7; UIDVALIDITY and the UIDs
// come back for the numbers asked, their keywords in any case.
TEST(ImapSessionTest, ExaminesAFolderInModifiedUtf7AndReadsUids) {
  ScriptedPeer peer(
      {Send(kGreeting), ExpectLine("A1 LOGIN \"ann\" \"pw\""), Send("A1 OK in\r\n"),
       ExpectLine("A2 EXAMINE \"Feil&AOU-rapporter/&ZeVnLIqe-\""),
       Send("* 2 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\nA2 OK [READ-ONLY] done\r\n"),
       ExpectLine("A3 FETCH 1:* (UID)"),
       Send("* 2 fetch (uid 9)\r\n* 1 FETCH (FLAGS () UID 4)\r\n* 5 FETCH (UID 77)\r\nA3 OK done\r\n"),
       ExpectLine("Z4 LOGOUT")});
  TImapSession session;
  PointAt(session, peer);
  session.Folder = "Feil\xC3\xA5rapporter/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  session.Open();
  EXPECT_EQ(session.Examine(), 2);
  EXPECT_EQ(session.UidValidity(), 42u);
  const std::vector<TImapUid> uids = session.Uids();
  // Message 5 is not kept, so only messages 1 and 2 remain.
  ASSERT_EQ(uids.size(), 2u);
  // The result comes out ordered by message number, even though the reply listed 2 before 1.
  EXPECT_EQ(uids[0].Number, 1);
  EXPECT_EQ(uids[0].Uid, 4u);
  EXPECT_EQ(uids[1].Number, 2);
  EXPECT_EQ(uids[1].Uid, 9u);
  session.Close();
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
}

}  // namespace
