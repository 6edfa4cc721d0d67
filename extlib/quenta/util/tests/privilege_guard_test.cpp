/*
 * Checks PrivilegeGuard against the capabilities this process really holds, and skips a test when
 * the needed one is not permitted. Each test first puts the capability in a known state, because
 * what the guard undoes depends on what was on before.
 */
#include <gtest/gtest.h>

#include "quenta/util/privilege_guard.h"

using namespace platform::security;

namespace {
PrivilegeMask Mask(const wchar_t* name) {
  PrivilegeMask m = 0;
  LookupPrivilegeValue(name, m);
  return m;
}
PrivilegeMask Effective() {
  PrivilegeState s;
  GetPrivilegeState(s);
  return s.effective;
}
// All bits of m must be permitted, not just some.
bool Permitted(PrivilegeMask m) {
  PrivilegeState s;
  GetPrivilegeState(s);
  return (s.permitted & m) == m;
}
}  // namespace

TEST(PrivilegeGuard, EnablesAndRestores) {
  const PrivilegeMask backup = Mask(L"SeBackupPrivilege");
  if (!Permitted(backup)) GTEST_SKIP() << "capability not permitted here";
  // Off first, so that the guard has a bit to add and to take away again.
  ASSERT_EQ(AdjustPrivileges(backup, false, nullptr, nullptr), platform::status::kSuccess);
  {
    Tarsk::PrivilegeGuard g({L"SeBackupPrivilege"});
    EXPECT_EQ(g.result(), 0);
    EXPECT_EQ(Effective() & backup, backup);
  }
  EXPECT_EQ(Effective() & backup, 0u);  // back as it was
  AdjustPrivileges(backup, true, nullptr, nullptr);
}

TEST(PrivilegeGuard, UnknownNameIsSkippedAndReported) {
  const PrivilegeMask backup = Mask(L"SeBackupPrivilege");
  if (!Permitted(backup)) GTEST_SKIP() << "capability not permitted here";
  ASSERT_EQ(AdjustPrivileges(backup, false, nullptr, nullptr), platform::status::kSuccess);
  {
    Tarsk::PrivilegeGuard g({L"SeNoSuchPrivilege", L"SeBackupPrivilege"});
    // One of two names resolves, so resolved < names.size() gives 1.
    EXPECT_EQ(g.result(), 1);
    EXPECT_EQ(Effective() & backup, backup);  // the known one is still enabled
  }
  EXPECT_EQ(Effective() & backup, 0u);
  AdjustPrivileges(backup, true, nullptr, nullptr);
}

TEST(PrivilegeGuard, AlreadyEnabledStaysEnabled) {
  const PrivilegeMask tcb = Mask(L"SeTcbPrivilege");
  if (!Permitted(tcb)) GTEST_SKIP() << "capability not permitted here";
  ASSERT_EQ(AdjustPrivileges(tcb, true, nullptr, nullptr), platform::status::kSuccess);
  { Tarsk::PrivilegeGuard g({L"SeTcbPrivilege"}); }
  // The bit was on before the guard, so it did not enter enabled_ and the destructor leaves it on.
  EXPECT_EQ(Effective() & tcb, tcb);
}
