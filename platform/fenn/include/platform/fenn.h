// The driver-synchronisation calls that every process of the product makes
// around work that touches files.
//
//   Fenn_Init()        once per process at start-up (each successful call is
//                      counted and needs its own Fenn_Done)
//   Fenn_SetCheck()    at the start of a piece of work on this thread
//   Fenn_Remove()      at its end, only when Fenn_SetCheck answered non-zero
//   Fenn_Done()        at stop
//
// There is no driver to register threads with here: the on-access filter
// (platform/fsfilter) leaves the product's own processes alone by process id.
// The library keeps the contract of the calls and writes every imbalance to
// the logger "fenn" at level 200: a Remove without a check, a thread that
// ends with checks still set, a Done without Init, checks still set when the
// last Done comes, and a check asked for before Init.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Non-zero on success (the same value for every call of a process).
std::uintptr_t Fenn_Init(void);
// Non-zero when the calling thread is now registered; 0 before Fenn_Init.
int Fenn_SetCheck(void);
void Fenn_Remove(void);
void Fenn_Done(void);
}

namespace platform::fenn {

// Checks set and not yet removed on the calling thread.
int ChecksOnThisThread();
// Checks set and not yet removed on every thread of the process.
std::size_t OpenChecks();
// Imbalances reported so far (each was written to the log).
std::uint64_t Imbalances();
// True between the first Fenn_Init and the last Fenn_Done.
bool Initialised();

// A piece of work registered for its duration: Fenn_SetCheck at the start,
// Fenn_Remove at the end (also when the work fails) when the check was set.
class CheckScope {
 public:
  CheckScope() : checked_(Fenn_SetCheck() != 0) {}
  ~CheckScope() {
    if (checked_) Fenn_Remove();
  }
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  const bool checked_;
};

}  // namespace platform::fenn
