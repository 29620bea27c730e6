/*
 * Exercises the SASL helpers the POP3 sign-in uses: Base64 encoding and strict decoding, the octet
 * limit for an initial response on the AUTH line, the PLAIN, XOAUTH2 and OAUTHBEARER responses,
 * the status in a refused token's challenge, loopback detection, and the mapping from option names
 * to auth types and mechanism names. Most tests walk a table of inputs and expected results and
 * stream the input into the failure message, so a failing row names itself.
 */
#include "pop3/sasl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Each row must round-trip both ways. The six text rows cover every padding length: one leftover
// byte gives two '=', two give one, and three give none. The last row holds a NUL and 0xFF, so the
// bytes must be handled as binary rather than as a C string.
TEST(Sasl, Base64EncodesAndDecodesTheStandardVectorsAndBinaryBytes) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\x01\xFF\xFE", 4), "AAH//g=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
  // Long input comes out as one line.
  const std::string token(6000, 'x');
  const std::string encoded = Base64Encode(token);
  // 6000 bytes are 2000 groups of three, and each group becomes four characters, giving exactly
  // 8000 with no line break inserted.
  EXPECT_EQ(encoded.size(), 8000u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(Base64Decode(encoded), token);
  // Whitespace and CR LF around the text are tolerated when decoding, while whitespace inside it
  // is refused in the next test.
  EXPECT_EQ(Base64Decode("  Zm9v \r\n"), "foo");
}

// RFC 5034: "AUTH", the mechanism, the initial response and CR LF in at most
// 255 octets; one more goes after the server's "+" instead.
TEST(Sasl, AnInitialResponseGoesWithAuthOnlyWithin255Octets) {
  const std::string mechanism = "OAUTHBEARER";
  // "AUTH OAUTHBEARER \r\n" is 19 octets, so room is 236; a 236-octet response fits and 237 does
  // not.
  const size_t room = 255 - std::string("AUTH OAUTHBEARER \r\n").size();
  EXPECT_TRUE(InitialResponseFits(mechanism, std::string(room, 'x')));
  EXPECT_FALSE(InitialResponseFits(mechanism, std::string(room + 1, 'x')));
  // For PLAIN the fixed part "AUTH PLAIN \r\n" is 13 octets, so 242 octets fit and 243 do not.
  EXPECT_TRUE(InitialResponseFits("PLAIN", std::string(255 - 13, 'x')));
  EXPECT_FALSE(InitialResponseFits("PLAIN", std::string(255 - 12, 'x')));
  // A response far over the limit is refused too, not only one just past it.
  EXPECT_FALSE(InitialResponseFits("PLAIN", std::string(1600, 'x')));
}

TEST(Sasl, Base64DecodeRefusesWhatIsNotBase64) {
  // Each string is refused as a whole. They cover a group short of four characters with and
  // without padding, characters outside the alphabet, a space or line break inside the text, and
  // text after the padding.
  for (const std::string text : {"Zg=", "Zm9", "@@@@", "Zm 9v", "Zm9v\nYmFy", "Z===extra"}) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
}

TEST(Sasl, BuildsEachMechanismsResponseByteForByte) {
  // The published examples of the XOAUTH2 format and of RFC 7628.
  EXPECT_EQ(XOAuth2Response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1s"
            "emRHRXV"
            "ZMjl0Q2cBAQ==");
  EXPECT_EQ(OAuthBearerResponse("user@example.com", "server.example.com", 143,
                                "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
            "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHZGOWRm"
            "dDRxbVRjM"
            "k52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
  // "," and "=" would end the name early: they are escaped.
  EXPECT_EQ(OAuthBearerResponse("a=b,c", "127.0.0.1", 2110, "T"),
            "bixhPWE9M0RiPTJDYywBaG9zdD0xMjcuMC4wLjEBcG9ydD0yMTEwAWF1dGg9QmVhcmVyIFQBAQ==");
  // PLAIN: empty authorization identity; the password byte for byte.
  EXPECT_EQ(PlainResponse("bugs@example.com", "pass w\xC3\xB8rd"),
            "AGJ1Z3NAZXhhbXBsZS5jb20AcGFzcyB3w7hyZA==");
  // OAUTHBEARER answers a refused token's challenge with a non-empty encoded response, while
  // XOAUTH2 answers with an empty one.
  EXPECT_EQ(TokenFailureAnswer(atOAuthBearer), "AQ==");
  EXPECT_EQ(TokenFailureAnswer(atXOAuth2), "");
}

// The status is read as text whether the JSON holds it as a string or a number. Bad Base64, text
// that is not JSON, a JSON value that is not an object, and an object without "status" all give an
// empty string rather than a failure.
TEST(Sasl, ReadsTheStatusOfARefusedTokensChallenge) {
  const struct {
    std::string challenge;
    std::string status;
  } cases[] = {
      {"eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=", "401"},
      {"eyJzdGF0dXMiOjQwMH0=", "400"},       // {"status":400}
      {"eyJzY2hlbWVzIjoiYmVhcmVyIn0=", ""},  // no status
      {"bm90IGpzb24=", ""},                  // not JSON
      {"WyJzdGF0dXMiXQ==", ""},              // not an object
      {"not base64!", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChallengeStatus(c.challenge), c.status) << c.challenge;
}

TEST(Sasl, KnowsLoopbackAddresses) {
  const struct {
    std::string address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"localhost", false},
      {"", false},
      {"126.255.255.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

// Names match regardless of case, as "XOAuth2" shows. "auto" and "user" both send USER. Unknown
// and empty names give nullopt, which skips the mechanism check.
TEST(Sasl, NamesTheMechanisms) {
  const struct {
    std::string name;
    std::optional<TIdPOP3AuthType> type;
    std::string mechanism;
  } cases[] = {
      {"auto", atAuto, "USER"},
      {"user", atUserPass, "USER"},
      {"plain", atPlain, "PLAIN"},
      {"XOAuth2", atXOAuth2, "XOAUTH2"},
      {"oauthbearer", atOAuthBearer, "OAUTHBEARER"},
      {"login", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AuthTypeFromName(c.name), c.type) << c.name;
    if (c.type) {
      EXPECT_EQ(MechanismName(*c.type), c.mechanism);
    }
  }
}

}  // namespace
