// Names for endpoints in the abstract namespace that nobody can take first.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::rpc {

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
