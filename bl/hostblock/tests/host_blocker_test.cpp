#include "tarsk/bl/host_blocker.h"

#include <gtest/gtest.h>

#include <memory>

namespace Tarsk::BL {
namespace {

// No host is ever blocked on this system: every request answers so, for the
// service and for a caller alike, and nothing is kept.
TEST(HostBlocker, KeepsNoHostAndSaysSo) {
  HostBlocker blocker;
  const auto caller =
      std::make_shared<const platform::security::Credentials>(platform::security::Credentials{65534, 65534, {}});
  for (const platform::security::Token& token : {platform::security::Token(), caller}) {
    EXPECT_FALSE(blocker.BlockHost(L"host.example", 100, 200, token));
    EXPECT_FALSE(blocker.BlockHost(L"10.0.0.1", 100, 200, token));
    blocker.BlockAccessingHost(L"10.0.0.1");
    EXPECT_TRUE(blocker.GetBlockedHosts().empty());
    EXPECT_FALSE(blocker.UnblockHost(L"10.0.0.1", token));
    blocker.UnblockAllHosts(token);
    EXPECT_EQ(blocker.GetStatistics(), HostBlockerStatistics{});
  }
}

}  // namespace
}  // namespace Tarsk::BL
