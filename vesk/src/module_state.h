// The module's lock count: live objects plus the class factory's locks
// (DllCanUnloadNow answers S_OK at 0).
#pragma once

#include <cstdint>

namespace norvascr {

void ModuleLock(bool lock);
std::int32_t ModuleLockCount();

}  // namespace norvascr
