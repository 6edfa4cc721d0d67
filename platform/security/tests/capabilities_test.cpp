/*
 * Checks how Windows privilege names map to capability masks, how the calling thread's effective
 * capabilities are switched, and how a child limits itself before it starts a program. The
 * switching tests read the state first, skip when the process has no suitable capability to try,
 * and read the state again after each change. The last test starts grep on its own status file in
 * /proc, so it is the kernel's account of the started program that is compared with the limit.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/process.h"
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
      // Asks only that the expected bit is among those set, so a name may map to more than one
      // capability. CAP_DAC_READ_SEARCH is number 2, so its bit is 0x4.
      EXPECT_NE(m & (PrivilegeMask{1} << c.cap), 0u);
    }
  }
}

TEST(Privileges, DisableAndEnableAPermittedCapability) {
  PrivilegeState before;
  ASSERT_EQ(GetPrivilegeState(before), status::kSuccess);
  PrivilegeMask backup = 0;
  ASSERT_TRUE(LookupPrivilegeValue(L"SeBackupPrivilege", backup));
  // The kernel lets a thread raise into its effective set only what its permitted set holds, so
  // the enabling step below needs every bit of the mask to be permitted.
  if ((before.permitted & backup) != backup) GTEST_SKIP() << "capability not permitted here";

  PrivilegeMask previous = 0;
  bool all = false;
  ASSERT_EQ(AdjustPrivileges(backup, false, &previous, &all), status::kSuccess);
  // `previous` receives the whole effective mask from before the call, not just the bits that
  // change.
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
  // Takes the lowest capability that is not permitted: with 0 to 2 permitted and 3 not, `missing`
  // becomes 0x8.
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (!(st.permitted & (PrivilegeMask{1} << cap))) {
      missing = PrivilegeMask{1} << cap;
      break;
    }
  }
  if (!missing) GTEST_SKIP() << "every capability is permitted";
  // Starts as true so that a call that never writes it fails the test. Success alone does not mean
  // that the capability was enabled; `all` tells that.
  bool all = true;
  ASSERT_EQ(AdjustPrivileges(missing, true, nullptr, &all), status::kSuccess);
  EXPECT_FALSE(all);
  PrivilegeState after;
  ASSERT_EQ(GetPrivilegeState(after), status::kSuccess);
  EXPECT_EQ(after.effective & missing, 0u);
}

// A program started by a child that limited itself holds no more than the
// limit from its start, in its permitted, bounding and inheritable sets.
TEST(Privileges, AProgramStartedWithinALimitHoldsNoMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: there is nothing to limit";
  constexpr PrivilegeMask keep = Capability(cap::kDacReadSearch) | Capability(cap::kSysAdmin);
  platform::testing::TempDir dir("capabilities-exec");
  platform::process::SpawnOptions options;
  options.output_file = dir.File("status");
  // Runs in the child, before the exec. In the test process the cut would last, because a
  // capability dropped from the bounding set cannot be put back.
  options.child_setup = [] { return LimitCapabilitiesAcrossExec(keep); };
  platform::process::Process p;
  std::string why;
  ASSERT_EQ(platform::process::Spawn("/bin/grep", {"grep", "^Cap", "/proc/self/status"}, options, p, &why),
            status::kSuccess)
      << why;
  platform::process::ExitStatus exited;
  ASSERT_TRUE(p.Wait(10000, &exited));
  // grep ends with 0 only when a line matched, so the file holds capability lines to read.
  ASSERT_EQ(exited.code, 0);
  std::ifstream in(dir.File("status"));
  std::map<std::string, PrivilegeMask> sets;
  std::string name, value;
  while (in >> name >> value) sets[name] = std::stoull(value, nullptr, 16);
  EXPECT_EQ(sets["CapPrm:"], keep);
  EXPECT_EQ(sets["CapBnd:"], keep);
  EXPECT_EQ(sets["CapInh:"], 0u);
  EXPECT_EQ(sets["CapAmb:"], 0u);
  // Within the limit already: nothing to cut, and no failure.
  EXPECT_EQ(LimitCapabilitiesAcrossExec(~PrivilegeMask{0}), 0);
}
