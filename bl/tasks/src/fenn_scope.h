// A piece of work registered with the driver-synchronisation library for
// its duration (platform/fenn.h).
#pragma once

#include "platform/fenn.h"

namespace Tarsk::BL::detail {

using FennCheckScope = platform::fenn::CheckScope;

}  // namespace Tarsk::BL::detail
