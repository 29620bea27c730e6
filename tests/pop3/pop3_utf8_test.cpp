// A server that lists UTF8 (RFC 6856) hides a header holding 8-bit bytes
// behind a placeholder until the client sends "UTF8"; the client sends it
// after the login whenever CAPA lists it, and nothing new otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/message.h"
#include "pop3/header_scan.h"
#include "pop3/pop3.h"
#include "tests/pop3/pop3_fixture.h"

namespace {

const std::vector<std::string> kRealHeader = {"From: ann@example.org",
                                              "Subject: BUG REPORT: Gr\xC3\xBC\xC3\x9F"
                                              "e aus K\xC3\xB6ln"};
const std::string kRealSubject = "BUG REPORT: Grüße aus Köln";
// What such a server gives in place of that header until UTF8 came.
const std::vector<std::string> kPlaceholder = {"From: Mail Delivery Subsystem <postmaster@example.org>",
                                               "Subject: Cannot display Unicode content",
                                               "Content-Type: multipart/mixed; boundary=x"};
const std::string kPlaceholderSubject = "Cannot display Unicode content";

const std::vector<std::string> kOtherHeader = {"From: bob@example.org", "Subject: BUG REPORT: plain"};

struct Utf8Case {
  const char* situation;
  TTLSUse useTls;
  std::string capaBeforeLogin;  // the reply to CAPA; unused with tuOff
  std::string utf8Reply;        // the reply to UTF8; empty: UTF8 must not come
  std::string capaAfterLogin;   // the reply to the CAPA of NegotiatePipelining; empty: none asked
  bool pipelined;
  bool placeholder;  // whether message 1 comes as the placeholder
  std::vector<std::string> subjects;
};

// Logs in, counts, scans both messages as the check does (pipelined when the
// server allows), and logs out; the exact bytes the client sent are checked.
TEST(Pop3Utf8, SentAfterTheLoginOnlyWhenCapaListsIt) {
  const std::string capaUtf8 = "+OK\r\nTOP\r\nUSER\r\nUTF8\r\n.\r\n";
  const std::string capaUtf8Pipelining = "+OK\r\nTOP\r\nUSER\r\nUTF8\r\nPIPELINING\r\n.\r\n";
  const std::string capaPlain = "+OK\r\nTOP\r\nUSER\r\n.\r\n";
  const Utf8Case cases[] = {
      {"CAPA lists UTF8: the real header comes",
       tuAuto,
       capaUtf8,
       "+OK UTF8 enabled",
       capaUtf8,
       false,
       false,
       {kRealSubject, "BUG REPORT: plain"}},
      {"UTF8 refused: the check goes on as before",
       tuAuto,
       capaUtf8,
       "-ERR Not now",
       capaUtf8,
       false,
       true,
       {kPlaceholderSubject, "BUG REPORT: plain"}},
      {"UTF8 and PIPELINING: UTF8 before the CAPA after the login, then the pipelined scan",
       tuAuto,
       capaUtf8Pipelining,
       "+OK UTF8 enabled",
       capaUtf8Pipelining,
       true,
       false,
       {kRealSubject, "BUG REPORT: plain"}},
      {"CAPA without UTF8: nothing more is sent",
       tuAuto,
       capaPlain,
       "",
       capaPlain,
       false,
       false,
       {kRealSubject, "BUG REPORT: plain"}},
      {"CAPA refused: nothing more is sent",
       tuAuto,
       "-ERR unknown command\r\n",
       "",
       "",
       false,
       false,
       {kRealSubject, "BUG REPORT: plain"}},
      {"--tls off: no CAPA, no UTF8, and such a server keeps its placeholder",
       tuOff,
       "",
       "",
       "",
       false,
       true,
       {kPlaceholderSubject, "BUG REPORT: plain"}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.situation);
    Pop3Script script;
    script.GreetingOnly();
    if (c.useTls != tuOff) script.CommandRaw("CAPA", c.capaBeforeLogin);
    script.Login(kUser, kPassword);
    if (!c.utf8Reply.empty()) script.Command("UTF8", c.utf8Reply);
    if (!c.capaAfterLogin.empty()) script.CommandRaw("CAPA", c.capaAfterLogin);
    script.Command("STAT", "+OK 2 640")
        .Top(1, c.placeholder ? kPlaceholder : kRealHeader)
        .Top(2, kOtherHeader)
        .Quit();
    ScriptedPeer peer(script.Steps());
    TIdPOP3 pop;
    PointAt(pop, peer);
    pop.UseTLS = c.useTls;
    pop.Open();
    TIdMessage message;
    TIdHeaderScan scan(pop, message);
    scan.Pipelined = pop.NegotiatePipelining();
    EXPECT_EQ(scan.Pipelined, c.pipelined);
    std::vector<std::string> subjects;
    scan.Run(pop.CountMessages(),
             [&subjects](int32_t, TIdMessage& header) { subjects.push_back(header.UnicodeSubject); });
    pop.Close();
    peer.Finish();
    EXPECT_EQ(peer.Problems(), "");
    EXPECT_EQ(peer.Received(), script.Transcript());
    EXPECT_EQ(subjects, c.subjects);
  }
}

}  // namespace
