#include "wp/privileges.h"

#include <cstdlib>

#include "platform/text.h"
#include "tool/error.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace sec = platform::security;

namespace {

constexpr char kSource[] = "wp\\privileges";
constexpr char kWhere[] = "WorkingProcess::SettlePrivileges";
// Set while the worker starts itself again with fewer capabilities.
constexpr char kRestartedVariable[] = "NORVA_WP_RESTARTED";

[[noreturn]] void Refuse(platform::Status status, std::uint32_t line) {
  throw Tarsk::Win32Error(static_cast<std::uint32_t>(status), kSource, line);
}

void CheckWorkerCapabilities() {
  if (const platform::Status s = sec::CheckCapabilities(WorkerPermittedCapabilities())) {
    NORVA_LOG(GetLogger_wp(), 0, kWhere, "a thread of the worker kept capabilities the worker does not need");
    Refuse(s, __LINE__);
  }
  sec::PrivilegeState state;
  if (sec::GetPrivilegeState(state) == 0) {
    NORVA_LOG(GetLogger_wp(), 400, kWhere,
              "capabilities permitted 0x" << std::hex << state.permitted << ", effective 0x" << state.effective);
  }
}

void BecomeAccount(const std::wstring& name) {
  sec::Credentials account;
  if (const platform::Status s = sec::LookupAccount(name, account)) {
    NORVA_LOG(GetLogger_wp(), 0, kWhere, "no account " << name << " to run as, status " << s);
    Refuse(s, __LINE__);
  }
  sec::ProcessIds ids;
  if (const platform::Status s = sec::GetProcessIds(ids)) Refuse(s, __LINE__);
  if (ids.euid == 0) {
    if (const platform::Status s = sec::TakeAccount(account)) {
      NORVA_LOG(GetLogger_wp(), 0, kWhere, "cannot take account " << name << ", status " << s);
      Refuse(s, __LINE__);
    }
    if (const platform::Status s = sec::GetProcessIds(ids)) Refuse(s, __LINE__);
  }
  // Started as the account or made it: nothing of another identity may be
  // left, nor a capability to get one back.
  sec::PrivilegeState state;
  sec::GetPrivilegeState(state);
  if (!sec::RunsAs(account) || sec::CheckCapabilities(0) != 0) {
    NORVA_LOG(GetLogger_wp(), 0, kWhere,
              "the worker does not run as account " << name << ": uid " << ids.ruid << "/" << ids.euid << "/"
                                                    << ids.suid << ", gid " << ids.rgid << "/" << ids.egid << "/"
                                                    << ids.sgid << ", capabilities 0x" << std::hex << state.permitted);
    Refuse(platform::status::kAccessDenied, __LINE__);
  }
  NORVA_LOG(GetLogger_wp(), 400, kWhere, "running as account " << name << " (uid " << account.uid << ")");
}

}  // namespace

sec::PrivilegeMask WorkerPermittedCapabilities() { return Rpc::kWorkerPermittedCapabilities; }

sec::PrivilegeMask WorkerEffectiveCapabilities() { return Rpc::kWorkerEffectiveCapabilities; }

std::wstring RunAsAccount() {
  const char* name = std::getenv(kRunAsVariable);
  if (!name || !*name) return {};
  try {
    return platform::text::FromUtf8(name);
  } catch (const std::exception&) {
    // Not a name any account has; the lookup refuses it.
    return L"\uFFFD";
  }
}

void RestrictPrivilegesAtStart(const std::wstring& runAsAccount) {
  sec::PrivilegeMask permitted = WorkerPermittedCapabilities();
  sec::PrivilegeMask effective = WorkerEffectiveCapabilities();
  sec::ProcessIds ids;
  if (!runAsAccount.empty() && sec::GetProcessIds(ids) == 0 && ids.euid == 0) {
    // Until the account is taken, by every thread.
    permitted |= Rpc::kWorkerIdentityCapabilities;
    effective |= Rpc::kWorkerIdentityCapabilities;
  }
  if (sec::CheckCapabilities(permitted) != 0) {
    // Threads that libraries started before main hold more than the worker
    // keeps, and cannot be reached from here: the program starts again in
    // this process with no more than that. (The main service starts its
    // workers with no more than that already; this is for any other start.)
    if (std::getenv(kRestartedVariable)) Refuse(platform::status::kAccessDenied, __LINE__);
    ::setenv(kRestartedVariable, "1", 1);
    Refuse(sec::RestartWithCapabilities(permitted), __LINE__);
  }
  ::unsetenv(kRestartedVariable);
  if (const platform::Status s = sec::RestrictCapabilities(permitted, effective)) Refuse(s, __LINE__);
}

void SettlePrivileges(const std::wstring& runAsAccount) {
  if (runAsAccount.empty()) {
    CheckWorkerCapabilities();
  } else {
    BecomeAccount(runAsAccount);
  }
}

}  // namespace Tarsk::WP
