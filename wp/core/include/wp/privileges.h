// What the worker keeps of its privileges once it has started.
//
// A worker started as root keeps only the capabilities that scanning,
// quarantine and on-access interception need:
//   CAP_DAC_READ_SEARCH   read every file it scans (effective)
//   CAP_DAC_OVERRIDE,     delete, disinfect or move an infected file where
//   CAP_FOWNER, CAP_CHOWN its owner keeps it, with its owner and mode (effective)
//   CAP_SYS_ADMIN         set up on-access interception (permitted only: the
//                         on-access task makes it effective on its thread)
// and drops the rest from its permitted and bounding sets.
//
// A worker for a task that runs as another account is started with
// NORVA_WP_ACCOUNT naming that account. Started as root, it takes the
// account for good once its endpoint, its registration and its settings key
// (which need root) are done; started as that account already, it only
// checks. Either way it then runs with exactly the account's user, group
// and groups, and no capability at all, or does not run.
#pragma once

#include <string>

#include "platform/security.h"

namespace Tarsk::WP {

inline constexpr char kRunAsVariable[] = "NORVA_WP_ACCOUNT";

platform::security::PrivilegeMask WorkerPermittedCapabilities();
platform::security::PrivilegeMask WorkerEffectiveCapabilities();

// The account named by NORVA_WP_ACCOUNT; empty when the worker runs as the
// service's own account.
std::wstring RunAsAccount();

// Drops to what the worker keeps, or takes the run-as account. Call before
// the worker starts threads. Raises Tarsk::Win32Error (access denied, no
// such user) when the worker cannot end up as it should; nothing is to run
// then.
void SettlePrivileges(const std::wstring& runAsAccount);

}  // namespace Tarsk::WP
