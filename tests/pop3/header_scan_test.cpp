#include "pop3/header_scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "message/message.h"
#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

// A client that records every write it makes.
class TWriteRecordingPOP3 : public TIdPOP3 {
 public:
  std::vector<std::string> Writes;
  void WriteText(const std::string& text) override {
    Writes.push_back(text);
    TIdPOP3::WriteText(text);
  }
};

// How the scan sends its commands: one at a time, or pipelined with a window.
struct Mode {
  const char* name;
  bool pipelined;
  int window;
  int refillAt;
};

const Mode kModes[] = {
    {"one at a time", false, 0, 0},
    {"pipelined, every command in one write", true, 100, 20},
    {"pipelined, a window of 3 refilled at 1", true, 3, 1},
    {"pipelined, a window of 2 refilled at 0", true, 2, 0},
};

std::string TopCommand(int number) {
  return "TOP " + std::to_string(number) + " 0\r\n";
}

// The writes a pipelined scan of messages 1 to `count` makes: the window is
// filled whenever no more than `refillAt` commands are outstanding.
std::vector<std::string> Batches(int count, int window, int refillAt) {
  std::vector<std::string> batches;
  int sent = 0;
  for (int read = 0; read < count; ++read) {
    if (sent < count && sent - read <= refillAt) {
      std::string batch;
      for (; sent < count && sent - read < window; ++sent) batch += TopCommand(sent + 1);
      batches.push_back(batch);
    }
  }
  return batches;
}

// The server's part after the login: the replies to messages 1 to n, given
// whole, the server closing after the first `cut` bytes of them when asked to.
struct Scan {
  Scan(std::vector<std::string> replies, std::optional<size_t> cut = std::nullopt)
      : replies(std::move(replies)), cut(cut) {}
  std::vector<std::string> replies;
  std::optional<size_t> cut;
};

// The size of the first `count` replies, and `more` bytes.
size_t Through(const std::vector<std::string>& replies, size_t count, size_t more = 0) {
  for (size_t i = 0; i < count; ++i) more += replies[i].size();
  return more;
}

// Appends the replies from `first` (0-based) up to `end` to the script, as far
// as the cut allows; false once the server has stopped.
bool SendReplies(const Scan& scan, size_t first, size_t end, size_t& offset, std::vector<PeerStep>& steps) {
  std::string bytes;
  for (size_t i = first; i < end; ++i) bytes += scan.replies[i];
  if (scan.cut && offset + bytes.size() >= *scan.cut) {
    steps.push_back(script::Send(bytes.substr(0, *scan.cut - offset)));
    steps.push_back(script::Close());
    return false;
  }
  offset += bytes.size();
  steps.push_back(script::Send(bytes));
  return true;
}

// The peer's script for a scan in `mode`: each command (or batch of commands)
// expected byte for byte, then its replies.
std::vector<PeerStep> ScanSteps(const Scan& scan, const Mode& mode) {
  Pop3Script login = LoggedIn();
  std::vector<PeerStep> steps = login.Steps();
  const int count = static_cast<int>(scan.replies.size());
  size_t offset = 0;
  size_t answered = 0;
  if (mode.pipelined) {
    for (const std::string& batch : Batches(count, mode.window, mode.refillAt)) {
      const size_t commands = static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
      steps.push_back(script::ExpectBytes(batch));
      if (!SendReplies(scan, answered, answered + commands, offset, steps)) return steps;
      answered += commands;
    }
  } else {
    for (int number = 1; number <= count; ++number) {
      steps.push_back(script::ExpectBytes(TopCommand(number)));
      if (!SendReplies(scan, answered, answered + 1, offset, steps)) return steps;
      ++answered;
    }
  }
  steps.push_back(script::ExpectBytes("Quit\r\n"));
  return steps;
}

// What a scan gave: "#N subject" per header, then "failed: " and the message.
struct Outcome {
  std::vector<std::string> headers;
  std::string failure;
  std::vector<std::string> writes;  // the writes made during the scan
};

Outcome RunScan(const Scan& scan, const Mode& mode, std::string* received = nullptr,
                int64_t maxLineLength = 0, int64_t maxLines = 0) {
  ScriptedPeer peer(ScanSteps(scan, mode));
  TWriteRecordingPOP3 pop;
  PointAt(pop, peer);
  if (maxLineLength > 0) pop.MaxLineLength = maxLineLength;
  if (maxLines > 0) pop.MaxCaptureLines = maxLines;
  Outcome outcome;
  pop.Open();
  TIdMessage message;
  TIdHeaderScan headerScan(pop, message);
  headerScan.Pipelined = mode.pipelined;
  headerScan.Window = mode.window;
  headerScan.RefillAt = mode.refillAt;
  pop.Writes.clear();
  try {
    headerScan.Run(static_cast<int32_t>(scan.replies.size()), [&outcome](int32_t number, TIdMessage& header) {
      outcome.headers.push_back("#" + std::to_string(number) + " " + header.Subject);
    });
    outcome.writes = pop.Writes;
    pop.Close();
  } catch (const Exception& e) {
    outcome.failure = e.Message();
    outcome.writes = pop.Writes;
    if (pop.SocketHandle()->SocketOpen()) pop.Close();
  }
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  if (received) *received = peer.Received();
  return outcome;
}

// A pipelined scan of `numbers` against a peer that takes the login, then
// plays `steps`, then expects "Quit": "#N subject" per header.
std::vector<std::string> ScanAgainst(const std::vector<PeerStep>& steps,
                                     const std::vector<int32_t>& numbers) {
  std::vector<PeerStep> all = LoggedIn().Steps();
  all.insert(all.end(), steps.begin(), steps.end());
  all.push_back(script::ExpectBytes("Quit\r\n"));
  ScriptedPeer peer(all);
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  TIdMessage message;
  TIdHeaderScan scan(pop, message);
  scan.Pipelined = true;
  std::vector<std::string> headers;
  scan.Run(numbers, [&headers](int32_t number, TIdMessage& header) {
    headers.push_back("#" + std::to_string(number) + " " + header.Subject);
  });
  pop.Close();
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  return headers;
}

std::string Header(const std::string& subject) {
  return "+OK\r\nSubject: " + subject + "\r\nFrom: a@example.org\r\n\r\n.\r\n";
}

struct SameResultCase {
  const char* situation;
  Scan scan;
  std::vector<std::string> headers;
  std::string failure;
};

// Whatever the replies, the pipelined scan gives exactly what the one at a
// time scan gives, message by message, and each batch of commands goes out in
// one write.
TEST(HeaderScan, PipelinedGivesTheResultsOfOneAtATimeMessageByMessage) {
  const std::string tooLong = "+OK\r\nSubject: long\r\nX-Long: " + std::string(300, 'x') + "\r\n\r\n.\r\n";
  std::string tooManyLines = "+OK\r\nSubject: many\r\n";
  for (int line = 1; line <= 20; ++line) tooManyLines += "X-Line: " + std::to_string(line) + "\r\n";
  tooManyLines += "\r\n.\r\n";
  const std::vector<std::string> five = {Header("one"), Header("two"), Header("three"), Header("four"),
                                         Header("five")};
  const std::vector<SameResultCase> cases = {
      {"every header arrives", {five}, {"#1 one", "#2 two", "#3 three", "#4 four", "#5 five"}, ""},
      {"-ERR for one TOP",
       {{Header("one"), Header("two"), "-ERR no such message\r\n", Header("four"), Header("five")}},
       {"#1 one", "#2 two", "#4 four", "#5 five"},
       ""},
      {"a reply with body lines is read to its end",
       {{Header("one"), "+OK\r\nSubject: two\r\n\r\nbody\r\n..\r\n.\r\n", Header("three"), Header("four")}},
       {"#1 one", "#3 three", "#4 four"},
       ""},
      {"a header line too long to read is skipped with its reply",
       {{Header("one"), tooLong, Header("three"), tooLong, Header("five")}},
       {"#1 one", "#3 three", "#5 five"},
       ""},
      {"a header of more lines than a reply may have is skipped with its reply",
       {{Header("one"), tooManyLines, Header("three"), tooManyLines, Header("five")}},
       {"#1 one", "#3 three", "#5 five"},
       ""},
      {"stuffed dots and bare line feeds",
       {{"+OK\nSubject: one\n..X-Dots: y\n\n.\n", "+OK\r\nSubject: two\r\n..\r\n\r\n.\r\n", Header("three")}},
       {"#1 one", "#2 two", "#3 three"},
       ""},
      {"closed in the middle of message 4",
       {five, Through(five, 3, 10)},
       {"#1 one", "#2 two", "#3 three"},
       "Connection Closed Gracefully."},
      {"closed right after message 2",
       {five, Through(five, 2)},
       {"#1 one", "#2 two"},
       "Connection Closed Gracefully."},
  };
  for (const SameResultCase& c : cases) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(c.situation) + ", " + mode.name);
      const Outcome outcome = RunScan(c.scan, mode, nullptr, 200, 20);
      EXPECT_EQ(c.headers, outcome.headers);
      EXPECT_EQ(c.failure, outcome.failure);
      if (mode.pipelined && c.failure.empty()) {
        EXPECT_EQ(Batches(static_cast<int>(c.scan.replies.size()), mode.window, mode.refillAt),
                  outcome.writes);
      }
    }
  }
}

// Each reply ends at its own "." line, even one whose header has no empty
// line after it. A reply where a status line is due that is neither "+OK"
// nor "-ERR" means that replies and commands no longer pair up: the scan ends
// with a clear failure rather than give a subject to the wrong message.
TEST(HeaderScan, PipelinedRepliesAreReadInStepOrEndTheScan) {
  const std::string outOfStep = "The server's replies are out of step with the commands sent; received: ";
  const struct {
    const char* situation;
    Scan scan;
    std::vector<std::string> headers;
    std::string failure;
  } cases[] = {
      {"a header without its empty line",
       {{Header("one"), "+OK\r\nSubject: two\r\n.\r\n", Header("three")}},
       {"#1 one", "#2 two", "#3 three"},
       ""},
      {"an empty message", {{"+OK\r\n.\r\n", Header("two")}}, {"#1 ", "#2 two"}, ""},
      {"a status line is missing",
       {{Header("one"), "Subject: BUG REPORT: stray\r\n\r\n.\r\n", Header("three")}},
       {"#1 one"},
       outOfStep + "Subject: BUG REPORT: stray"},
      {"a numeric reply", {{"200 fine\r\n", Header("two")}}, {}, outOfStep + "200 fine"},
      {"a lone dot line within a header",
       {{"+OK\r\nSubject: one\r\n.\r\n\r\n.\r\n", Header("two")}},
       {"#1 one"},
       outOfStep + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const Outcome outcome = RunScan(c.scan, kModes[1]);
    EXPECT_EQ(c.headers, outcome.headers);
    EXPECT_EQ(c.failure, outcome.failure);
  }
}

// A server that lists PIPELINING but answers one reply at a time, or splits
// its replies at every byte, gives the same headers.
TEST(HeaderScan, PipelinedRepliesArriveInAnyPieces) {
  const std::vector<std::string> replies = {Header("one"), "-ERR gone\r\n", Header("three"), Header("four")};
  std::string all;
  std::vector<size_t> perReply, perByte;
  for (const std::string& reply : replies) {
    all += reply;
    perReply.push_back(reply.size());
  }
  perByte.assign(all.size(), 1);
  for (const auto& pieces : {perReply, perByte}) {
    SCOPED_TRACE(pieces.size() == replies.size() ? "one reply at a time" : "one byte at a time");
    const std::vector<std::string> headers = ScanAgainst(
        {script::ExpectBytes(Batches(4, 100, 20).front()),
         script::SendInPieces(all, pieces, std::chrono::milliseconds(pieces.size() > 10 ? 0 : 5))},
        {1, 2, 3, 4});
    EXPECT_EQ((std::vector<std::string>{"#1 one", "#3 three", "#4 four"}), headers);
  }
}

// The listed numbers of a selection go out in the order given, pipelined as
// well.
TEST(HeaderScan, ScansTheListedMessagesInTheirOrder) {
  const std::vector<std::string> headers =
      ScanAgainst({script::ExpectBytes(TopCommand(3) + TopCommand(7) + TopCommand(2147483647)),
                   script::Send(Header("three") + Header("seven") + "-ERR no such message\r\n")},
                  {3, 7, 2147483647});
  EXPECT_EQ((std::vector<std::string>{"#3 three", "#7 seven"}), headers);
}

// popa3d, solid-pop3d and Mailutils answer TOP in small writes: every line in
// a segment of its own, the status line first, reads the same one at a time.
TEST(HeaderScan, OneAtATimeReadsRepliesWrittenALineASegment) {
  std::vector<std::string> replies;
  for (int number = 1; number <= 5; ++number)
    replies.push_back(TopReply({"From: ann@example.org", "Subject: BUG REPORT: " + std::to_string(number),
                                "X-Filler: " + std::string(40, 'x')}));
  std::vector<PeerStep> steps = LoggedIn().Steps();
  for (size_t i = 0; i < replies.size(); ++i) {
    std::vector<size_t> lines;
    for (size_t start = 0, end; (end = replies[i].find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(end + 1 - start);
    steps.push_back(script::ExpectLine("TOP " + std::to_string(i + 1) + " 0"));
    steps.push_back(script::SendInPieces(replies[i], lines, std::chrono::milliseconds(0)));
  }
  steps.push_back(script::ExpectLine("Quit"));
  ScriptedPeer peer(steps);
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  TIdMessage message;
  TIdHeaderScan scan(pop, message);
  std::vector<std::string> subjects;
  scan.Run(5, [&subjects](int32_t, TIdMessage& header) { subjects.push_back(header.UnicodeSubject); });
  pop.Close();
  peer.Finish();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(subjects, (std::vector<std::string>{"BUG REPORT: 1", "BUG REPORT: 2", "BUG REPORT: 3",
                                                "BUG REPORT: 4", "BUG REPORT: 5"}));
}

}  // namespace
