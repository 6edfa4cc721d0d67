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
// (which need root) are done, so the main service admits its registration as
// root and its later calls as the account; started as that account already,
// it only checks. Either way it then runs with exactly the account's user,
// group and groups, and no capability at all, or does not run.
#pragma once

#include <string>

#include "ipc/worker_start.h"
#include "platform/security.h"

namespace Tarsk::WP {

inline constexpr const char* kRunAsVariable = Rpc::kWorkerRunAsVariable;

platform::security::PrivilegeMask WorkerPermittedCapabilities();
platform::security::PrivilegeMask WorkerEffectiveCapabilities();

// The account named by NORVA_WP_ACCOUNT; empty when the worker runs as the
// service's own account.
std::wstring RunAsAccount();

// The first step of the process, before any thread starts (the logging
// library starts threads of its own): drops every capability the worker
// does not keep. A run-as worker started as root keeps what it needs to take
// its account until it does. Raises Tarsk::Win32Error when that fails.
void RestrictPrivilegesAtStart(const std::wstring& runAsAccount);

// Once the worker has what needs root (its endpoint, its registration and
// its settings key) and before it starts threads of its own: a run-as worker
// takes its account and checks that it runs as exactly that account with no
// capability left; any other worker checks that no thread kept more than it
// should. Raises Tarsk::Win32Error (access denied, no such user) when the
// worker cannot end up as it should; nothing is to run then.
void SettlePrivileges(const std::wstring& runAsAccount);

}  // namespace Tarsk::WP
