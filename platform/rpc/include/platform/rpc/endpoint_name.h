// Names of endpoints: how long the name of a socket file in the run-time
// folder may be, and names for endpoints in the abstract namespace that nobody
// can take first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::rpc {

// The longest path a socket file may have: the run-time folder's path, "/"
// and the endpoint's name (a socket address holds 108 bytes, the last a zero).
inline constexpr std::size_t kSocketPathMax = 107;
// The largest process id Linux gives (its pid_max is at most 4194304): the
// widest pid an endpoint's name carries.
inline constexpr std::int32_t kLargestPid = 4194303;
// The longest name of an endpoint that the product serves from a socket file
// in the run-time folder, its pid the largest: a worker's
// "norva_tarsk_wp:4194303" and a script checker's "norva_scm:4194303:9999".
// Every such socket fits below a run-time folder whose path has at most
// kSocketPathMax - 1 - kLongestFolderEndpointName bytes (84). ./run.sh reads
// both figures from these two lines to bound the path of its checkout.
inline constexpr std::size_t kLongestFolderEndpointName = 22;

// A name for an endpoint in the abstract namespace, where any account may
// bind any name first: `prefix`, the process id, "_" and 128 bits from the
// kernel's random source, written in 26 letters and digits. The random part
// is drawn once per process, so the process's names stay the same while it
// runs; nobody else can tell them in advance. kGenFailure when the kernel
// gives no random bytes (then there is no name, rather than a guessable
// one); kRpcInvalidEndpointFormat when the name does not fit an abstract
// address (AbstractAddress, whose length does not depend on the run-time
// folder's path: 50 to 54 bytes for the product's prefixes always fit).
Status UnpredictableEndpointName(std::wstring_view prefix, std::wstring& name);

}  // namespace platform::rpc
