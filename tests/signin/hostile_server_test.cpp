// An authorization server is outside input: whatever it sends, the sign-in
// and the refresh fail with one plain line, within the limits, and take
// nothing from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "signin/authorization_server.h"
#include "signin/loopback_redirect.h"
#include "tests/signin/signin_fixture.h"
#include "tests/support/scripted_peer.h"

namespace {

// Builds a complete HTTP/1.1 reply whose Content-Length is the body's byte count; `extraHeaders`
// must end in "\r\n" itself, as the 302 case's Location header does, because it is spliced in just
// before the Connection header.
std::string HttpReply(const std::string& status, const std::string& body,
                      const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "Connection: close\r\n\r\n" + body;
}

// The 2-second timeout is what the EndlessBody case runs into, since its trickle of 10-byte pieces
// 200 ms apart lasts longer than that; its expected text "within 2 seconds" depends on this value.
THttpLimits ShortLimits() {
  THttpLimits limits;
  limits.TimeoutSeconds = 2;
  return limits;
}

// Runs `act` and gives the failure's message ("" when nothing failed).
std::string FailureOf(const std::function<void()>& act) {
  // Only EOAuthError is caught, so any other exception leaves FailureOf and fails the test, and a
  // call that returns normally gives "".
  try {
    act();
  } catch (const EOAuthError& e) {
    return e.Message();
  }
  return "";
}

// The token endpoint's path /token matches the request line kToken that the scripted peer expects
// first.
std::string AskToken(int port) {
  return FailureOf([port] {
    TAuthorizationServer server;
    server.TokenEndpoint = "http://127.0.0.1:" + std::to_string(port) + "/token";
    server.ClientId = "tallyfen-test";
    server.Limits = ShortLimits();
    RequestToken(server, "grant_type=refresh_token&refresh_token=R1");
  });
}

// The discovery path here must match kMetadata, the request line the peer expects.
std::string AskMetadata(int port) {
  return FailureOf([port] {
    DiscoverServer("http://127.0.0.1:" + std::to_string(port) + "/.well-known/openid-configuration",
                   ShortLimits());
  });
}

// The /reg path matches the "POST /reg HTTP/1.1" line that the RegistrationWithoutClientId case
// scripts.
std::string Register(int port) {
  return FailureOf([port] {
    TAuthorizationServer server;
    server.RegistrationEndpoint = "http://127.0.0.1:" + std::to_string(port) + "/reg";
    server.Limits = ShortLimits();
    RegisterClient(server, "http://127.0.0.1:1/", false);
  });
}

// The browser comes back to the loopback redirect with `target`; gives the
// sign-in's failure and, after a colon, how a second request fared.
std::string Redirect(const std::string& target) {
  TLoopbackRedirect redirect;
  const int port = std::stoi(redirect.RedirectUri().substr(std::string("http://127.0.0.1:").size()));
  std::string first;
  // The browser runs on its own thread because AwaitCode blocks until a request comes or 10
  // seconds pass; `first` is read only after the join.
  std::thread browser([&] { first = LoopbackGet(port, target); });
  std::string outcome = FailureOf([&] { redirect.AwaitCode("s-123", std::chrono::seconds(10)); });
  browser.join();
  // rfind with position 0 is a prefix test: the page counts as 200 only when the answer starts
  // with that status line.
  outcome += first.rfind("HTTP/1.1 200", 0) == 0 ? " [page 200]" : " [page refused]";
  // The second request is sent after AwaitCode has returned; an empty answer means no connection
  // or no reply. For a forged state, the outcome is the failure message + " [page refused] [second
  // refused]".
  outcome +=
      LoopbackGet(port, "/?code=again&state=s-123").empty() ? " [second refused]" : " [second answered]";
  return outcome;
}

// `Ask` is given the peer's port, and `Expected` need only be a substring of the message it
// returns.
struct HostileCase {
  const char* Name;
  // The peer's answer; empty for the redirect cases.
  std::vector<PeerStep> Answer;
  std::function<std::string(int port)> Ask;
  const char* Expected;
};

// The peer first checks the request line, then plays `answer`, then closes the connection.
std::vector<PeerStep> Answering(const char* requestLine, std::vector<PeerStep> answer) {
  std::vector<PeerStep> script = {script::ExpectLine(requestLine)};
  script.insert(script.end(), answer.begin(), answer.end());
  script.push_back(script::Close());
  return script;
}

// A 200 reply with no Content-Length and a JSON string that is never closed, so a reader can only
// finish when the time limit ends it.
std::string Trickle() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"access_token\":\"" +
         std::string(400, 'a');
}

// Request lines that the scripted peer expects before it answers.
const char kToken[] = "POST /token HTTP/1.1";
const char kMetadata[] = "GET /.well-known/openid-configuration HTTP/1.1";

// HugeBody sends 2 << 20 = 2,097,152 bytes, twice the 1024 KiB limit. In DescriptionWithControls,
// the JSON escapes decode to ESC, CR and LF, and the expected text shows each of them replaced by
// '?'.
std::vector<HostileCase> Cases() {
  return {
      {"HugeBody",
       Answering(kToken,
                 {script::Send(HttpReply("200 OK", "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}"))}),
       AskToken, "sent more than 1024 KiB"},
      {"EndlessBody",
       Answering(kToken, {script::SendInPieces(Trickle(), std::vector<size_t>(40, 10),
                                               std::chrono::milliseconds(200))}),
       AskToken, "did not answer within 2 seconds"},
      {"TokenNotText",
       Answering(kToken, {script::Send(HttpReply("200 OK", R"({"access_token":42,"token_type":"Bearer"})"))}),
       AskToken, "\"access_token\" is not text"},
      {"LifetimeNotNumber",
       Answering(kToken, {script::Send(HttpReply("200 OK", R"({"access_token":"t","expires_in":"3600"})"))}),
       AskToken, "\"expires_in\" is not a whole number"},
      {"NotJson", Answering(kToken, {script::Send(HttpReply("200 OK", "<html>hello</html>"))}), AskToken,
       "is not a JSON object"},
      {"DescriptionWithControls",
       Answering(
           kToken,
           {script::Send(HttpReply(
               "400 Bad Request",
               R"({"error":"invalid_request","error_description":"bad\u001b[2J<b>x</b>\r\ntallyfen: 0 meldinger"})"))}),
       AskToken, "invalid_request: bad?[2J<b>x</b>??tallyfen: 0 meldinger"},
      {"RedirectElsewhere",
       Answering(kToken,
                 {script::Send(HttpReply("302 Found", "", "Location: https://elsewhere.example/token\r\n"))}),
       AskToken, "answered with a redirect (HTTP 302)"},
      {"MetadataEndpointInClear",
       Answering(
           kMetadata,
           {script::Send(HttpReply(
               "200 OK",
               R"({"authorization_endpoint":"http://auth.example/a","token_endpoint":"https://auth.example/t"})"))}),
       AskMetadata, "is not https://"},
      {"MetadataScopesNotList",
       Answering(
           kMetadata,
           {script::Send(HttpReply(
               "200 OK",
               R"({"authorization_endpoint":"https://a.example/a","token_endpoint":"https://a.example/t","scopes_supported":"openid"})"))}),
       AskMetadata, "\"scopes_supported\" is not a list"},
      {"RegistrationWithoutClientId",
       Answering("POST /reg HTTP/1.1", {script::Send(HttpReply("201 Created", R"({"client_id":["x"]})"))}),
       Register, "\"client_id\" is not text"},
      {"RedirectStateMismatch",
       {},
       [](int) { return Redirect("/?code=abc&state=forged"); },
       "did not carry the state tallyfen sent (another page or program called it); nothing was signed in. "
       "[page refused] "
       "[second refused]"},
      {"RedirectSecondRequest",
       {},
       [](int) { return Redirect("/?code=abc&state=s-123"); },
       " [page 200] [second refused]"},
  };
}

class HostileServerTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, FailsWithOnePlainLine) {
  const HostileCase& hostile = GetParam();
  std::string message;
  // The redirect cases have no script, so no peer is started and their Ask ignores the port it is
  // given.
  if (hostile.Answer.empty()) {
    message = hostile.Ask(0);
  } else {
    // The peer stays alive only until the end of this block, which covers the whole of Ask.
    ScriptedPeer peer(hostile.Answer);
    message = hostile.Ask(peer.Port());
  }
  EXPECT_THAT(message, testing::HasSubstr(hostile.Expected));
  // No byte below 0x20 may appear, so the message has no line break, carriage return or escape,
  // and stays on one line.
  EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20;
  })) << message;
  EXPECT_LT(message.size(), 600u);
}

// Each case's Name becomes its test name, so names must be unique and valid as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, HostileServerTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
