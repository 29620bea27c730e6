/*
 * Tests RunStatusCheck, which reads the server, user and password from a view, logs in over POP3
 * and asks STAT. It appends a count line, then a listing line for each fetched header whose
 * subject holds the marker, and ends with "Quit". TRecordingView stands in for the window and
 * records cursor changes and log lines in order. ScriptedPeer plays server scripts that are built
 * from the Login, Stat, Top and Quit helpers. The cases cover an empty password, the listing rule,
 * subject charsets, rejected replies, connections cut after any byte, time-outs and IPv6.
 */
#include "check/status_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "message/message.h"
#include "net/exceptions.h"
#include "platform/locale/code_page.h"
#include "platform/locale/date_time.h"
#include "pop3/pop3.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/pop3_script.h"
#include "tests/support/scripted_peer.h"

namespace {

// A fixed clock text, so Count can build the exact count line the check appends.
const char kDateTime[] = "24.12.2023 13:45:07";

// A window stand-in that records the cursor changes and log lines in order.
class TRecordingView : public TStatusCheckView {
 public:
  // The peer's host without a port; UsePeer adds the port once a peer exists.
  std::string Server = ScriptedPeer::Host();
  std::string User = "bugs@example.com";
  std::string Password = "letmein";
  // When set, stands for the clock's text.
  std::optional<std::string> DateTimeText = kDateTime;
  // "busy", "default" and "log:" + line, in order.
  std::vector<std::string> Events;
  // Mirrors the last SetBusyCursor call, so AppendLogLine can require that every line arrives
  // while the busy cursor is on.
  bool Busy = false;

  // Must be called after the peer is constructed, since the port is only known then.
  void UsePeer(const ScriptedPeer& peer) {
    Server = ScriptedPeer::Host() + ":" + std::to_string(peer.Port());
  }
  std::string PostserverText() override { return Server; }
  std::string BrukernavnText() override { return User; }
  std::string PassordText() override { return Password; }
  void AppendLogLine(const std::string& line) override {
    EXPECT_TRUE(Busy) << "a line was appended without the busy cursor";
    Events.push_back("log:" + line);
  }
  void SetBusyCursor(bool busy) override {
    Busy = busy;
    Events.push_back(busy ? "busy" : "default");
  }
  // After DateTimeText.reset() the base view's own clock text is used instead of the fixed one.
  std::string CurrentDateTimeText() override {
    return DateTimeText ? *DateTimeText : TStatusCheckView::CurrentDateTimeText();
  }
  // Keeps only the "log:" events, with that four-byte prefix removed; rfind(…, 0) == 0 is a prefix
  // test.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (const std::string& event : Events) {
      if (event.rfind("log:", 0) == 0) lines.push_back(event.substr(4));
    }
    return lines;
  }
};

// Joins the parts of a script in the order given.
std::vector<PeerStep> Steps(std::initializer_list<std::vector<PeerStep>> parts) {
  std::vector<PeerStep> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A greeting, the CapaRefused steps, then USER and PASS accepted. The defaults match the view's
// default User and Password, so Login() fits a fresh view.
std::vector<PeerStep> Login(const std::string& user = "bugs@example.com",
                            const std::string& password = "letmein") {
  return Steps({{script::Send("+OK POP3 ready\r\n")},
                CapaRefused(),
                {script::ExpectLine("USER " + user), script::Send("+OK\r\n"),
                 script::ExpectLine("PASS " + password), script::Send("+OK Logged in.\r\n")}});
}

// The size is the count times 100; for example, Stat(3) answers "+OK 3 300".
std::vector<PeerStep> Stat(int count) {
  return {script::ExpectLine("STAT"),
          script::Send("+OK " + std::to_string(count) + " " + std::to_string(count * 100) + "\r\n")};
}

// A header-only reply: three fields, the blank line that ends the header, and the "." terminator.
std::string TopReply(const std::string& subject) {
  return "+OK\r\nFrom: Reporter <reporter@example.com>\r\nSubject: " + subject +
         "\r\nTo: bugs@example.com\r\n\r\n.\r\n";
}

// "TOP n 0" asks for the header with no body lines.
std::vector<PeerStep> Top(int number, const std::string& reply) {
  return {script::ExpectLine("TOP " + std::to_string(number) + " 0"), script::Send(reply)};
}

// The bytes must be exactly "Quit\r\n", case included; Drain then reads until the client closes.
std::vector<PeerStep> Quit() {
  return {script::ExpectBytes("Quit\r\n"), script::Drain()};
}

std::string Count(int count) {
  return CountLine(kDateTime, count);
}

// A loopback listener that tells whether anyone tried to connect to it.
// Runs the Status check against a peer that plays `script`, which must run
// as written.
void CheckAgainst(const std::vector<PeerStep>& script, TRecordingView& view, TIdMessage& message) {
  // Finish followed by empty Problems shows that the peer ran its whole script with no unexpected
  // bytes.
  ScriptedPeer peer(script);
  TIdPOP3 client(nullptr);
  view.UsePeer(peer);
  RunStatusCheck(view, client, message);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
}

// A listener that is never accepted. sin_port stays zero from the value-initialisation, so bind
// takes a free loopback port, and getsockname reads that port back.
class TWatchedPort {
 public:
  TWatchedPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // With a backlog, a connect completes and is queued without any accept, which SawConnection
    // can then see.
    EXPECT_EQ(0, ::listen(FSocket, 4));
    EXPECT_EQ(0, ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length));
    FPort = ntohs(address.sin_port);
  }
  ~TWatchedPort() { ::close(FSocket); }
  int Port() const { return FPort; }
  // A completed connect is queued before the client's connect returns.
  bool SawConnection() const {
    // A zero timeout polls without waiting; a readable listening socket means a connection is
    // waiting to be accepted.
    pollfd entry{FSocket, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// A client whose Close fails after closing, as a send of "Quit" can.
class TFailingClosePOP3 : public TIdPOP3 {
 public:
  int Closes = 0;
  void Close() override {
    ++Closes;
    TIdPOP3::Close();
    throw EIdException("Quit could not be sent");
  }
};

class StatusCheck : public ::testing::Test {
 protected:
  TRecordingView View;
  TIdMessage Message{nullptr};
};

// With an empty password the check returns before anything happens: no cursor change, no connect,
// and the client keeps its default Host "" and Port 110.
TEST_F(StatusCheck, AnEmptyPasswordDoesNothingAtAll) {
  TWatchedPort port;
  TIdPOP3 client(nullptr);
  View.Server = "127.0.0.1:" + std::to_string(port.Port());
  View.Password = "";
  RunStatusCheck(View, client, Message);
  EXPECT_TRUE(View.Events.empty());
  EXPECT_FALSE(port.SawConnection());
  EXPECT_EQ("", client.Host);
  EXPECT_EQ(110, client.Port);
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
}

// A password of one space is not empty, so the check runs and sends "PASS" followed by two spaces.
TEST_F(StatusCheck, ABlankPasswordRunsAndAnEmptyMailboxGivesTheCountLineThenQuit) {
  std::string before, after;
  {
    ScriptedPeer peer(Steps({Login("bugs@example.com", " "), Stat(0), Quit()}));
    TIdPOP3 client(nullptr);
    View.UsePeer(peer);
    View.Password = " ";
    // Uses the real clock. The texts taken just before and just after bracket the check, so the
    // count line must equal one of the two even if a second ticks over during the run.
    View.DateTimeText.reset();
    before = DateTimeToStr(Now());
    RunStatusCheck(View, client, Message);
    after = DateTimeToStr(Now());
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    // The full dialogue for an empty mailbox: CAPA, the login, STAT and Quit, with no TOP at all.
    EXPECT_EQ("CAPA\r\nUSER bugs@example.com\r\nPASS  \r\nSTAT\r\nQuit\r\n", peer.Received());
    EXPECT_EQ("127.0.0.1", client.Host);
    EXPECT_EQ(peer.Port(), client.Port);
    EXPECT_EQ("bugs@example.com", client.UserId);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  }
  // busy, the single count line, then default.
  ASSERT_EQ(3u, View.Events.size());
  EXPECT_EQ("busy", View.Events[0]);
  EXPECT_EQ("default", View.Events[2]);
  // The real clock: the line is the date-time text of a moment during the check.
  const std::string line = View.Log().at(0);
  EXPECT_TRUE(line == CountLine(before, 0) || line == CountLine(after, 0)) << line;
  // "\xE5" is å in Windows-1252, the form this view gets because it has no Unicode log.
  const std::string tail = " 0 meldinger p\xE5 server";
  // Ensures the substr below cannot start before the beginning of the line.
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(tail, line.substr(line.size() - tail.size()));
}

struct ListingCase {
  std::string subject;
  bool listed;
};

// The marker "BUG REPORT: " is matched exactly, case and single spaces included, anywhere in the
// subject, and only within its first 255 bytes. 243 'x' plus the 12-byte marker is exactly 255
// bytes, so it is listed. With 244 'x' the cut leaves only "BUG REPORT:" without its space, so it
// is not listed. The table is static and shared by two tests.
const std::vector<ListingCase>& ListingCases() {
  static const std::vector<ListingCase> cases = {
      {"BUG REPORT: crash on start", true},
      {"Re: BUG REPORT: crash on start", true},
      {"Crash on start BUG REPORT: ", true},
      {"bug report: crash on start", false},
      {"BUG REPORT:crash on start", false},
      {"BUG  REPORT: crash on start", false},
      {"BUG REPORT: " + std::string(300, 'a'), true},
      {std::string(243, 'x') + "BUG REPORT: tail", true},
      {std::string(244, 'x') + "BUG REPORT: tail", false},
      {"Weekly newsletter", false},
      {"", false},
      {"Fwd: BUG REPORT: twelve", true},
  };
  return cases;
}

// An unlisted subject gives "". A listed one gives "#", the number, two spaces and the subject cut
// to 255 bytes; 1000 'b' after the marker keep 255 − 12 = 243.
TEST(ListingLine, ListsASubjectCutTo255BytesWhenItHoldsTheMarker) {
  const auto& cases = ListingCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string expected =
        cases[i].listed ? "#" + std::to_string(number) + "  " + cases[i].subject.substr(0, 255) : "";
    EXPECT_EQ(expected, ListingLine(number, cases[i].subject)) << "case " << i;
  }
  EXPECT_EQ("#12  BUG REPORT: x", ListingLine(12, "BUG REPORT: x"));
  EXPECT_EQ("#1  BUG REPORT: " + std::string(255 - 12, 'b'),
            ListingLine(1, "BUG REPORT: " + std::string(1000, 'b')));
}

TEST_F(StatusCheck, ListsEachFetchedBugReportByItsNumberAndSkipsFailedFetches) {
  const auto& cases = ListingCases();
  // One more than the table, because message 1 fails and the table's subjects become messages 2, 3
  // and so on.
  const int count = static_cast<int>(cases.size()) + 1;
  std::vector<PeerStep> script = Steps({Login(), Stat(count)});
  std::vector<std::string> expected = {Count(count)};
  // Message 1 cannot be fetched; the subjects of the table follow as 2, 3, ...
  auto failed = Top(1, "-ERR no such message\r\n");
  script.insert(script.end(), failed.begin(), failed.end());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int number = static_cast<int>(i) + 2;
    auto top = Top(number, TopReply(cases[i].subject));
    script.insert(script.end(), top.begin(), top.end());
    if (cases[i].listed)
      expected.push_back("#" + std::to_string(number) + "  " + cases[i].subject.substr(0, 255));
  }
  auto quit = Quit();
  script.insert(script.end(), quit.begin(), quit.end());
  CheckAgainst(script, View, Message);
  EXPECT_EQ(expected, View.Log());
  EXPECT_EQ("busy", View.Events.front());
  EXPECT_EQ("default", View.Events.back());
  // The message keeps the last fetched header.
  EXPECT_EQ(cases.back().subject, Message.Subject);
}

// A window with a Unicode log: listing lines arrive in UTF-8.
class TUnicodeRecordingView : public TRecordingView {
 public:
  // Lines that arrive here in UTF-8 are recorded exactly as the base view records them, under the
  // same busy-cursor check.
  void AppendLogLineUtf8(const std::string& line) override {
    EXPECT_TRUE(Busy) << "a line was appended without the busy cursor";
    Events.push_back("log:" + line);
  }
};

// Subjects in any script and charset are listed as their senders wrote them;
// a view without a Unicode log gets them in Windows-1252 with "?" for the rest.
TEST(StatusCheckUnicode, ListsSubjectsInEveryScriptAndCharset) {
  const std::vector<SubjectLine> subjects = subjects::UnicodeCatalogue();
  MailboxBuilder mailbox;
  std::vector<PeerStep> script = Steps({Login(), Stat(static_cast<int>(subjects.size()))});
  for (size_t i = 0; i < subjects.size(); ++i) {
    mailbox.Add(subjects[i]);
    std::string field;
    // Bare LF in the catalogue's fields becomes CR LF, the line end of a POP3 reply, so multi-line
    // fields keep their lines on the wire.
    for (char c : subjects[i].field) field += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto top = Top(static_cast<int>(i) + 1, TopReply(field));
    script.insert(script.end(), top.begin(), top.end());
  }
  auto quit = Quit();
  script.insert(script.end(), quit.begin(), quit.end());
  const std::vector<std::string> listing = mailbox.ExpectedListing();
  // Two of the catalogue's subjects give no listing line.
  ASSERT_EQ(subjects.size() - 2, listing.size());

  for (bool unicodeLog : {true, false}) {
    SCOPED_TRACE(unicodeLog ? "Unicode log" : "Windows-1252 log");
    TUnicodeRecordingView unicodeView;
    TRecordingView ansiView;
    // Both views run the same script; only the kind of log differs.
    TRecordingView& view = unicodeLog ? unicodeView : ansiView;
    TIdMessage message(nullptr);
    CheckAgainst(script, view, message);
    std::vector<std::string> expected = {Count(static_cast<int>(subjects.size()))};
    // For the view without a Unicode log, each expected UTF-8 line is converted the way the check
    // converts it.
    for (const std::string& line : listing) expected.push_back(unicodeLog ? line : Utf8ToAnsi(line));
    EXPECT_EQ(expected, view.Log());
  }
}

// A Korean subject labelled as a widespread mail client labels it, among
// subjects whose reading once depended on the messages before them (a UTF-16
// byte-order mark): the same subjects in two orders give the same listing.
TEST(StatusCheckUnicode, ListsKoreanAndUtf16SubjectsTheSameInEitherOrder) {
  // Each subject as written, and as listed.
  const std::vector<std::pair<std::string, std::string>> subjects = {
      {"=?utf-16?B?/v8AQgBVAEcAIABSAEUAUABPAFIAVAA6ACAAYgBl?=", "BUG REPORT: be"},
      {"BUG REPORT: =?ks_c_5601-1987?B?ufax1yC6uLDt?=", "BUG REPORT: \uBC84\uADF8 \uBCF4\uACE0"},
      {"=?utf-16?B?//5CAFUARwAgAFIARQBQAE8AUgBUADoAIABsAGUA?=", "BUG REPORT: le"},
      {"=?utf-16?B?QgBVAEcAIABSAEUAUABPAFIAVAA6ACAAbgBvACAAbQBhAHIAawA=?=", "BUG REPORT: no mark"},
  };
  // Running the same subjects forward and backward shows that no subject's reading depends on the
  // messages decoded before it.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "as listed");
    auto order = subjects;
    if (reversed) std::reverse(order.begin(), order.end());
    std::vector<PeerStep> script = Steps({Login(), Stat(static_cast<int>(order.size()))});
    std::vector<std::string> expected = {Count(static_cast<int>(order.size()))};
    for (size_t i = 0; i < order.size(); ++i) {
      auto top = Top(static_cast<int>(i) + 1, TopReply(order[i].first));
      script.insert(script.end(), top.begin(), top.end());
      // The numbers follow the position in this order, while each subject keeps the same listed
      // text.
      expected.push_back("#" + std::to_string(i + 1) + "  " + order[i].second);
    }
    auto quit = Quit();
    script.insert(script.end(), quit.begin(), quit.end());
    TUnicodeRecordingView view;
    TIdMessage message(nullptr);
    CheckAgainst(script, view, message);
    EXPECT_EQ(expected, view.Log());
  }
}

TEST_F(StatusCheck, AConnectionDroppedMidScanKeepsTheLinesSoFarAndReportsTheClose) {
  ScriptedPeer peer(
      Steps({Login(),
             Stat(3),
             Top(1, TopReply("BUG REPORT: first")),
             {script::ExpectLine("TOP 2 0"), script::Send("+OK\r\nSubject: BUG REP"), script::Close()}}));
  TIdPOP3 client(nullptr);
  View.UsePeer(peer);
  try {
    RunStatusCheck(View, client, Message);
    ADD_FAILURE() << "the check ended normally";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ("Connection Closed Gracefully.", e.Message());
  }
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  EXPECT_EQ((std::vector<std::string>{"busy", "log:" + Count(3), "log:#1  BUG REPORT: first", "default"}),
            View.Events);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
}

// One failing situation. The expected message is compared whole, including the "\r\n" inside
// socket errors.
struct FailureCase {
  const char* situation;
  std::vector<PeerStep> script;  // empty: nothing listens
  std::string message;
  std::string received;  // what the server gets, when it listens
};

// Every failure leaves the default cursor and no open socket, keeps the lines
// appended before it, and the same client serves the next check.
TEST_F(StatusCheck, FailuresPassOnWithTheDefaultCursorAndNoSocketOpen) {
  const std::string login = "CAPA\r\nUSER bugs@example.com\r\nPASS letmein\r\n";
  const std::vector<FailureCase> cases = {
      {"refused", {}, "Socket Error # 10061\r\nConnection refused.", ""},
      {"greeting rejected",
       {script::Send("-ERR go away\r\n"), script::ExpectBytes("Quit\r\n"), script::Drain()},
       "-ERR go away",
       "Quit\r\n"},
      {"password rejected",
       Steps({{script::Send("+OK\r\n")},
              CapaRefused(),
              {script::ExpectLine("USER bugs@example.com"), script::Send("+OK\r\n"),
               script::ExpectLine("PASS letmein"), script::Send("-ERR [AUTH] Authentication failed.\r\n"),
               script::Drain()}}),
       "-ERR [AUTH] Authentication failed.", login + "Quit\r\n"},
      {"STAT rejected", Steps({Login(), {script::ExpectLine("STAT"), script::Send("-ERR busy\r\n")}, Quit()}),
       "-ERR busy", login + "STAT\r\nQuit\r\n"},
      {"count not a number",
       Steps({Login(), {script::ExpectLine("STAT"), script::Send("+OK many 10\r\n")}, Quit()}),
       "'many' is not a valid integer value", login + "STAT\r\nQuit\r\n"},
  };
  // A single client serves every case and then a healthy check, which shows that a failure leaves
  // it ready for reuse.
  TIdPOP3 client(nullptr);
  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.situation);
    View.Events.clear();
    std::optional<ScriptedPeer> peer;
    if (failure.script.empty()) {
      // Nothing listens on this port, so the connect is refused.
      View.Server = "127.0.0.1:" + std::to_string(ScriptedPeer::UnusedPort());
    } else {
      peer.emplace(failure.script);
      View.UsePeer(*peer);
    }
    try {
      RunStatusCheck(View, client, Message);
      ADD_FAILURE() << "the check ended normally";
    } catch (const Exception& e) {
      EXPECT_EQ(failure.message, e.Message());
    }
    // Each of these cases fails before STAT gives a count, so only the two cursor changes are
    // recorded.
    EXPECT_EQ((std::vector<std::string>{"busy", "default"}), View.Events);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    if (peer) {
      peer->Finish();
      EXPECT_EQ("", peer->Problems());
      EXPECT_EQ(failure.received, peer->Received());
    }
  }
  // The same client and view after all the failures still give a normal listing.
  ScriptedPeer healthy(Steps({Login(), Stat(1), Top(1, TopReply("BUG REPORT: after")), Quit()}));
  View.UsePeer(healthy);
  View.Events.clear();
  RunStatusCheck(View, client, Message);
  EXPECT_EQ((std::vector<std::string>{Count(1), "#1  BUG REPORT: after"}), View.Log());
  healthy.Finish();
  EXPECT_EQ("", healthy.Problems());
}

TEST_F(StatusCheck, WhenTheCloseAfterAFailureFailsTooTheEarlierFailureIsReported) {
  {
    // STAT is rejected and the client's Close then throws as well; the check must still report
    // "-ERR busy".
    ScriptedPeer peer(Steps({Login(), {script::ExpectLine("STAT"), script::Send("-ERR busy\r\n")}, Quit()}));
    TFailingClosePOP3 client;
    View.UsePeer(peer);
    try {
      RunStatusCheck(View, client, Message);
      ADD_FAILURE() << "the check ended normally";
    } catch (const Exception& e) {
      EXPECT_EQ("-ERR busy", e.Message());
    }
    // A Close that throws is not tried a second time, even though it leaves the socket shut.
    EXPECT_EQ(1, client.Closes);
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    EXPECT_EQ("default", View.Events.back());
  }
  // A failing Close at the end of a good scan is the failure, and is not retried.
  View.Events.clear();
  ScriptedPeer peer(Steps({Login(), Stat(0), Quit()}));
  TFailingClosePOP3 client;
  View.UsePeer(peer);
  try {
    RunStatusCheck(View, client, Message);
    ADD_FAILURE() << "the check ended normally";
  } catch (const Exception& e) {
    EXPECT_EQ("Quit could not be sent", e.Message());
  }
  EXPECT_EQ(1, client.Closes);
  // The count line is appended before the failing Close, and the cursor still goes back to
  // default.
  EXPECT_EQ((std::vector<std::string>{"busy", "log:" + Count(0), "default"}), View.Events);
}

// One exchange of a short typical session: the bytes the server waits for
// (none for the greeting, nor for replies to commands sent in one batch) and
// its whole reply.
struct Exchange {
  // Empty for the greeting and for replies to pipelined commands, which were all sent with the
  // first one.
  std::string command;
  std::string reply;
  std::string logLine;  // what the check appends once the reply is complete
};

// The server closes the connection after each byte of its side in turn, the
// same client serving every run, in a session with one TOP at a time and in a
// pipelined one: each run ends with a reported failure or a normal end, leaves
// no socket open and the default cursor, and appends exactly the lines whose
// replies were complete.
TEST_F(StatusCheck, SurvivesTheServerClosingAfterEveryByteOfItsSide) {
  // Lists PIPELINING, so in the pipelined session the client asks CAPA again after the login and
  // batches its TOPs.
  const std::string capa = "+OK\r\nTOP\r\nUSER\r\nPIPELINING\r\n.\r\n";
  // CAPA is refused here, so the client neither repeats CAPA nor pipelines, and sends one TOP per
  // reply.
  const std::vector<Exchange> oneAtATime = {
      {"", "+OK POP3 ready\r\n", ""},
      {"CAPA\r\n", "-ERR unknown command\r\n", ""},
      {"USER bugs@example.com\r\n", "+OK\r\n", ""},
      {"PASS letmein\r\n", "+OK Logged in.\r\n", ""},
      {"STAT\r\n", "+OK 3 459\r\n", Count(3)},
      {"TOP 1 0\r\n", TopReply("BUG REPORT: one"), "#1  BUG REPORT: one"},
      {"TOP 2 0\r\n", TopReply("Hello"), ""},
      {"TOP 3 0\r\n", TopReply("Re: BUG REPORT: three"), "#3  Re: BUG REPORT: three"},
  };
  // The three TOPs go out as one write; their replies follow one after another with no command
  // between them.
  const std::vector<Exchange> pipelined = {
      {"", "+OK POP3 ready\r\n", ""},
      {"CAPA\r\n", capa, ""},
      {"USER bugs@example.com\r\n", "+OK\r\n", ""},
      {"PASS letmein\r\n", "+OK Logged in.\r\n", ""},
      {"CAPA\r\n", capa, ""},
      {"STAT\r\n", "+OK 3 459\r\n", Count(3)},
      {"TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n", TopReply("BUG REPORT: one"), "#1  BUG REPORT: one"},
      {"", "-ERR no such message\r\n", ""},
      {"", TopReply("Re: BUG REPORT: three"), "#3  Re: BUG REPORT: three"},
  };
  TIdPOP3 client(nullptr);
  for (const std::vector<Exchange>* session : {&oneAtATime, &pipelined}) {
    SCOPED_TRACE(session == &oneAtATime ? "one TOP at a time" : "pipelined");
    size_t total = 0;
    // total is the number of bytes on the server's side. cut runs from 0 to total inclusive, and
    // only cut == total lets every reply finish.
    for (const Exchange& exchange : *session) total += exchange.reply.size();
    for (size_t cut = 0; cut <= total; ++cut) {
      SCOPED_TRACE("closed after byte " + std::to_string(cut));
      std::vector<PeerStep> script;
      std::vector<std::string> required, allowed;
      size_t sent = 0;
      for (const Exchange& exchange : *session) {
        // Exchanges past the cut get no steps, not even their command, because the peer has closed
        // by then.
        if (cut <= sent) break;
        if (!exchange.command.empty()) script.push_back(script::ExpectBytes(exchange.command));
        // How much of this reply goes out before the close; for example, with cut 10 and the
        // 16-byte greeting already sent, none of the next reply goes out.
        const size_t part = std::min(exchange.reply.size(), cut - sent);
        script.push_back(script::Send(exchange.reply.substr(0, part)));
        sent += part;
        if (exchange.logLine.empty()) continue;
        // A reply cut inside its final CR LF may or may not count as complete.
        if (part == exchange.reply.size()) {
          required.push_back(exchange.logLine);
        } else if (part + 2 >= exchange.reply.size()) {
          allowed.push_back(exchange.logLine);
        }
      }
      // When cut == total the close comes where the client sends Quit, and the test expects a
      // normal end there.
      script.push_back(script::Close());

      View.Events.clear();
      bool failed = false;
      {
        ScriptedPeer peer(script);
        View.UsePeer(peer);
        try {
          RunStatusCheck(View, client, Message);
        } catch (const Exception&) {
          failed = true;
        }
        EXPECT_FALSE(client.SocketHandle()->SocketOpen());
        peer.Finish();
        EXPECT_EQ("", peer.Problems());
      }
      // Every cut before the end fails the check, and only the complete side lets it end normally.
      EXPECT_EQ(cut < total, failed);
      ASSERT_FALSE(View.Events.empty());
      EXPECT_EQ("busy", View.Events.front());
      EXPECT_EQ("default", View.Events.back());
      EXPECT_FALSE(View.Busy);
      std::vector<std::string> log = View.Log();
      for (const std::string& line : required) {
        EXPECT_NE(log.end(), std::find(log.begin(), log.end(), line)) << "missing: " << line;
      }
      // Every appended line must be required or allowed, so a line from a cut reply or a duplicate
      // line would show up here.
      for (const std::string& line : log) {
        const bool expected = std::find(required.begin(), required.end(), line) != required.end() ||
                              std::find(allowed.begin(), allowed.end(), line) != allowed.end();
        EXPECT_TRUE(expected) << "unexpected: " << line;
      }
    }
  }

  // After hundreds of cut runs, the same client still completes a normal check.
  ScriptedPeer healthy(Steps({Login(), Stat(1), Top(1, TopReply("BUG REPORT: healthy")), Quit()}));
  View.UsePeer(healthy);
  View.Events.clear();
  RunStatusCheck(View, client, Message);
  EXPECT_EQ((std::vector<std::string>{"busy", "log:" + Count(1), "log:#1  BUG REPORT: healthy", "default"}),
            View.Events);
  healthy.Finish();
  EXPECT_EQ("", healthy.Problems());
}

// When the connection is lost during the scan, the check ends at once with
// that failure: the lines listed before stay, and nothing more is sent, not
// even "Quit".
TEST_F(StatusCheck, ALostConnectionEndsTheScanAtOnceWithItsFailure) {
  const std::string login = "CAPA\r\nUSER bugs@example.com\r\nPASS letmein\r\n";
  const struct {
    const char* situation;
    std::vector<PeerStep> script;
    std::vector<std::string> log;
    std::string message;
    std::string received;
  } cases[] = {
      {"closed after message 2 of 5",
       Steps({Login(),
              Stat(5),
              Top(1, TopReply("BUG REPORT: one")),
              Top(2, TopReply("BUG REPORT: two")),
              {script::ExpectLine("TOP 3 0"), script::Send("+OK\r\nSubject: BUG"), script::Close()}}),
       {Count(5), "#1  BUG REPORT: one", "#2  BUG REPORT: two"},
       "Connection Closed Gracefully.",
       login + "STAT\r\nTOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n"},
      {"reset after message 1 of 4",
       Steps({Login(),
              Stat(4),
              Top(1, TopReply("BUG REPORT: one")),
              {script::ExpectLine("TOP 2 0"), script::Reset()}}),
       {Count(4), "#1  BUG REPORT: one"},
       "Socket Error # 10054\r\nConnection reset by peer.",
       login + "STAT\r\nTOP 1 0\r\nTOP 2 0\r\n"},
      // Trying every number up to the largest integer on a dead connection
      // would take hours.
      {"the largest count, then closed",
       Steps({Login(), {script::ExpectLine("STAT"), script::Send("+OK 2147483647 1\r\n"), script::Close()}}),
       {Count(2147483647)},
       "Connection Closed Gracefully.",
       login + "STAT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    View.Events.clear();
    ScriptedPeer peer(c.script);
    TIdPOP3 client(nullptr);
    View.UsePeer(peer);
    try {
      RunStatusCheck(View, client, Message);
      ADD_FAILURE() << "the check ended normally";
    } catch (const Exception& e) {
      EXPECT_EQ(c.message, e.Message());
    }
    EXPECT_EQ(c.log, View.Log());
    EXPECT_EQ("default", View.Events.back());
    EXPECT_FALSE(client.SocketHandle()->SocketOpen());
    peer.Finish();
    EXPECT_EQ("", peer.Problems());
    // Only the start of the received bytes is compared; what follows is checked only for the
    // absence of "Quit" below.
    EXPECT_EQ(c.received, peer.Received().substr(0, c.received.size()));
    EXPECT_EQ(std::string::npos, peer.Received().find("Quit"));
  }
}

// A reply that never comes ends the check with "Read timed out." after the
// lines listed so far, and the socket is closed.
TEST_F(StatusCheck, AReplyThatNeverComesEndsTheCheckWhenTheLimitRunsOut) {
  // TOP 2 gets part of a reply, and then Drain keeps reading without ever answering, so the
  // client's read limit must end the check.
  ScriptedPeer peer(
      Steps({Login(),
             Stat(3),
             Top(1, TopReply("BUG REPORT: one")),
             {script::ExpectLine("TOP 2 0"), script::Send("+OK\r\nSubject: BUG RE"), script::Drain()}}));
  TIdPOP3 client(nullptr);
  // A short read limit, so the time-out comes quickly.
  client.ReadTimeout = 1000;
  View.UsePeer(peer);
  try {
    RunStatusCheck(View, client, Message);
    ADD_FAILURE() << "the check ended normally";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ("Read timed out.", e.Message());
  }
  EXPECT_EQ((std::vector<std::string>{Count(3), "#1  BUG REPORT: one"}), View.Log());
  EXPECT_FALSE(client.SocketHandle()->SocketOpen());
  peer.Finish();
  // The scan stops at the time-out, so message 3 is never asked for.
  EXPECT_EQ(std::string::npos, peer.Received().find("TOP 3 0"));
}

// The server text takes an IPv6 address in brackets, with or without a port.
TEST_F(StatusCheck, ReachesAServerOnIPv6ThroughTheBracketForm) {
  ScriptedPeer peer(Steps({Login(), Stat(1), Top(1, TopReply("BUG REPORT: over IPv6")), Quit()}),
                    std::chrono::seconds(20), true);
  TIdPOP3 client(nullptr);
  std::vector<std::string> statuses;
  // Records the client's status texts; the first one shows the host it connects to.
  client.OnStatus = [&statuses](TComponent*, TIdStatus, const std::string& text) {
    statuses.push_back(text);
  };
  // The brackets let the colons of ::1 be told apart from the port separator.
  View.Server = "[::1]:" + std::to_string(peer.Port());
  RunStatusCheck(View, client, Message);
  EXPECT_EQ((std::vector<std::string>{Count(1), "#1  BUG REPORT: over IPv6"}), View.Log());
  // The host reached the client as ::1, so the brackets were removed before connecting.
  EXPECT_EQ("Connecting to ::1.", statuses.front());
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
}

}  // namespace
