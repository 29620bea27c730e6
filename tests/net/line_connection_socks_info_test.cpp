/*
 * Checks the SOCKS proxy settings record: its default values, the fixed numbers behind its version
 * and authentication enums, which versions count as a configured proxy, and Assign, which copies
 * every setting from another TSocksInfo but refuses any other source with EConvertError and leaves
 * the target unchanged.
 */
#include <gtest/gtest.h>

#include "net/socks_info.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strings.h"

namespace {

TEST(SocksInfo, StartsWithoutAProxy) {
  TSocksInfo info;
  EXPECT_EQ(info.Version, svNoSocks);
  EXPECT_EQ(info.Authentication, saNoAuthentication);
  EXPECT_EQ(info.Port, 0);
  EXPECT_EQ(info.Host, "");
  EXPECT_EQ(info.UserID, "");
  EXPECT_EQ(info.Password, "");
  EXPECT_FALSE(info.ProxyConfigured());
  // The enum values are pinned to numbers, so reordering the enumerators would fail here even
  // though the names would still compare equal.
  EXPECT_EQ(static_cast<int>(svSocks4), 1);
  EXPECT_EQ(static_cast<int>(svSocks4A), 2);
  EXPECT_EQ(static_cast<int>(svSocks5), 3);
  EXPECT_EQ(static_cast<int>(saUsernamePassword), 1);
}

TEST(SocksInfo, AProxyIsConfiguredByEachVersion) {
  const struct {
    TSocksVersion version;
    bool configured;
  } cases[] = {{svNoSocks, false}, {svSocks4, true}, {svSocks4A, true}, {svSocks5, true}};
  // Only svNoSocks reports no proxy, and each real version counts as configured; the streamed int
  // identifies the failing case.
  for (const auto& c : cases) {
    TSocksInfo info;
    info.Version = c.version;
    EXPECT_EQ(info.ProxyConfigured(), c.configured) << static_cast<int>(c.version);
  }
}

TEST(SocksInfo, AssignCopiesAllSixSettings) {
  TSocksInfo source;
  source.Authentication = saUsernamePassword;
  source.Host = "proxy.example";
  source.Password = "pw";
  source.Port = 1080;
  source.UserID = "someone";
  source.Version = svSocks5;
  TSocksInfo copy;
  // Every field of the source holds a non-default value, so any field that Assign did not copy
  // would show up below.
  copy.Assign(&source);
  EXPECT_EQ(copy.Authentication, saUsernamePassword);
  EXPECT_EQ(copy.Host, "proxy.example");
  EXPECT_EQ(copy.Password, source.Password);
  EXPECT_EQ(copy.Port, 1080);
  EXPECT_EQ(copy.UserID, "someone");
  EXPECT_EQ(copy.Version, svSocks5);
}

TEST(SocksInfo, AssignFromAnotherClassFails) {
  TSocksInfo info;
  info.Port = 7;
  TStringList other;
  try {
    info.Assign(&other);
    FAIL() << "no failure";
  } catch (const EConvertError& e) {
    // The message names the source class first and the target class second.
    EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TSocksInfo");
  }
  // A null source is refused the same way as a foreign class. Port still being 7 shows that
  // neither failed Assign touched the target.
  EXPECT_THROW(info.Assign(nullptr), EConvertError);
  EXPECT_EQ(info.Port, 7);
}

}  // namespace
