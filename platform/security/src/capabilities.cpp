#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/security.h"

namespace platform::security {
namespace {

constexpr PrivilegeMask Bit(int cap) { return PrivilegeMask{1} << cap; }

// What each privilege name lets a Linux process do.
const std::pair<const wchar_t*, PrivilegeMask> kPrivileges[] = {
    {L"SeBackupPrivilege", Bit(CAP_DAC_READ_SEARCH)},
    {L"SeRestorePrivilege", Bit(CAP_DAC_OVERRIDE) | Bit(CAP_FOWNER) | Bit(CAP_CHOWN)},
    {L"SeTakeOwnershipPrivilege", Bit(CAP_FOWNER) | Bit(CAP_CHOWN)},
    {L"SeTcbPrivilege", Bit(CAP_SETUID) | Bit(CAP_SETGID)},
    {L"SeImpersonatePrivilege", Bit(CAP_SETUID) | Bit(CAP_SETGID)},
    {L"SeDebugPrivilege", Bit(CAP_SYS_PTRACE)},
    {L"SeShutdownPrivilege", Bit(CAP_SYS_BOOT)},
    {L"SeSecurityPrivilege", Bit(CAP_AUDIT_CONTROL)},
    {L"SeLoadDriverPrivilege", Bit(CAP_SYS_MODULE)},
};

struct Caps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

int Read(Caps& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0 ? 0 : errno; }

PrivilegeMask Join(std::uint32_t low, std::uint32_t high) {
  return static_cast<PrivilegeMask>(low) | (static_cast<PrivilegeMask>(high) << 32);
}

}  // namespace

bool LookupPrivilegeValue(std::wstring_view name, PrivilegeMask& out) {
  for (const auto& [n, mask] : kPrivileges) {
    if (name == n) {
      out = mask;
      return true;
    }
  }
  return false;
}

Status GetPrivilegeState(PrivilegeState& out) {
  Caps c;
  if (int e = Read(c)) return StatusFromErrno(e);
  out.effective = Join(c.data[0].effective, c.data[1].effective);
  out.permitted = Join(c.data[0].permitted, c.data[1].permitted);
  return status::kSuccess;
}

Status AdjustPrivileges(PrivilegeMask mask, bool enable, PrivilegeMask* previous, bool* all_assigned) {
  Caps c;
  if (int e = Read(c)) return StatusFromErrno(e);
  PrivilegeMask effective = Join(c.data[0].effective, c.data[1].effective);
  PrivilegeMask permitted = Join(c.data[0].permitted, c.data[1].permitted);
  if (previous) *previous = effective;
  PrivilegeMask wanted = enable ? (effective | (mask & permitted)) : (effective & ~mask);
  if (all_assigned) *all_assigned = !enable || (mask & ~permitted) == 0;
  c.header = {_LINUX_CAPABILITY_VERSION_3, 0};
  c.data[0].effective = static_cast<std::uint32_t>(wanted);
  c.data[1].effective = static_cast<std::uint32_t>(wanted >> 32);
  if (::syscall(SYS_capset, &c.header, c.data) != 0) return StatusFromErrno(errno);
  return status::kSuccess;
}

Status RestrictCapabilities(PrivilegeMask permitted, PrivilegeMask effective) {
  Caps c;
  if (int e = Read(c)) return StatusFromErrno(e);
  const PrivilegeMask had = Join(c.data[0].permitted, c.data[1].permitted);
  const PrivilegeMask keep = had & permitted;
  // The bounding set first: dropping from it needs CAP_SETPCAP, which the
  // capset below may take away.
  if (had & Bit(CAP_SETPCAP)) {
    PrivilegeMask previous = 0;
    AdjustPrivileges(Bit(CAP_SETPCAP), true, &previous, nullptr);
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      if (keep & Bit(cap)) continue;
      if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        return StatusFromErrno(errno);
      }
    }
  }
  // Ambient capabilities would survive an exec; none are wanted.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return StatusFromErrno(errno);
  }
  c.header = {_LINUX_CAPABILITY_VERSION_3, 0};
  const PrivilegeMask eff = effective & keep;
  c.data[0].permitted = static_cast<std::uint32_t>(keep);
  c.data[1].permitted = static_cast<std::uint32_t>(keep >> 32);
  c.data[0].effective = static_cast<std::uint32_t>(eff);
  c.data[1].effective = static_cast<std::uint32_t>(eff >> 32);
  c.data[0].inheritable = c.data[1].inheritable = 0;
  if (::syscall(SYS_capset, &c.header, c.data) != 0) return StatusFromErrno(errno);
  return status::kSuccess;
}

}  // namespace platform::security
