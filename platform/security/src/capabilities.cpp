/*
 * Reads and reduces Linux capabilities through the raw capget and capset calls and prctl, which
 * act on the calling thread alone. Callers work with 64-bit masks, while the kernel takes each set
 * as two 32-bit halves, so the code joins and splits them around each call. A limit is applied
 * either in place, by RestrictCapabilities, or across an exec, by LimitCapabilitiesAcrossExec,
 * which RestartWithCapabilities runs just before it executes the program. Both cut the bounding
 * set while CAP_SETPCAP is still held. CheckCapabilities looks at the other threads too, through
 * /proc.
 */
#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/identity.h"
#include "platform/security.h"

namespace platform::security {

// The public header spells these numbers out itself; a mismatch with the kernel's header stops the
// build.
static_assert(cap::kChown == CAP_CHOWN && cap::kDacOverride == CAP_DAC_OVERRIDE &&
              cap::kDacReadSearch == CAP_DAC_READ_SEARCH && cap::kFowner == CAP_FOWNER && cap::kSetgid == CAP_SETGID &&
              cap::kSetuid == CAP_SETUID && cap::kSysAdmin == CAP_SYS_ADMIN);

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

// Version 3 of the interface uses two data elements: data[0] holds capabilities 0 to 31, data[1]
// holds 32 to 63. Pid 0 in the header means the calling thread.
struct Caps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

int Read(Caps& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0 ? 0 : errno; }

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. Low
// 0x2 and high 0x1 give 0x100000002.
PrivilegeMask Join(std::uint32_t low, std::uint32_t high) {
  return static_cast<PrivilegeMask>(low) | (static_cast<PrivilegeMask>(high) << 32);
}

}  // namespace

// The match is exact and case-sensitive; `out` is left alone for an unknown name.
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
  // The kernel refuses an effective set that goes beyond the permitted one, so such bits are left
  // out first. With effective 0x1, permitted 0x7 and mask 0xA, enabling gives 0x3, and the
  // left-out 0x8 makes `all_assigned` false.
  PrivilegeMask wanted = enable ? (effective | (mask & permitted)) : (effective & ~mask);
  if (all_assigned) *all_assigned = !enable || (mask & ~permitted) == 0;
  c.header = {_LINUX_CAPABILITY_VERSION_3, 0};
  // capset writes all three sets at once; the permitted and inheritable ones go back as they were
  // read.
  c.data[0].effective = static_cast<std::uint32_t>(wanted);
  c.data[1].effective = static_cast<std::uint32_t>(wanted >> 32);
  if (::syscall(SYS_capset, &c.header, c.data) != 0) return StatusFromErrno(errno);
  return status::kSuccess;
}

namespace {

// Cuts the calling thread's bounding set to `keep`; needs CAP_SETPCAP in its
// permitted set. Returns 0 or an errno value.
int CutBoundingSet(PrivilegeMask keep) {
  Caps c;
  if (int e = Read(c)) return e;
  if (!(Join(c.data[0].permitted, c.data[1].permitted) & Bit(CAP_SETPCAP))) return EPERM;
  c.header = {_LINUX_CAPABILITY_VERSION_3, 0};
  // Dropping from the bounding set needs CAP_SETPCAP in the effective set, not just the permitted
  // one. It stays raised on return.
  c.data[0].effective |= static_cast<std::uint32_t>(Bit(CAP_SETPCAP));
  if (::syscall(SYS_capset, &c.header, c.data) != 0) return errno;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (keep & Bit(cap)) continue;
    // A capability the running kernel does not know reads as an error rather than 1, so it is
    // passed over and newer headers do no harm.
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
  }
  return 0;
}

// Ambient capabilities would survive an exec; none are wanted.
int ClearAmbient() {
  // EINVAL is accepted because a kernel without ambient capabilities has none to clear.
  return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL ? errno : 0;
}

// Restricts the calling thread; returns 0 or an errno value.
int RestrictThisThread(PrivilegeMask permitted, PrivilegeMask effective) {
  Caps c;
  if (int e = Read(c)) return e;
  const PrivilegeMask had = Join(c.data[0].permitted, c.data[1].permitted);
  // Only what the thread already has can be kept: had 0xC0 and permitted 0x42 leave 0x40.
  const PrivilegeMask keep = had & permitted;
  // The bounding set first: dropping from it needs CAP_SETPCAP, which the
  // capset below may take away.
  if (had & Bit(CAP_SETPCAP)) {
    // A thread without CAP_SETPCAP skips this step and still has its own sets reduced below.
    if (int e = CutBoundingSet(keep)) return e;
  }
  if (int e = ClearAmbient()) return e;
  c.header = {_LINUX_CAPABILITY_VERSION_3, 0};
  const PrivilegeMask eff = effective & keep;
  c.data[0].permitted = static_cast<std::uint32_t>(keep);
  c.data[1].permitted = static_cast<std::uint32_t>(keep >> 32);
  c.data[0].effective = static_cast<std::uint32_t>(eff);
  c.data[1].effective = static_cast<std::uint32_t>(eff >> 32);
  c.data[0].inheritable = c.data[1].inheritable = 0;
  return ::syscall(SYS_capset, &c.header, c.data) == 0 ? 0 : errno;
}

std::vector<pid_t> ThreadsOfProcess() {
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return tids;
}

// The permitted set of thread `tid` as the kernel shows it.
bool PermittedOf(pid_t tid, PrivilegeMask& out) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapPrm:", 0) == 0) {
      // The label takes 7 characters; stoull skips the tab after it and reads the hexadecimal
      // digits.
      out = std::stoull(line.substr(7), nullptr, 16);
      return true;
    }
  }
  return false;  // the thread has ended
}

}  // namespace

Status RestrictCapabilities(PrivilegeMask permitted, PrivilegeMask effective) {
  const int e = RestrictThisThread(permitted, effective);
  return e == 0 ? status::kSuccess : StatusFromErrno(e);
}

int LimitCapabilitiesAcrossExec(PrivilegeMask permitted) noexcept {
  // The new image's threads get at most the bounding set of the thread
  // that executes it, and nothing inheritable or ambient.
  Caps c;
  if (int e = Read(c)) return e;
  // A thread within the limit needs no CAP_SETPCAP. Against permitted 0xC0, a thread holding 0x40
  // passes by, while one holding 0x1C0 has 0x100 too much and must cut.
  if (Join(c.data[0].permitted, c.data[1].permitted) & ~permitted) {
    if (int e = CutBoundingSet(permitted)) return e;
  }
  if (int e = ClearAmbient()) return e;
  // Read again, since CutBoundingSet may have changed the effective set and capset writes back
  // whatever `c` holds.
  if (int e = Read(c)) return e;
  c.header = {_LINUX_CAPABILITY_VERSION_3, 0};
  c.data[0].inheritable = c.data[1].inheritable = 0;
  return ::syscall(SYS_capset, &c.header, c.data) == 0 ? 0 : errno;
}

Status RestartWithCapabilities(PrivilegeMask permitted, const std::vector<std::string>& arguments) {
  // The new image would run as the account this thread acts for.
  if (!identity::ThreadActsAsProcess()) return status::kAccessDenied;
  std::vector<std::string> args = arguments;
  if (args.empty()) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    // The kernel separates the arguments by NUL bytes; an empty result leaves no args[0] to run.
    if (args.empty()) return status::kInvalidParameter;
  }
  std::string program = args[0];
  if (arguments.empty()) {
    // The program's own path, so the process keeps its name; the link itself
    // when the file is gone.
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Once the file is removed, the link's text no longer names an executable file, but the link
    // itself still leads to the running image.
    if (ec || program.empty() || ::access(program.c_str(), X_OK) != 0) program = "/proc/self/exe";
  }
  // Bounding set drops cannot be undone, so they wait until the program and its arguments are
  // settled.
  if (int e = LimitCapabilitiesAcrossExec(permitted)) return e == EPERM ? status::kAccessDenied : StatusFromErrno(e);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return StatusFromErrno(errno);
}

Status CheckCapabilities(PrivilegeMask permitted) {
  for (pid_t tid : ThreadsOfProcess()) {
    PrivilegeMask p = 0;
    // A thread that ended after the listing is skipped. A permitted set of 0xC0 against a limit of
    // 0x40 leaves 0x80, and one such thread is enough to refuse.
    if (PermittedOf(tid, p) && (p & ~permitted) != 0) return status::kAccessDenied;
  }
  return status::kSuccess;
}

}  // namespace platform::security
