/*
 * Tests the POP3 client's session lifecycle against a scripted peer: opening, logging in, refusing
 * bad settings, handling rejected replies, closing, and losing the connection. Each test builds a
 * Pop3Script of expected commands and replies and starts a ScriptedPeer from its steps. It points
 * a fresh TIdPOP3 at that peer, then checks the socket state, any exception raised, the peer's
 * reported problems, and the exact bytes the peer received against the script's transcript.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/exceptions.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

// A new client has no credentials, port 110 and no open socket before Open is called.
TEST(Pop3Session, StartsClosedOnPort110) {
  TIdPOP3 pop;
  EXPECT_EQ(pop.Port, 110);
  EXPECT_EQ(pop.UserId, "");
  EXPECT_EQ(pop.Password, "");
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
}

TEST(Pop3Session, LogsInWithTheGivenUserAndPasswordAndQuits) {
  const struct {
    std::string user;
    std::string password;
  } cases[] = {{kUser, kPassword}, {"", kPassword}, {"ann smith", ""}};
  // Each case gets its own script, peer and client, so nothing carries over from the case before.
  for (const auto& c : cases) {
    Pop3Script script;
    script.Greeting().Login(c.user, c.password).Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.UserId = c.user;
    pop.Password = c.password;
    pop.Open();
    EXPECT_TRUE(pop.SocketHandle()->SocketOpen());
    pop.Close();
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    EXPECT_EQ(peer.Problems(), "");
    // The streamed user name identifies the failing case, which matters for the empty user.
    EXPECT_EQ(peer.Received(), script.Transcript()) << "user \"" << c.user << "\"";
  }
}

TEST(Pop3Session, AcceptsOkRepliesInAnyCaseAfterBlanksAndEmptyLines) {
  // Lowercase and mixed-case "+ok", leading blanks, and empty lines ended by CRLF or by bare LF
  // must all count as success.
  const std::string replies[] = {"+ok hi", "+Ok", "   +OK indented", "\r\n\r\n \t \r\n+OK after empty lines",
                                 "\n\n+OK bare line feeds"};
  for (const std::string& reply : replies) {
    Pop3Script script;
    // The same reply answers the greeting, USER and PASS, so each of the three reply readers is
    // tested with it.
    script.Greeting(reply).Command("USER " + kUser, reply).Command("PASS " + kPassword, reply).Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    EXPECT_NO_THROW(pop.Open()) << reply;
    pop.Close();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

// A line break would smuggle a command of its own onto the wire: such a user
// name or password is refused before any connection is made (nothing listens
// on the port, so connecting would fail differently).
TEST(Pop3Session, RefusesLineBreaksInTheUserNameOrPasswordBeforeConnecting) {
  // CR alone, LF alone and CRLF are each covered, and the message names which field held the
  // break.
  const struct {
    std::string user;
    std::string password;
    std::string message;
  } cases[] = {
      {"ann\r\nDELE 1", kPassword, "The user name must not contain a line break."},
      {"ann\n", kPassword, "The user name must not contain a line break."},
      {kUser, "pw\rtest", "The password must not contain a line break."},
      {kUser, "pw\r\nDELE 1", "The password must not contain a line break."},
  };
  for (const auto& c : cases) {
    TIdPOP3 pop;
    // Nothing listens on the unused port, so a check made after connecting would end in a socket
    // error with a different message.
    pop.Host = ScriptedPeer::Host();
    pop.Port = ScriptedPeer::UnusedPort();
    pop.UserId = c.user;
    pop.Password = c.password;
    try {
      pop.Open();
      // Reached only if Open returned without raising.
      ADD_FAILURE() << "no failure for case with message " << c.message;
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  }
}

// Each rejection closes the session after saying "Quit", and the caller gets
// the rejecting line with its code.
TEST(Pop3Session, ARejectedGreetingOrLoginQuitsAndReportsTheReply) {
  // The expected code is 200 for the numeric "200 not pop" line and 0 for the others.
  const struct {
    const char* step;
    std::string transcript;
    std::string line;
    int code;
  } cases[] = {
      {"greeting", "Quit\r\n", "-ERR too busy", 0},
      {"greeting", "Quit\r\n", "200 not pop", 200},
      {"user", "CAPA\r\nUSER ann\r\nQuit\r\n", "-ERR unknown user", 0},
      {"pass", "CAPA\r\nUSER ann\r\nPASS pw-test\r\nQuit\r\n", "-ERR [AUTH] Authentication failed.", 0},
      {"pass", "CAPA\r\nUSER ann\r\nPASS pw-test\r\nQuit\r\n", "* whatever", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Pop3Script script;
    const std::string step = c.step;
    // The script is built only up to the step that fails; a rejected greeting means the client
    // sends nothing but "Quit".
    if (step == "greeting") {
      script.GreetingOnly(c.line);
    } else {
      script.Greeting("+OK");
    }
    // Only the "user" case puts the rejecting line on USER; the "pass" cases accept USER and
    // reject PASS.
    if (step != "greeting") script.Command("USER " + kUser, step == "user" ? c.line : "+OK");
    // "* whatever" checks that any reply not starting with "+OK" counts as a rejection.
    if (step == "pass") script.Command("PASS " + kPassword, c.line);
    script.Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    try {
      pop.Open();
      ADD_FAILURE() << "Open succeeded";
    } catch (const EIdProtocolReplyError& e) {
      EXPECT_EQ(e.Message(), c.line);
      EXPECT_EQ(e.ReplyErrorCode(), c.code);
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), c.transcript);
  }
}

// The goodbye after a failed login can fail too; the login failure is still
// the one reported, and the socket is closed either way.
TEST(Pop3Session, AFailingCloseAfterAFailedLoginKeepsTheLoginFailure) {
  const struct {
    const char* what;
    // Installs a handler that throws while the session is closing after the rejected PASS.
    void (*arm)(TIdPOP3& pop);
  } cases[] = {{"the disconnect notice fails before the socket is released",
                [](TIdPOP3& pop) {
                  pop.OnStatus = [](TComponent*, TIdStatus status, const std::string&) {
                    if (status == stDisconnecting) throw EIdException("status handler failed");
                  };
                }},
               {"OnDisconnected fails", [](TIdPOP3& pop) {
                  pop.OnDisconnected = [](TComponent*) { throw EIdException("disconnect handler failed"); };
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pop3Script script;
    script.Greeting().Command("USER " + kUser, "+OK").Command("PASS " + kPassword, "-ERR wrong").Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    c.arm(pop);
    try {
      pop.Open();
      ADD_FAILURE() << "Open succeeded";
    } catch (const EIdProtocolReplyError& e) {
      EXPECT_EQ(e.Message(), "-ERR wrong");
    }
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    // The throwing handlers are removed so that a later disconnect does not run them again.
    pop.OnStatus = nullptr;
    pop.OnDisconnected = nullptr;
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

TEST(Pop3Session, CloseSendsQuitAndDoesNotWaitForTheReply) {
  // LoggedIn() supplies the script through the login, which is CAPA, USER and PASS as the
  // transcript below shows.
  Pop3Script script = LoggedIn();
  // The peer never answers "Quit": a client that waited for the reply would
  // hang here until the peer's deadline.
  script.Quit();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  pop.Close();
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), "CAPA\r\nUSER ann\r\nPASS pw-test\r\nQuit\r\n");
}

// Being open is checked before anything else, the settings' own checks included.
TEST(Pop3Session, OpeningAnOpenSessionFailsAndLeavesItWorking) {
  // The second and third cases would fail the line-break check if it ran first, so getting
  // EIdAlreadyConnected proves the open check comes first.
  const struct {
    const char* what;
    std::string user;
    std::string password;
  } cases[] = {
      {"same settings", kUser, kPassword},
      {"user name with a line break", "ann\r\nDELE 1", kPassword},
      {"password with a line break", kUser, "pw\ntest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pop3Script script = LoggedIn();
    script.Command("STAT", "+OK 4 900").Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.Open();
    pop.UserId = c.user;
    pop.Password = c.password;
    try {
      pop.Open();
      ADD_FAILURE() << "second Open succeeded";
    } catch (const EIdAlreadyConnected& e) {
      EXPECT_EQ(e.Message(), "Already connected.");
    } catch (const EIdException& e) {
      ADD_FAILURE() << "failed with " << e.Message();
    }
    // The first session still works after the refused second Open: STAT is answered on it.
    EXPECT_EQ(pop.CountMessages(), 4);
    pop.Close();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
  }
}

TEST(Pop3Session, ARefusedConnectionLeavesTheSessionClosedAndReusable) {
  TIdPOP3 pop;
  pop.Host = ScriptedPeer::Host();
  pop.Port = ScriptedPeer::UnusedPort();
  try {
    pop.Open();
    ADD_FAILURE() << "Open succeeded";
  } catch (const EIdSocketError& e) {
    // The socket error code expected when the connection is refused.
    EXPECT_EQ(e.SocketErrorCode(), 10061);
  }
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());

  // The same client object then connects and logs in normally.
  Pop3Script script = LoggedIn();
  script.Quit();
  ScriptedPeer peer(script.Steps());
  PointAt(pop, peer);
  pop.Open();
  pop.Close();
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

TEST(Pop3Session, AConnectionDroppedInTheMiddleFailsTheFetchesAndThenTheClose) {
  Pop3Script script = LoggedIn();
  // The peer answers STAT and the first TOP in full, sends only part of the second header, and
  // then closes the connection.
  script.Command("STAT", "+OK 3 300")
      .Top(1, {"Subject: first"})
      .CommandRaw("TOP 2 0", "+OK\r\nSubject: half")
      .Close();
  ScriptedPeer peer(script.Steps());
  TIdPOP3 pop;
  PointAt(pop, peer);
  pop.Open();
  EXPECT_EQ(pop.CountMessages(), 3);
  TIdMessage message;
  EXPECT_TRUE(pop.FetchHeader(1, message));
  // A header cut off by the close gives false, and by then the client has noticed the close and
  // released its socket.
  EXPECT_FALSE(pop.FetchHeader(2, message));
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  // Fetching on the closed session still returns false rather than raising, while CountMessages
  // raises the graceful-close error.
  EXPECT_FALSE(pop.FetchHeader(3, message));
  EXPECT_THROW(pop.CountMessages(), EIdConnClosedGracefully);
  try {
    // Close cannot send "Quit" on the lost connection, so it raises the same graceful-close error.
    pop.Close();
    ADD_FAILURE() << "Close succeeded";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
  EXPECT_EQ(peer.Problems(), "");
  EXPECT_EQ(peer.Received(), script.Transcript());
}

}  // namespace
