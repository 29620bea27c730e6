#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "pop3/sasl.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

// base64 of {"status":"401","schemes":"bearer","scope":"mail"}, as a server
// sends it for a refused token.
const std::string kRefusal = "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=";
const std::string kFailed = "-ERR [AUTH] Authentication failed.";

struct AuthCase {
  std::string name;
  TIdPOP3AuthType authType;
  // The login part of the server's script; `port` is the peer's own.
  std::function<void(Pop3Script& script, int port)> login;
  // The failure's message; empty for a login that succeeds.
  std::string error;
  std::string secret = kPassword;
};

// Runs Open against a peer that greets, plays the case's login, and then
// takes the goodbye; checks the outcome and every byte the client sent. A
// server taken for one elsewhere gets a login without TLS only with --tls
// off, whose dialogue is the one of earlier versions.
void RunCase(const AuthCase& c, bool treatAsLoopback = true) {
  SCOPED_TRACE(c.name);
  std::string transcript;
  ScriptedPeer peer([&](int port) {
    Pop3Script script;
    if (treatAsLoopback) {
      script.Greeting();
    } else {
      script.GreetingOnly();
    }
    c.login(script, port);
    script.Quit();
    transcript = script.Transcript();
    return script.Steps();
  });
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Password = c.secret;
  pop.AuthType = c.authType;
  if (!treatAsLoopback) {
    pop.IsLoopback = [](const std::string&) { return false; };
    pop.UseTLS = tuOff;
  }
  std::string error;
  try {
    pop.Open();
    pop.Close();
  } catch (const Exception& e) {
    error = e.Message();
  }
  EXPECT_EQ(error, c.error);
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), transcript);
}

void UserPass(Pop3Script& script, int) {
  script.Login(kUser, kPassword);
}

TEST(Pop3Auth, LogsInWithEachMechanismByteForByte) {
  const AuthCase cases[] = {
      {"user", atUserPass, UserPass, ""},
      // Without TLS the default stays USER and PASS, with no CAPA asked.
      {"auto", atAuto, UserPass, ""},
      {"plain, with the initial response", atPlain,
       [](Pop3Script& s, int) {
         s.Command("AUTH PLAIN " + PlainResponse(kUser, kPassword), "+OK Logged in.");
       },
       ""},
      {"xoauth2, the response after the server's +", atXOAuth2,
       [](Pop3Script& s, int) {
         s.Command("AUTH XOAUTH2", "+ ").Command(XOAuth2Response(kUser, kPassword), "+OK Logged in.");
       },
       ""},
      {"oauthbearer, with the initial response", atOAuthBearer,
       [](Pop3Script& s, int port) {
         s.Command("AUTH OAUTHBEARER " + OAuthBearerResponse(kUser, "127.0.0.1", port, kPassword),
                   "+OK Logged in.");
       },
       ""},
      // Tokens are long: a command of nearly 8 KiB goes out whole.
      {"xoauth2 with a long token", atXOAuth2,
       [](Pop3Script& s, int) {
         s.Command("AUTH XOAUTH2", "+").Command(XOAuth2Response(kUser, std::string(6000, 'T')), "+OK");
       },
       "", std::string(6000, 'T')},
  };
  for (const AuthCase& c : cases) RunCase(c);
}

TEST(Pop3Auth, ReportsARefusedTokenWithTheServersTextAndStatus) {
  const AuthCase cases[] = {
      {"xoauth2 answers the challenge with an empty line", atXOAuth2,
       [](Pop3Script& s, int) {
         s.Command("AUTH XOAUTH2", "+ ")
             .Command(XOAuth2Response(kUser, kPassword), kRefusal)
             .Command("", kFailed);
       },
       kFailed + " (status 401)"},
      {"oauthbearer answers the challenge with AQ==", atOAuthBearer,
       [](Pop3Script& s, int port) {
         s.Command("AUTH OAUTHBEARER " + OAuthBearerResponse(kUser, "127.0.0.1", port, kPassword), kRefusal)
             .Command("AQ==", kFailed);
       },
       kFailed + " (status 401)"},
      {"a challenge without a status", atOAuthBearer,
       [](Pop3Script& s, int port) {
         s.Command("AUTH OAUTHBEARER " + OAuthBearerResponse(kUser, "127.0.0.1", port, kPassword),
                   "+ bm90IGpzb24=")
             .Command("AQ==", "-ERR token rejected");
       },
       "-ERR token rejected"},
      {"a server without the mechanism", atXOAuth2,
       [](Pop3Script& s, int) { s.Command("AUTH XOAUTH2", "-ERR Unsupported authentication mechanism."); },
       "-ERR Unsupported authentication mechanism."},
      {"a wrong password with plain", atPlain,
       [](Pop3Script& s, int) { s.Command("AUTH PLAIN " + PlainResponse(kUser, kPassword), kFailed); },
       kFailed},
      // PLAIN sent everything at once: a challenge is cancelled with "*".
      {"plain met with a challenge", atPlain,
       [](Pop3Script& s, int) {
         s.Command("AUTH PLAIN " + PlainResponse(kUser, kPassword), "+ ")
             .Command("*", "-ERR Authentication aborted");
       },
       "-ERR Authentication aborted"},
  };
  for (const AuthCase& c : cases) RunCase(c);
}

// The peer is on loopback; the seam makes it stand for a server elsewhere.
// Even with --tls off, SASL credentials do not go there in plain text.
TEST(Pop3Auth, RefusesToSendSaslCredentialsInPlainTextToAnotherHost) {
  const auto nothing = [](Pop3Script&, int) {};
  const AuthCase refused[] = {
      {"plain", atPlain, nothing, "Refusing to send PLAIN credentials over an unencrypted connection."},
      {"xoauth2", atXOAuth2, nothing, "Refusing to send XOAUTH2 credentials over an unencrypted connection."},
      {"oauthbearer", atOAuthBearer, nothing,
       "Refusing to send OAUTHBEARER credentials over an unencrypted connection."},
  };
  for (const AuthCase& c : refused) RunCase(c, false);
  // USER and PASS in plain text stay allowed, as they always were.
  RunCase({"user", atUserPass, UserPass, ""}, false);
  RunCase({"auto", atAuto, UserPass, ""}, false);
}

// RFC 5034: an initial response that would make the AUTH line longer than
// 255 octets (CR LF included) waits for the server's "+". A PLAIN response
// of 240 base64 characters makes a line of 253 octets, one of 244 a line of
// 257; a token of real length always waits.
TEST(Pop3Auth, AnInitialResponseTooLongForTheAuthLineGoesAfterThePlus) {
  const std::string fits(175, 'p'), tooLong(176, 'p'), token(1600, 'T');
  ASSERT_EQ(("AUTH PLAIN " + PlainResponse(kUser, fits) + "\r\n").size(), 253u);
  ASSERT_EQ(("AUTH PLAIN " + PlainResponse(kUser, tooLong) + "\r\n").size(), 257u);
  const AuthCase cases[] = {
      {"plain, 253 octets: one line", atPlain,
       [&](Pop3Script& s, int) { s.Command("AUTH PLAIN " + PlainResponse(kUser, fits), "+OK Logged in."); },
       "", fits},
      {"plain, 257 octets: after the +", atPlain,
       [&](Pop3Script& s, int) {
         s.Command("AUTH PLAIN", "+ ").Command(PlainResponse(kUser, tooLong), "+OK Logged in.");
       },
       "", tooLong},
      {"plain after the +, refused", atPlain,
       [&](Pop3Script& s, int) {
         s.Command("AUTH PLAIN", "+ ").Command(PlainResponse(kUser, tooLong), kFailed);
       },
       kFailed, tooLong},
      {"oauthbearer with a real token: after the +", atOAuthBearer,
       [&](Pop3Script& s, int port) {
         s.Command("AUTH OAUTHBEARER", "+ ")
             .Command(OAuthBearerResponse(kUser, "127.0.0.1", port, token), "+OK Logged in.");
       },
       "", token},
      {"oauthbearer after the +, refused with a status", atOAuthBearer,
       [&](Pop3Script& s, int port) {
         s.Command("AUTH OAUTHBEARER", "+ ")
             .Command(OAuthBearerResponse(kUser, "127.0.0.1", port, token), kRefusal)
             .Command("AQ==", kFailed);
       },
       kFailed + " (status 401)", token},
  };
  for (const AuthCase& c : cases) RunCase(c);
}

TEST(Pop3Auth, RefusesCredentialsTooLongForACommandBeforeSendingThem) {
  const auto nothing = [](Pop3Script&, int) {};
  RunCase({"xoauth2", atXOAuth2, nothing, "The XOAUTH2 credentials are too long to send (over 8 KiB).",
           std::string(6200, 'T')});
  RunCase({"plain", atPlain, nothing, "The PLAIN credentials are too long to send (over 8 KiB).",
           std::string(6200, 'P')});
}

}  // namespace
