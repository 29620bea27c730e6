/*
 * Tests SplitServerText, which turns the server text into a host and a port. Each case pairs an
 * input with the host and port expected from it. A trailing port is split off only when it is one
 * to five digits with a value from 1 to 65535; otherwise the whole text stays the host and the
 * port is 110. Brackets are removed only around an address that is followed by nothing or by a
 * valid port.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/status_check.h"

namespace {

// One input with the host and port it must give; a port of 110 marks the cases where nothing was
// split off.
struct SplitCase {
  std::string text;
  std::string host;
  int port;
};

TEST(SplitServerText, SplitsOnlyAColonWithOneToFiveDigitsOfAValidPort) {
  // Digits are counted, not just their value: "00110" is five digits and gives 110, while "000110"
  // is six and stays whole. "a:b:2110" splits at its last colon, but the bare IPv6 forms such as
  // "::1:110" stay whole with port 110.
  const std::vector<SplitCase> cases = {
      {"pop.example.com", "pop.example.com", 110},
      {"pop.example.com:995", "pop.example.com", 995},
      {"pop.example.com:1", "pop.example.com", 1},
      {"pop.example.com:65535", "pop.example.com", 65535},
      {"pop.example.com:00110", "pop.example.com", 110},
      {"pop.example.com:0", "pop.example.com:0", 110},
      {"pop.example.com:65536", "pop.example.com:65536", 110},
      {"pop.example.com:99999", "pop.example.com:99999", 110},
      {"pop.example.com:000110", "pop.example.com:000110", 110},
      {"pop.example.com:", "pop.example.com:", 110},
      {"pop.example.com:+25", "pop.example.com:+25", 110},
      {"pop.example.com: 25", "pop.example.com: 25", 110},
      {"pop.example.com:25 ", "pop.example.com:25 ", 110},
      {"pop.example.com:pop3", "pop.example.com:pop3", 110},
      {" pop.example.com ", " pop.example.com ", 110},
      {"a:b:2110", "a:b", 2110},
      {":2110", "", 2110},
      {"", "", 110},
      {"::1", "::1", 110},
      {"2001:db8::1", "2001:db8::1", 110},
      {"::1:110", "::1:110", 110},
      {"[::1]", "::1", 110},
      {"[2001:db8::1]:110", "2001:db8::1", 110},
      {"[2001:db8::1]:2110", "2001:db8::1", 2110},
      {"[::ffff:127.0.0.1]:995", "::ffff:127.0.0.1", 995},
      {"[::1]:0", "[::1]:0", 110},
      {"[::1]:", "[::1]:", 110},
      {"[::1]x", "[::1]x", 110},
      {"[pop.example.com]:110", "[pop.example.com]", 110},
      {"[::1", "[::1", 110},
  };
  for (const SplitCase& c : cases) {
    // The input is quoted in each failure message so that leading or trailing spaces show.
    const TServerAddress address = SplitServerText(c.text);
    EXPECT_EQ(c.host, address.Host) << '"' << c.text << '"';
    EXPECT_EQ(c.port, address.Port) << '"' << c.text << '"';
  }
}

}  // namespace
