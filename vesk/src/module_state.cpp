/*
 * Keeps the module's lock count in one atomic, shared by all threads.
 */
#include "module_state.h"

#include <atomic>

namespace norvascr {

namespace {
std::atomic<std::int32_t> g_locks{0};
}

void ModuleLock(bool lock) { lock ? ++g_locks : --g_locks; }
std::int32_t ModuleLockCount() { return g_locks.load(); }

}  // namespace norvascr
