#include "tarsk/bl/system_helpers.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemHelpers, ModuleFolderSystemInfoAndProcessCounts) {
  std::wstring folder = L"unchanged";
  ASSERT_TRUE(Tarsk::GetModuleFolder(nullptr, folder));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), L'/');
  EXPECT_EQ(folder.back(), L'/');

  const Tarsk::SystemInfo info;
  EXPECT_TRUE(info.valid);
  EXPECT_GE(info.processors, 1u);
  EXPECT_EQ(info.systemName, L"Linux");
  EXPECT_FALSE(info.machine.empty());

  EXPECT_EQ(Tarsk::BL::GetAutoScalabilityProcessCount(), info.processors >= 4 ? 4u : 2u);
  EXPECT_EQ(Tarsk::BL::GetAutoScalabilityRtpProcessCount(), info.processors >= 2 ? 2u : 1u);
  EXPECT_EQ(Tarsk::BL::GetServiceLogger().name(), "bl");
  EXPECT_EQ(Tarsk::BL::GetServiceLogger(), Tarsk::BL::GetServiceLogger());
}

}  // namespace
