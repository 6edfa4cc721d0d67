/*
 * Lets one thread act under another account's filesystem ids and supplementary groups while the
 * other threads keep theirs. A thread-local record holds the token in force and the identity the
 * thread had before its first change. Setting a token applies groups, gid and uid through a
 * replaceable table of calls, and goes back to the previous identity when a step fails;
 * CredentialScope ties that to a C++ scope. Apart from this, ActAsOnThisThread changes the
 * thread's effective ids by raw system calls and leaves the token record untouched.
 */
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/security.h"

namespace platform::security {
namespace {

int RealSetFsuid(std::uint32_t uid) {
  ::setfsuid(static_cast<uid_t>(uid));
  // setfsuid reports the previous value, never an error: ask for the current.
  int now = ::setfsuid(static_cast<uid_t>(-1));
  return static_cast<std::uint32_t>(now) == uid ? 0 : EPERM;
}

int RealSetFsgid(std::uint32_t gid) {
  ::setfsgid(static_cast<gid_t>(gid));
  // -1 is not a valid id, so this call changes nothing and returns the gid now in force.
  int now = ::setfsgid(static_cast<gid_t>(-1));
  return static_cast<std::uint32_t>(now) == gid ? 0 : EPERM;
}

std::vector<std::uint32_t> ThreadGroups();

// Whether the calling thread's groups are `groups`, in any order.
bool ThreadHasGroups(const std::vector<std::uint32_t>& groups) {
  // Both copies are sorted because the two orders may differ. Duplicates still count: {5, 5} does
  // not equal {5}.
  std::vector<std::uint32_t> now = ThreadGroups(), wanted = groups;
  std::sort(now.begin(), now.end());
  std::sort(wanted.begin(), wanted.end());
  return now == wanted;
}

int RealSetGroups(const std::vector<std::uint32_t>& groups) {
  // Unchanged groups need no call (and no right to make it).
  if (ThreadHasGroups(groups)) return 0;
  std::vector<gid_t> list(groups.begin(), groups.end());
  // The raw call: the library wrapper changes every thread of the process.
  long rc = ::syscall(SYS_setgroups, list.size(), list.data());
  return rc == 0 ? 0 : errno;
}

const IdentityCalls kRealCalls{&RealSetFsuid, &RealSetFsgid, &RealSetGroups};
std::atomic<const IdentityCalls*> g_calls{&kRealCalls};

std::vector<std::uint32_t> ThreadGroups() {
  // With a size of 0 the kernel only reports the number of groups; the second call fetches them. A
  // failure ends as an empty list.
  long n = ::syscall(SYS_getgroups, 0, nullptr);
  std::vector<gid_t> list(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) n = ::syscall(SYS_getgroups, list.size(), list.data());
  if (n < 0) n = 0;
  return std::vector<std::uint32_t>(list.begin(), list.begin() + n);
}

struct ThreadState {
  Token token;                       // impersonated identity, null when none
  std::optional<Credentials> own;    // the thread's identity before its first change
};
thread_local ThreadState t_state;

Credentials OwnIdentity() {
  // Read once per thread and then kept: after a token is applied the kernel would report the
  // borrowed ids instead.
  if (!t_state.own) {
    Credentials c;
    c.uid = static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
    c.gid = static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1)));
    c.groups = ThreadGroups();
    t_state.own = std::move(c);
  }
  return *t_state.own;
}

int Apply(const Credentials& c) {
  const IdentityCalls* calls = g_calls.load();
  // A failing step leaves the earlier ones in force, for instance new groups with the old uid.
  // SetThreadToken undoes that by applying the previous identity.
  if (int e = calls->set_groups(c.groups)) return e;
  if (int e = calls->set_fsgid(c.gid)) return e;
  return calls->set_fsuid(c.uid);
}

}  // namespace

const IdentityCalls* SetIdentityCallsForTesting(const IdentityCalls* calls) {
  return g_calls.exchange(calls ? calls : &kRealCalls);
}

Credentials CurrentThreadIdentity() { return t_state.token ? *t_state.token : OwnIdentity(); }

Token GetThreadToken() { return t_state.token; }

Credentials EffectiveThreadIdentity() {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // The raw calls answer for this thread alone.
  ::syscall(SYS_getresuid, &ruid, &euid, &suid);
  ::syscall(SYS_getresgid, &rgid, &egid, &sgid);
  return Credentials{euid, egid, ThreadGroups()};
}

Status SetThreadToken(const Token& token) {
  // Must come before the next line: with no token in force this fills t_state.own, which a null
  // token dereferences. With a token in force, the call that set it has filled it already.
  Credentials previous = CurrentThreadIdentity();
  const Credentials& target = token ? *token : *t_state.own;
  if (int err = Apply(target)) {
    if (Apply(previous) != 0) {
      // Neither identity can be set: the thread's identity is unknown.
      std::fputs("fatal: unable to restore the thread's identity\n", stderr);
      std::abort();
    }
    return StatusFromErrno(err);
  }
  t_state.token = token;
  return status::kSuccess;
}

// The order matters: once the effective uid leaves 0 the thread loses its effective capabilities,
// and changing the groups or the gid would then be refused.
Status ActAsOnThisThread(const Credentials& account) {
  const std::vector<gid_t> groups(account.groups.begin(), account.groups.end());
  const long unchanged = -1;
  // The raw calls: the library's change every thread of the process. Real
  // and saved ids are left as they are (-1).
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
      ::syscall(SYS_setresgid, unchanged, static_cast<long>(account.gid), unchanged) != 0 ||
      ::syscall(SYS_setresuid, unchanged, static_cast<long>(account.uid), unchanged) != 0) {
    return errno == EPERM ? status::kAccessDenied : StatusFromErrno(errno);
  }
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // The ids are read back rather than inferred from the return codes. The kernel moves the
  // filesystem ids along with the effective ones, so both must match.
  const bool taken = ::syscall(SYS_getresuid, &ruid, &euid, &suid) == 0 &&
                     ::syscall(SYS_getresgid, &rgid, &egid, &sgid) == 0 && euid == account.uid && egid == account.gid &&
                     static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) == account.uid &&
                     static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) == account.gid &&
                     ThreadHasGroups(account.groups);
  return taken ? status::kSuccess : status::kAccessDenied;
}

// If this throws, the destructor does not run; SetThreadToken has by then put the previous
// identity back.
CredentialScope::CredentialScope(const Credentials& target) : previous_(GetThreadToken()) {
  Status st = SetThreadToken(std::make_shared<const Credentials>(target));
  if (st != status::kSuccess) throw CredentialError("unable to take the caller's identity", st);
  open_ = true;
}

void CredentialScope::Close() {
  if (!open_) return;
  // Cleared before the attempt, so a second Close or the destructor does not repeat it, even when
  // it throws.
  open_ = false;
  Status st = SetThreadToken(previous_);
  if (st != status::kSuccess) throw CredentialError("unable to restore the thread's identity", st);
}

CredentialScope::~CredentialScope() {
  if (!open_) return;
  // An exception may not leave the destructor, and going on would keep the thread under the wrong
  // identity, so the process ends.
  try {
    Close();
  } catch (const CredentialError&) {
    std::fputs("fatal: unable to restore the thread's identity at the end of a credential scope\n", stderr);
    std::abort();
  }
}

}  // namespace platform::security
