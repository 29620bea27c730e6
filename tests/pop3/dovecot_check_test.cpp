// `tallyfen --check` end to end against a Dovecot of our own over a Maildir we
// wrote: what it prints must be exactly the bug reports we put in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/child_process.h"
#include "tests/harness/dovecot_server.h"
#include "tests/harness/mailbox_builder.h"
#include "tests/support/tallyfen_program.h"

namespace {

const char kUser[] = "bugs";
const char kPassword[] = "correct horse #7";

ProcessResult Check(const DovecotServer& server, const std::string& user, const std::string& stdinText) {
  return RunProcess({TallyfenPath(), "--check", "--server",
                     server.Host() + ":" + std::to_string(server.Port()), "--user", user},
                    stdinText);
}

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(start, out.size()) << "the output does not end with a line feed";
  return lines;
}

// The count line: the local date and time, a blank, the count, and the
// Norwegian text with its "å" as UTF-8.
void ExpectCountLine(const std::string& line, size_t count) {
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex("(\\S.*\\S) (-?[0-9]+) meldinger p\xC3\xA5 server")))
      << line;
  EXPECT_EQ(match[2].str(), std::to_string(count));
  EXPECT_THAT(match[1].str(), testing::ContainsRegex("[0-9]")) << "no date in the count line";
}

// A check of the mailbox succeeds and prints its count line, then exactly the
// listing the mailbox calls for.
void ExpectListing(const DovecotServer& server, const MailboxBuilder& mailbox) {
  ProcessResult result = Check(server, kUser, std::string(kPassword) + "\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = OutputLines(result.out);
  ASSERT_FALSE(lines.empty());
  ExpectCountLine(lines[0], mailbox.Count());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), mailbox.ExpectedListing());
}

TEST(DovecotCheckTest, ListsExactlyTheBugReportsOfTheMailbox) {
  MailboxBuilder mailbox(11);
  mailbox.AddGenerated(120);
  mailbox.AddCatalogue();
  mailbox.AddGenerated(180, 0.1);
  DovecotServer server(kUser, kPassword);
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();

  ASSERT_GT(mailbox.ExpectedListing().size(), 20u);
  ExpectListing(server, mailbox);
}

// Subjects in every script and charset, raw 8-bit ones among them, as a real
// server hands them out: printed as their senders wrote them.
TEST(DovecotCheckTest, ListsSubjectsInEveryScriptAndCharsetInUtf8) {
  MailboxBuilder mailbox(13);
  for (SubjectLine& subject : subjects::UnicodeCatalogue()) mailbox.Add(std::move(subject));
  DovecotServer server(kUser, kPassword);
  mailbox.WriteMaildir(server.MaildirPath());
  server.Start();

  ASSERT_EQ(mailbox.ExpectedListing().size(), mailbox.Count() - 2);
  ExpectListing(server, mailbox);
}

TEST(DovecotCheckTest, RejectedLoginFailsWithTheServersText) {
  DovecotServer server(kUser, kPassword);
  server.Start();
  struct Case {
    const char* what;
    std::string user;
    std::string password;
  } cases[] = {{"wrong password", kUser, "not the password"}, {"unknown user", "nobody-here", kPassword}};
  for (const Case& c : cases) {
    ProcessResult result = Check(server, c.user, c.password + "\n");
    EXPECT_EQ(result.exitStatus, 1) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_THAT(result.err, testing::StartsWith("tallyfen: -ERR")) << c.what;
    EXPECT_THAT(result.err, testing::HasSubstr("Authentication failed")) << c.what;
    EXPECT_EQ(result.err.back(), '\n') << c.what;
    EXPECT_EQ(result.err.find(c.password), std::string::npos) << c.what << ": the password was shown";
  }
}

TEST(DovecotCheckTest, EmptyMailboxGivesOnlyTheCountLineWhateverEndsThePassword) {
  DovecotServer server(kUser, kPassword);
  server.Start();
  for (const char* ending : {"\n", "\r\n", ""}) {
    ProcessResult result = Check(server, kUser, kPassword + std::string(ending));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> lines = OutputLines(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    ExpectCountLine(lines[0], 0);
  }
}

}  // namespace
