// Registers the calling thread with the driver-synchronisation library for
// the life of a piece of work that touches files, also when the work fails.
#pragma once

#include "platform/fenn.h"

namespace Tarsk::WP {

using DriverCheck = platform::fenn::CheckScope;

}  // namespace Tarsk::WP
