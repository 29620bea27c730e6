#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/exceptions.h"
#include "platform/rtl/exception.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

Pop3Script TypicalSession() {
  Pop3Script script = LoggedIn();
  script.Command("STAT", "+OK 3 4200")
      .Top(1, {"Subject: BUG REPORT: one", "From: a@example.org"})
      .CommandRaw("TOP 2 0", "+OK\r\nSubject: two\r\n\r\nbody\r\n.\r\n")
      .Top(3, {"Subject: three", " folded"})
      .Quit();
  return script;
}

// What a caller sees of one session: how far it got.
std::string RunSession(TIdPOP3& pop) {
  std::string outcome;
  try {
    pop.Open();
    const int count = pop.CountMessages();
    outcome = "count " + std::to_string(count);
    TIdMessage message;
    for (int number = 1; number <= count; ++number) {
      message.ClearMessage();
      outcome += pop.FetchHeader(number, message) ? " +" + message.Subject : " -";
    }
    pop.Close();
  } catch (const Exception& e) {
    outcome += " failed: " + e.Message();
    // The caller closes a session that is still open; its failure adds nothing.
    try {
      if (pop.SocketHandle()->SocketOpen()) pop.Close();
    } catch (const Exception&) {
    }
  }
  return outcome;
}

// The peer closes the connection after each byte of its side in turn: every
// run ends with a reported failure, leaves no socket open, and the same client
// then runs a whole session.
TEST(Pop3Fault, APeerClosingAfterAnyByteEndsTheSessionCleanly) {
  const Pop3Script script = TypicalSession();
  const std::string complete = "count 3 +BUG REPORT: one - +three folded";
  TIdPOP3 pop;
  for (size_t cut = 0; cut < script.ServerBytes(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    ScriptedPeer peer(script.StepsCutAfter(cut));
    PointAt(pop, peer);
    const std::string outcome = RunSession(pop);
    EXPECT_FALSE(pop.SocketHandle()->SocketOpen());
    // A cut anywhere before the end of the last reply fails that fetch, and
    // the goodbye on the closed connection fails after it.
    const size_t failed = outcome.find("failed: ");
    ASSERT_NE(failed, std::string::npos) << outcome;
    EXPECT_GT(outcome.size(), failed + 8) << "a failure without a message";
  }
  ScriptedPeer healthy(script.Steps());
  PointAt(pop, healthy);
  EXPECT_EQ(RunSession(pop), complete);
  EXPECT_EQ(healthy.Problems(), "");
  EXPECT_EQ(healthy.Received(), script.Transcript());
}

}  // namespace
