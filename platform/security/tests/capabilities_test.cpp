#include <gtest/gtest.h>
#include <linux/capability.h>

#include "platform/security.h"

using namespace platform;
using namespace platform::security;

TEST(Privileges, NamesMapToCapabilities) {
  struct Case {
    const wchar_t* name;
    bool known;
    int cap;
  } cases[] = {
      {L"SeBackupPrivilege", true, CAP_DAC_READ_SEARCH},
      {L"SeRestorePrivilege", true, CAP_DAC_OVERRIDE},
      {L"SeTcbPrivilege", true, CAP_SETUID},
      {L"SeNoSuchPrivilege", false, 0},
      {L"sebackupprivilege", false, 0},
      {L"", false, 0},
  };
  for (const auto& c : cases) {
    PrivilegeMask m = 0;
    EXPECT_EQ(LookupPrivilegeValue(c.name, m), c.known);
    if (c.known) {
      EXPECT_NE(m & (PrivilegeMask{1} << c.cap), 0u);
    }
  }
}

TEST(Privileges, DisableAndEnableAPermittedCapability) {
  PrivilegeState before;
  ASSERT_EQ(GetPrivilegeState(before), status::kSuccess);
  PrivilegeMask backup = 0;
  ASSERT_TRUE(LookupPrivilegeValue(L"SeBackupPrivilege", backup));
  if ((before.permitted & backup) != backup) GTEST_SKIP() << "capability not permitted here";

  PrivilegeMask previous = 0;
  bool all = false;
  ASSERT_EQ(AdjustPrivileges(backup, false, &previous, &all), status::kSuccess);
  EXPECT_EQ(previous, before.effective);
  PrivilegeState now;
  ASSERT_EQ(GetPrivilegeState(now), status::kSuccess);
  EXPECT_EQ(now.effective & backup, 0u);

  ASSERT_EQ(AdjustPrivileges(backup, true, &previous, &all), status::kSuccess);
  EXPECT_TRUE(all);
  ASSERT_EQ(GetPrivilegeState(now), status::kSuccess);
  EXPECT_EQ(now.effective & backup, backup);
  // Put back what the thread had.
  ASSERT_EQ(AdjustPrivileges(~before.effective & backup, false, nullptr, nullptr), status::kSuccess);
}

TEST(Privileges, CapabilityOutsideThePermittedSetIsNotAssigned) {
  PrivilegeState st;
  ASSERT_EQ(GetPrivilegeState(st), status::kSuccess);
  PrivilegeMask missing = 0;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (!(st.permitted & (PrivilegeMask{1} << cap))) {
      missing = PrivilegeMask{1} << cap;
      break;
    }
  }
  if (!missing) GTEST_SKIP() << "every capability is permitted";
  bool all = true;
  ASSERT_EQ(AdjustPrivileges(missing, true, nullptr, &all), status::kSuccess);
  EXPECT_FALSE(all);
  PrivilegeState after;
  ASSERT_EQ(GetPrivilegeState(after), status::kSuccess);
  EXPECT_EQ(after.effective & missing, 0u);
}
