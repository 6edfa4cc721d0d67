// What the main service and the worker program agree on about a worker's
// start: the variable naming a run-as task's account, and the capabilities a
// worker started as root may hold (bit n: capability n).
#pragma once

#include <linux/capability.h>

#include <cstdint>

namespace Tarsk::Rpc {

// Names the account a worker for a run-as task takes.
inline constexpr char kWorkerRunAsVariable[] = "NORVA_WP_ACCOUNT";

// Effective in the worker: reading every file it scans, and acting on an
// infected file with its owner and mode kept.
inline constexpr std::uint64_t kWorkerEffectiveCapabilities =
    (std::uint64_t{1} << CAP_DAC_READ_SEARCH) | (std::uint64_t{1} << CAP_DAC_OVERRIDE) |
    (std::uint64_t{1} << CAP_FOWNER) | (std::uint64_t{1} << CAP_CHOWN);
// Permitted: those, and on-access interception's (effective only on the
// threads that set it up).
inline constexpr std::uint64_t kWorkerPermittedCapabilities =
    kWorkerEffectiveCapabilities | (std::uint64_t{1} << CAP_SYS_ADMIN);
// Held besides by a run-as worker started as root until it takes its account.
inline constexpr std::uint64_t kWorkerIdentityCapabilities =
    (std::uint64_t{1} << CAP_SETUID) | (std::uint64_t{1} << CAP_SETGID);

}  // namespace Tarsk::Rpc
