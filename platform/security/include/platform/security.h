// Caller identities, per-thread impersonation and privileges.
//
// A token is a Unix identity: user, primary group and supplementary groups.
// Impersonating one on a thread sets that thread's file-system identity
// (setfsuid/setfsgid) and its supplementary groups (the raw setgroups call,
// which changes only the calling thread), so files opened or created on the
// thread are checked against and owned by that identity. Nothing else of the
// process changes. A thread started while another impersonates inherits
// that identity, so start threads outside impersonation. A process started
// from such a thread does not: it takes the process's own identity
// (platform/identity.h), and so does every check of "this process's account".
//
// Privileges are Linux capabilities, enabled and disabled in the calling
// thread's effective set.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::security {

struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

using Token = std::shared_ptr<const Credentials>;

// The identity calls on this thread currently run with: the impersonated
// token, or the process's own identity when the thread impersonates nobody.
Credentials CurrentThreadIdentity();

// The token set on the current thread, or null when the thread runs with the
// process's own identity.
Token GetThreadToken();

// The identity the calling thread acts with as the kernel holds it: its
// effective user and group and its supplementary groups, however it took
// them (SetThreadToken, CredentialScope, ActAsOnThisThread) or none.
Credentials EffectiveThreadIdentity();

// Sets `token` on the current thread (null returns it to the process's own
// identity). Every id is checked after the change; on a failure the thread is
// put back to what it had and the status tells why (kAccessDenied when the
// process may not take that identity). kSuccess otherwise.
Status SetThreadToken(const Token& token);

class CredentialError : public std::runtime_error {
 public:
  CredentialError(const std::string& what, Status status) : std::runtime_error(what), status_(status) {}
  Status status() const { return status_; }

 private:
  Status status_;
};

// Runs the enclosing block with `target` as the thread's identity and puts
// the previous one back at the end.
//
// The constructor raises CredentialError when the identity cannot be taken.
// Close() restores and raises CredentialError when that fails, so the
// operation fails rather than going on under the wrong identity. A destructor
// that cannot restore ends the process: a thread left with a foreign identity
// must not run anything else.
class CredentialScope {
 public:
  explicit CredentialScope(const Credentials& target);
  ~CredentialScope();
  CredentialScope(const CredentialScope&) = delete;
  CredentialScope& operator=(const CredentialScope&) = delete;

  void Close();

 private:
  Token previous_;
  bool open_ = false;
};

// Makes `account` the identity the calling thread acts with, for good and
// on this thread only (the raw system calls): its effective and file-system
// ids and its supplementary groups. What the thread opens or creates is
// checked against and owned by `account`, and the kernel names it as the
// peer of the connections the thread opens (SO_PEERCRED gives the effective
// ids). The real and saved ids stay the process's own, so `account` gets no
// hold on the thread: the kernel lets an account signal a thread, trace it or
// change its process's limits by the thread's real and saved ids, never by
// its effective one. A thread that acts for a caller takes the caller's
// identity this way (or by CredentialScope), never with its real or saved
// ids. geteuid() on it answers `account`: whatever decides by the process's
// own account asks platform::identity::ProcessUid(), and what the thread
// starts runs as the process (platform::process::Spawn and the crash hook
// see to it). kAccessDenied when the process may not take it; every id is
// checked afterwards.
Status ActAsOnThisThread(const Credentials& account);

// The primitive identity calls, replaceable for tests of the failure paths.
struct IdentityCalls {
  // Each returns 0 on success or an errno value.
  int (*set_fsuid)(std::uint32_t uid);
  int (*set_fsgid)(std::uint32_t gid);
  int (*set_groups)(const std::vector<std::uint32_t>& groups);
};
// Installs `calls` (null: the real system calls); returns the previous set.
const IdentityCalls* SetIdentityCallsForTesting(const IdentityCalls* calls);

// --- The process's own account ------------------------------------------------

// The real, effective and saved ids and the supplementary groups of the
// calling thread: the process's, unless the thread acts for another account
// (platform::identity answers for the process whatever the thread).
struct ProcessIds {
  std::uint32_t ruid = 0, euid = 0, suid = 0;
  std::uint32_t rgid = 0, egid = 0, sgid = 0;
  std::vector<std::uint32_t> groups;
};
Status GetProcessIds(ProcessIds& out);

// The user `name` with its primary group and every group it belongs to.
// kNoSuchUser when there is no such user.
Status LookupAccount(std::wstring_view name, Credentials& out);

// The name of user `uid`; kNoSuchUser when there is none.
Status LookupAccountName(std::uint32_t uid, std::wstring& name);
// The name of user `uid` as events and reports show an account:
// "HOST\user", the short host name standing for the domain of a local
// account; kNoSuchUser when there is no such user.
Status LookupQualifiedAccountName(std::uint32_t uid, std::wstring& name);

// This machine's name up to its first dot, as reports and events name it;
// empty when it cannot be read.
std::wstring ShortHostName();
// User `uid` as reports and events name an account, "HOST\user" (the short
// host name standing for the domain of a local account); empty when the
// system knows no such user.
std::wstring QualifiedAccountName(std::uint32_t uid);

// True when the process's real, effective and saved ids and its groups are
// exactly those of `account`.
bool RunsAs(const Credentials& account);

// Makes `account` the identity of every thread of the process for good:
// real, effective and saved ids and the supplementary groups, so nothing can
// take root back, and a change from root leaves no capability; it is the
// process's identity from then on (platform::identity). kAccessDenied when
// the process may not take it; the ids are checked afterwards.
Status TakeAccount(const Credentials& account);

// --- Privileges -----------------------------------------------------------

// A set of capabilities (bit n = capability n).
using PrivilegeMask = std::uint64_t;

// Maps a privilege name ("SeBackupPrivilege", "SeRestorePrivilege",
// "SeTcbPrivilege", ...) to its capabilities; false for an unknown name.
bool LookupPrivilegeValue(std::wstring_view name, PrivilegeMask& out);

struct PrivilegeState {
  PrivilegeMask effective = 0;
  PrivilegeMask permitted = 0;
};
Status GetPrivilegeState(PrivilegeState& out);

// Enables or disables `mask` in the thread's effective set. Capabilities
// outside the permitted set cannot be enabled: they are left out and
// `all_assigned` becomes false (the call still succeeds). `previous` gets the
// effective set before the change.
Status AdjustPrivileges(PrivilegeMask mask, bool enable, PrivilegeMask* previous, bool* all_assigned);

// Keeps only `permitted` for good in the calling thread: its permitted set
// (and its bounding set, when the thread may change it) loses everything
// else, its effective set becomes `effective` within what is kept, and
// nothing is left inheritable or ambient. Threads it starts afterwards
// inherit the result; other threads keep what they have (see
// RestartWithCapabilities).
Status RestrictCapabilities(PrivilegeMask permitted, PrivilegeMask effective);

// Starts the program again in this process (same pid, same descriptors and
// environment) with at most `permitted` in every thread, also in the threads
// that libraries start before main: the bounding set is cut to `permitted`
// and the program is executed anew. `arguments` empty: this process's own
// program and arguments. Returns only when that fails, with the status
// (kAccessDenied on a thread that acts for another account).
Status RestartWithCapabilities(PrivilegeMask permitted, const std::vector<std::string>& arguments = {});

// Readies the calling thread for running a program that must start with at
// most `permitted` in every thread, also in the threads its libraries start
// before main: when the thread holds more, its bounding set is cut to
// `permitted` (which needs CAP_SETPCAP); nothing is left inheritable or
// ambient. Makes only async-signal-safe calls, so a child may call it
// between fork and exec. Returns 0 or an errno value (EPERM: more is held
// and the bounding set cannot be cut).
int LimitCapabilitiesAcrossExec(PrivilegeMask permitted) noexcept;

// kSuccess when no thread of the process has more than `permitted` in its
// permitted set, kAccessDenied otherwise.
Status CheckCapabilities(PrivilegeMask permitted);

// The capability with Linux number `cap`, and the numbers callers name.
constexpr PrivilegeMask Capability(int cap) { return PrivilegeMask{1} << cap; }
namespace cap {
inline constexpr int kChown = 0;
inline constexpr int kDacOverride = 1;
inline constexpr int kDacReadSearch = 2;
inline constexpr int kFowner = 3;
inline constexpr int kSetgid = 6;
inline constexpr int kSetuid = 7;
inline constexpr int kSysAdmin = 21;
}  // namespace cap

}  // namespace platform::security
