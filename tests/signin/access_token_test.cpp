// The tokens a sign-in keeps and how a check gets its access token from
// them: the kept one while it lasts, a refresh (keeping a rotated refresh
// token) when it does not or the server refused it, and the end of the
// sign-in when the refresh token is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "signin/sign_in.h"
#include "tests/harness/whole_file.h"
#include "tests/signin/signin_fixture.h"
#include "tests/support/scripted_peer.h"

namespace {

// A missing file yields an empty string, because the failed stream adds nothing.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whole seconds since the epoch, the scale ExpiresAt uses.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AccessTokenTest : public testing::Test {
 protected:
  // Besides building the account, this points Kept at a token endpoint on tokenPort, so Keep must
  // follow it for the endpoint to be saved.
  TOAuthAccount Account(int tokenPort) {
    TOAuthAccount account;
    account.Name = "bugs";
    account.Provider = "discover";
    account.Limits.TimeoutSeconds = 5;
    account.Place.Key = {"", "imap://127.0.0.1", "bugs@example.com", "bugs"};
    account.Place.FallbackFile = Folder.TokenFile();
    Kept.TokenEndpoint = "http://127.0.0.1:" + std::to_string(tokenPort) + "/token";
    Kept.ClientId = "registered-client";
    return account;
  }

  // Both go to the fallback file alone, bypassing the account.
  void Keep() { TTokenStore(TTokenPlace{{}, Folder.TokenFile()}, nullptr, false).Save(Kept); }
  TOAuthTokens Load() { return *TTokenStore(TTokenPlace{{}, Folder.TokenFile()}, nullptr, false).Load(); }

  TokenFolder Folder;
  // ExpiresAt starts at 0, long past, so a token kept unchanged always needs a refresh.
  TOAuthTokens Kept{"refresh-1", "access-1", 0, "", ""};
};

// One HTTP exchange: expect the POST request line, answer with the JSON body and its exact
// Content-Length, then close.
std::vector<PeerStep> TokenEndpoint(const std::string& body, const std::string& status = "200 OK") {
  return {script::ExpectLine("POST /token HTTP/1.1"),
          script::Send("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body),
          script::Close()};
}

// An hour left exceeds the 150-second margin, so the kept token is returned without any request.
TEST_F(AccessTokenTest, TakesTheKeptTokenWhileItOutlastsTheLogin) {
  // Nobody listens on the token endpoint: asking it would fail.
  const TOAuthAccount account = Account(ScriptedPeer::UnusedPort());
  Kept.ExpiresAt = Now() + 3600;
  Keep();
  EXPECT_EQ(AccessTokenFor(account, std::chrono::seconds(150), false, false), "access-1");
}

// 60 seconds left is under the 150-second margin, so a refresh is made. The new expiry is about
// now+600, allowing 30 seconds of slack.
TEST_F(AccessTokenTest, RefreshesATokenAboutToRunOutAndKeepsTheRotatedRefreshToken) {
  ScriptedPeer peer(TokenEndpoint(
      R"({"access_token":"access-2","token_type":"Bearer","expires_in":600,"refresh_token":"refresh-2"})"));
  const TOAuthAccount account = Account(peer.Port());
  Kept.ExpiresAt = Now() + 60;
  Keep();
  EXPECT_EQ(AccessTokenFor(account, std::chrono::seconds(150), false, false), "access-2");
  peer.Finish();
  EXPECT_THAT(peer.Received(), testing::HasSubstr("grant_type=refresh_token&refresh_token=refresh-1"
                                                  "&client_id=registered-client"));
  const TOAuthTokens now = Load();
  EXPECT_EQ(now.RefreshToken, "refresh-2");
  EXPECT_EQ(now.AccessToken, "access-2");
  EXPECT_NEAR(now.ExpiresAt, Now() + 600, 30);
}

// The third argument true reports that the server refused the access token, so it refreshes even
// with an hour left. The reply has no refresh_token, so refresh-1 stays.
TEST_F(AccessTokenTest, RefreshesARefusedTokenAndKeepsTheRefreshTokenTheServerDidNotRotate) {
  ScriptedPeer peer(TokenEndpoint(R"({"access_token":"access-2","token_type":"Bearer","expires_in":600})"));
  const TOAuthAccount account = Account(peer.Port());
  Kept.ExpiresAt = Now() + 3600;
  Keep();
  EXPECT_EQ(AccessTokenFor(account, std::chrono::seconds(150), true, false), "access-2");
  EXPECT_EQ(Load().RefreshToken, "refresh-1");
}

// A 400 invalid_grant reply to the refresh ends the sign-in rather than raising an ordinary
// failure.
TEST_F(AccessTokenTest, ARefusedRefreshTokenEndsTheSignIn) {
  ScriptedPeer peer(
      TokenEndpoint(R"({"error":"invalid_grant","error_description":"grant revoked"})", "400 Bad Request"));
  const TOAuthAccount account = Account(peer.Port());
  Keep();
  EXPECT_THROW(AccessTokenFor(account, std::chrono::seconds(150), true, false), ESignInEnded);
}

// No token file exists, so port 1 is never contacted.
TEST_F(AccessTokenTest, WithoutTokensTheAccountHasNotSignedIn) {
  EXPECT_THROW(AccessTokenFor(Account(1), std::chrono::seconds(150), false, false), ENotSignedIn);
}

// Saving creates the file with mode 0600. Once the group may read it, loading is refused.
TEST_F(AccessTokenTest, TheFallbackFileIsReadableByTheUserAlone) {
  Account(1);
  Keep();
  struct stat info {};
  ASSERT_EQ(stat(Folder.TokenFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  chmod(Folder.TokenFile().c_str(), 0640);
  EXPECT_THROW(Load(), Exception);
}

// With a link at the token path, loading is refused. Saving then replaces the link instead of
// writing through it.
TEST_F(AccessTokenTest, AFallbackFileIsNeverWrittenThroughALinkNorReadFromOne) {
  const std::string target = Folder.Path() + "/elsewhere";
  WriteWholeFile(target, "{}", 0600);
  ASSERT_EQ(symlink(target.c_str(), Folder.TokenFile().c_str()), 0);
  Account(1);
  EXPECT_THROW(Load(), Exception);
  Keep();
  // The link was replaced by a file of its own; the target is as it was.
  EXPECT_EQ(ReadWholeFile(target), "{}");
  EXPECT_EQ(Load().RefreshToken, "refresh-1");
}

TEST_F(AccessTokenTest, AStateFolderOthersMayWriteToIsRefused) {
  chmod(Folder.Path().c_str(), 0777);
  Account(1);
  EXPECT_THROW(Keep(), Exception);
  // The mode is restored so later steps find the folder as before.
  chmod(Folder.Path().c_str(), 0700);
}

}  // namespace
