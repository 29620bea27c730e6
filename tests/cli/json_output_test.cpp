// tallyfen --check --json against scripted peers: every line is parsed back
// with the JSON library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/json_view.h"
#include "settings/options.h"
#include "tests/support/check_script.h"
#include "tests/harness/child_process.h"
#include "tests/support/env_scope.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/tallyfen_program.h"

using namespace script;
using check_script::Then;
using nlohmann::json;

namespace {

// Given to the program on standard input by RunCheck and to the peer's login script; the first
// test checks that it never appears on standard output.
const char kPassword[] = "json-pw-5150";

// Peer script for the login and a STAT answer that announces `count` messages; each test follows
// it with exactly that many TOP exchanges.
std::vector<PeerStep> LoginAndStat(int count) {
  return check_script::LoginAndStat(kPassword, count);
}

// One POP3 TOP exchange with zero body lines. The peer waits for "TOP n 0" and answers with the
// header, the blank line that ends it and the lone dot that ends a multi-line reply.
std::vector<PeerStep> Top(int number, const std::string& header) {
  return {ExpectLine("TOP " + std::to_string(number) + " 0"), Send("+OK\r\n" + header + "\r\n\r\n.\r\n")};
}

// Every line of `out` parsed; a line that is not JSON (or not UTF-8) fails.
std::vector<json> ParseLines(const std::string& out) {
  std::vector<json> objects;
  std::istringstream lines(out);
  std::string line;
  // Each newline-separated piece is parsed alone, so an object split over two lines, or two
  // objects on one line, fails.
  while (std::getline(lines, line)) {
    try {
      objects.push_back(json::parse(line));
    } catch (const json::exception& e) {
      // Recorded as a non-fatal failure so parsing goes on, and every bad line is reported rather
      // than only the first.
      ADD_FAILURE() << e.what() << " in: " << line;
    }
  }
  // The last object must also end with a newline; empty output passes here and yields no objects.
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return objects;
}

// By default only --json is appended; a caller may pass other options in its place. The password
// plus a newline is the child's whole standard input.
ProcessResult RunCheck(const ScriptedPeer& peer, std::vector<std::string> extra = {"--json"}) {
  std::vector<std::string> argv = {
      TallyfenPath(), "--check", "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--user", "u"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProcess(argv, std::string(kPassword) + "\n");
}

TEST(JsonOutput, EveryLineIsJsonAndEverySubjectValidUtf8) {
  // Dates are shown in the offset the message model applies: pin it.
  EnvScope zone("TZ", "UTC");
  // Each header is what TOP returns for that message, and `subject` is the value the JSON must
  // hold after decoding and conversion to UTF-8. The raw bytes in the headers test control
  // characters, single-byte charsets, invalid UTF-8 and encoded words.
  const struct {
    std::string header;
    std::string subject;  // empty: not listed
  } messages[] = {
      {"From: =?ISO-8859-1?Q?Bj=F8rn?= <bjorn@example.com>\r\nDate: Thu, 17 Dec 2026 10:20:30 +0100\r\n"
       "Message-ID: <first@example.com>\r\nSubject: BUG REPORT: ctl \x1B[2J\x07 tab\t end",
       "BUG REPORT: ctl \x1B[2J\x07 tab\t end"},
      {"Subject: Hello", ""},
      {"Subject: BUG REPORT: Windows-1252 bl\xE5 \x80 \x93quoted\x94 \x81\x9D",
       "BUG REPORT: Windows-1252 bl\xC3\xA5 "
       "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D "
       "\xC2\x81\xC2\x9D"},
      {"Subject: BUG REPORT: raw \xC3\x28 \xFF\xFE \xC0\xAF",
       "BUG REPORT: raw \xC3\x83( \xC3\xBF\xC3\xBE \xC3\x80\xC2\xAF"},
      {"Subject: =?UTF-8?B?QlVHIFJFUE9SVDogYmzDpSDml6U=?=", "BUG REPORT: bl\xC3\xA5 \xE6\x97\xA5"},
      {"Subject: BUG REPORT: =?ISO-2022-JP?B?GyRCJVAlMEpzOXAbKEI=?=", "BUG REPORT: \u30D0\u30B0\u5831\u544A"},
  };
  std::vector<PeerStep> steps = LoginAndStat(6);
  // Message numbers run 1 to 6, in table order, one TOP exchange per row.
  for (int i = 0; i < 6; ++i) steps = Then(steps, Top(i + 1, messages[i].header));
  // The peer expects QUIT spelled exactly as these bytes, then reads whatever else arrives.
  steps = Then(steps, {ExpectBytes("Quit\r\n"), Drain()});
  ScriptedPeer peer(steps);
  const ProcessResult result = RunCheck(peer);
  // Finish comes before Problems so the peer has checked every scripted step.
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(0, result.exitStatus) << result.err;
  EXPECT_EQ("", result.err);

  const std::vector<json> objects = ParseLines(result.out);
  // Seven lines: the count, five reports (the second row has an empty subject and gets none) and
  // the closing done.
  ASSERT_EQ(7u, objects.size()) << result.out;
  const json& count = objects[0];
  EXPECT_EQ("count", count["type"]);
  EXPECT_EQ(6, count["messages"]);
  EXPECT_FALSE(count.contains("new"));
  // The time must use seconds precision and a numeric offset, with no fraction and no "Z".
  EXPECT_TRUE(std::regex_match(count["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << count["time"];
  // Parsing loses key order, so the raw text is checked to begin with "type" followed by "time".
  EXPECT_EQ(0u, result.out.find("{\"type\":\"count\",\"time\":")) << "type comes first";

  // With TZ pinned to UTC, the header's +0100 time is written one hour earlier with +00:00, and
  // the encoded-word display name arrives as UTF-8.
  const json first = {{"type", "bug_report"},
                      {"number", 1},
                      {"subject", messages[0].subject},
                      {"from", "Bj\xC3\xB8rn <bjorn@example.com>"},
                      {"date", "2026-12-17T09:20:30+00:00"},
                      {"message_id", "<first@example.com>"}};
  EXPECT_EQ(first, objects[1]);
  // The rows with a non-empty subject. Message 2 is skipped, so objects[1 + i] pairs with
  // listed[i].
  const std::vector<int> listed = {1, 3, 4, 5, 6};
  for (size_t i = 0; i < listed.size(); ++i) {
    const json& report = objects[1 + i];
    SCOPED_TRACE(report.dump());
    EXPECT_EQ("bug_report", report["type"]);
    EXPECT_EQ(listed[i], report["number"]);
    EXPECT_EQ(messages[listed[i] - 1].subject, report["subject"]);
    EXPECT_FALSE(report.contains("uid")) << "no unique ids were asked for";
    // Only message 1 has From, Date and Message-ID headers; the others must still carry those
    // keys, as empty strings.
    if (listed[i] != 1) {
      EXPECT_EQ("", report["from"]);
      EXPECT_EQ("", report["date"]) << "no Date header";
      EXPECT_EQ("", report["message_id"]);
    }
  }
  EXPECT_EQ(json({{"type", "done"}}), objects.back());
  EXPECT_EQ(std::string::npos, result.out.find(kPassword));
}

// On failure the objects written so far stay, no "done" follows, and the
// failure goes to standard error as without --json.
TEST(JsonOutput, AFailedCheckEndsWithoutDone) {
  // The reply to TOP 2 is cut off mid-header and the connection closes, so the check fails after
  // one report has been written.
  ScriptedPeer peer(
      Then(LoginAndStat(2), {ExpectLine("TOP 1 0"), Send("+OK\r\nSubject: BUG REPORT: one\r\n\r\n.\r\n"),
                             ExpectLine("TOP 2 0"), Send("+OK\r\nSubj"), Close()}));
  const ProcessResult result = RunCheck(peer);
  peer.Finish();
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("tallyfen: Connection Closed Gracefully.\n", result.err);
  const std::vector<json> objects = ParseLines(result.out);
  // The count and the report for message 1; no done object follows.
  ASSERT_EQ(2u, objects.size()) << result.out;
  EXPECT_EQ("count", objects[0]["type"]);
  // substr(12) drops the 12-character "BUG REPORT: " marker, leaving only the text after it.
  EXPECT_EQ("one", objects[1]["subject"].get<std::string>().substr(12));
}

// Every field that comes from the message is cut as the subject is, to its
// first 255 characters (never inside one), whatever the server sends.
TEST(JsonOutput, EveryFieldFromTheMessageIsCutAsTheSubjectIs) {
  auto times = [](const std::string& piece, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
  };
  const std::string marker = "BUG REPORT: ";
  // Worked limits. For subject, 12 marker characters plus 243 pieces make 255. For the long
  // address, 100 + 1 + 154 = 255, so the domain is cut. For the long Message-ID, "<" plus 254 =
  // 255. The 300 single-byte characters each widen to two bytes and are cut at 255 characters, so
  // the address after them never appears. The short values pass through unchanged.
  const struct {
    const char* field;
    std::string header;  // after the subject line
    std::string value;
  } cases[] = {
      {"subject", "", marker + times("\xE6\x97\xA5", 255 - marker.size())},
      {"from", "From: " + times("\xE9", 300) + " <kari@example.com>", times("\xC3\xA9", 255)},
      {"from", "From: " + times("k", 100) + "@" + times("e", 200) + ".example.com",
       times("k", 100) + "@" + times("e", 154)},
      {"message_id", "Message-ID: <" + times("m", 300) + "@example.com>", "<" + times("m", 254)},
      {"message_id", "Message-ID: <short@example.com>", "<short@example.com>"},
      {"from", "From: Kari <kari@example.com>", "Kari <kari@example.com>"},
  };
  std::vector<PeerStep> steps = LoginAndStat(static_cast<int>(std::size(cases)));
  int number = 0;
  for (const auto& c : cases) {
    // Every message gets a 412-character subject (12 + 400), so the subject is cut in each case
    // alongside the field under test.
    const std::string subject = marker + times("\xE6\x97\xA5", 400);
    steps = Then(steps, Top(++number, "Subject: " + subject + (c.header.empty() ? "" : "\r\n" + c.header)));
  }
  ScriptedPeer peer(Then(steps, {ExpectBytes("Quit\r\n"), Drain()}));
  const ProcessResult result = RunCheck(peer);
  peer.Finish();
  EXPECT_EQ("", peer.Problems());
  EXPECT_EQ(0, result.exitStatus) << result.err;
  const std::vector<json> objects = ParseLines(result.out);
  // One count object, one report per case and the done object.
  ASSERT_EQ(std::size(cases) + 2, objects.size()) << result.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].header.substr(0, 40));
    EXPECT_EQ(cases[i].value, objects[1 + i][cases[i].field].get<std::string>());
  }
}

TEST(JsonOutput, IsoDateTimeWritesTheOffsetGiven) {
  // Date and time are encoded separately and added, since a TDateTime's whole part is the day and
  // its fraction is the time.
  TDateTime date = 0, time = 0;
  ASSERT_TRUE(TryEncodeDate(2026, 12, 17, date));
  ASSERT_TRUE(TryEncodeTime(10, 20, 30, 0, time));
  const struct {
    int32_t offset;
    // Offsets are minutes east of UTC. For example, -210 is written as -03:30 and 345 as +05:45.
    // The clock time itself is written as given, not shifted.
    const char* text;
  } cases[] = {{60, "2026-12-17T10:20:30+01:00"},
               {0, "2026-12-17T10:20:30+00:00"},
               {-210, "2026-12-17T10:20:30-03:30"},
               {345, "2026-12-17T10:20:30+05:45"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, IsoDateTime(date + time, c.offset));
}

TEST(JsonOutput, TheOptionBelongsToTheCheck) {
  EXPECT_TRUE(ParseCommandLine({"--check", "--server", "s", "--user", "u", "--json"}).Json);
  EXPECT_FALSE(ParseCommandLine({"--check", "--server", "s", "--user", "u"}).Json);
  // Without --check, --json is refused with caError and this message rather than ignored.
  const TCommandLine window = ParseCommandLine({"--server", "s", "--json"});
  EXPECT_EQ(TCommandLine::caError, window.Action);
  EXPECT_EQ("--json works only with --check", window.Error);
}

}  // namespace
