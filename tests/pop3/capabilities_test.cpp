/*
 * Tests TPOP3Capabilities::ParseText on capability reply text. The first word of each line names a
 * capability and is matched whole, without regard to case, and SASL mechanisms come back
 * upper-cased. The reply ends at a line holding only a dot, blank lines are dropped and a doubled
 * leading dot counts as one.
 */
#include "pop3/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Pop3Capabilities, ReadsNamesAndArgumentsWithoutRegardToCase) {
  // Seven lines come before the dot: TOP, user, SASL, Pipelining, UIDL, EXPIRE and IMPLEMENTATION.
  // Runs of blanks and the tab only separate words.
  const TPOP3Capabilities capabilities = TPOP3Capabilities::ParseText(
      "TOP\r\nuser\r\n  SASL   plain XOAUTH2\tOAUTHBEARER \r\nPipelining\r\nUIDL\r\n"
      "EXPIRE NEVER\r\nIMPLEMENTATION Some Server\r\n.\r\nSTLS\r\n");
  EXPECT_TRUE(capabilities.HasTop());
  EXPECT_TRUE(capabilities.HasUser());
  EXPECT_TRUE(capabilities.HasPipelining());
  EXPECT_TRUE(capabilities.HasUidl());
  // Lines after the "." are not part of the reply.
  EXPECT_FALSE(capabilities.HasSTLS());
  EXPECT_EQ(capabilities.SaslMechanisms(), (std::vector<std::string>{"PLAIN", "XOAUTH2", "OAUTHBEARER"}));
  EXPECT_TRUE(capabilities.HasSaslMechanism("xoauth2"));
  EXPECT_FALSE(capabilities.HasSaslMechanism("LOGIN"));
  // Arguments other than SASL mechanisms keep their case, and an absent capability gives an empty
  // list.
  EXPECT_EQ(capabilities.Arguments("implementation"), (std::vector<std::string>{"Some", "Server"}));
  EXPECT_EQ(capabilities.Arguments("RESP-CODES"), std::vector<std::string>{});
  EXPECT_EQ(capabilities.Entries().size(), 7u);
}

// Only the first word names a capability, and only whole names match.
TEST(Pop3Capabilities, MatchesWholeNamesOnly) {
  const struct {
    const char* text;
    bool stls;
    bool sasl;
  } cases[] = {
      {"STLS\n", true, false},
      {"stls\r\n", true, false},
      {"STLSX\r\n", false, false},
      {"X-STLS\r\n", false, false},
      {"IMPLEMENTATION STLS\r\n", false, false},
      {"SASL\r\n", false, false},
      {"SASLPLAIN\r\n", false, false},
      {"SASL PLAIN\r\n", false, true},
      {"\r\n   \r\n..\r\n.STLS\r\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TPOP3Capabilities capabilities = TPOP3Capabilities::ParseText(c.text);
    EXPECT_EQ(capabilities.HasSTLS(), c.stls);
    EXPECT_EQ(capabilities.HasSaslMechanism("PLAIN"), c.sasl);
  }
}

TEST(Pop3Capabilities, BlankLinesAreLeftOutAndAStuffedDotIsOne) {
  // The last line has no line ending and is still read.
  const TPOP3Capabilities capabilities = TPOP3Capabilities::ParseText("\r\n \t\r\n..X-DOT\r\nTOP");
  ASSERT_EQ(capabilities.Entries().size(), 2u);
  EXPECT_EQ(capabilities.Entries()[0].Name, ".X-DOT");
  EXPECT_TRUE(capabilities.Has(".x-dot"));
  EXPECT_TRUE(capabilities.HasTop());
  TPOP3Capabilities copy = capabilities;
  copy.Clear();
  EXPECT_TRUE(copy.Empty());
  EXPECT_FALSE(copy.HasTop());
}

}  // namespace
