/*
 * Counts library users and per-thread checks, and logs each mismatch between them. Every thread
 * owns a thread-local record that enters a shared set at its first successful check and leaves it
 * when the thread ends, so the totals and the last Fenn_Done can look across threads. One mutex
 * guards the use count, the set and the depths; the imbalance counter is atomic because it is also
 * touched without that mutex.
 */
#include "platform/fenn.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/logging.h"

namespace {

struct ThreadChecks;

// Process-wide state; never destroyed, so threads that end during exit still
// find it.
struct State {
  std::mutex lock;
  std::uint32_t uses = 0;
  // Points into thread-local storage; an entry stays valid because ~ThreadChecks erases it before
  // the record goes away.
  std::set<ThreadChecks*> threads;
  std::atomic<std::uint64_t> imbalances{0};
};

State& state() {
  static State* s = new State;
  return *s;
}

const logging::logger& log() {
  static const logging::logger l = logging::log_manager::default_manager().get_logger("fenn");
  return l;
}

constexpr std::uintptr_t kHandle = 0x46454E4E;  // any non-zero value

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Must not take the state lock: Fenn_Remove and Fenn_Done call it while holding that non-recursive
// mutex. A count of 0 leaves the "checks" part out of the message.
void ReportImbalance(const char* where, const char* what, long tid, int count = 0) {
  state().imbalances.fetch_add(1, std::memory_order_relaxed);
  NORVA_LOG(log(), logging::levels::error, where,
            what << " (thread " << tid << (count ? ", checks " : "") << (count ? std::to_string(count) : "") << ")");
}

// The checks of one thread; registered while it holds any.
struct ThreadChecks {
  // Changed by the owning thread alone, but under the lock, because OpenChecks and Fenn_Done read
  // it from other threads.
  int depth = 0;
  // Taken when the owning thread creates the record, so Fenn_Done can name that thread while
  // running on another.
  long tid = ThreadId();
  // Stays true at depth 0 until the thread ends, so the set can hold threads without open checks.
  bool registered = false;

  ~ThreadChecks() {
    if (depth > 0) ReportImbalance("Fenn", "thread ended with checks still set", tid, depth);
    if (registered) {
      std::lock_guard guard(state().lock);
      state().threads.erase(this);
    }
  }
};

ThreadChecks& this_thread() {
  thread_local ThreadChecks checks;
  return checks;
}

}  // namespace

extern "C" {

std::uintptr_t Fenn_Init(void) {
  std::lock_guard guard(state().lock);
  ++state().uses;
  return kHandle;
}

int Fenn_SetCheck(void) {
  ThreadChecks& mine = this_thread();
  std::lock_guard guard(state().lock);
  if (state().uses == 0) {
    state().imbalances.fetch_add(1, std::memory_order_relaxed);
    NORVA_LOG(log(), logging::levels::error, "Fenn_SetCheck", "called before Fenn_Init (thread " << mine.tid << ")");
    return 0;
  }
  if (!mine.registered) {
    state().threads.insert(&mine);
    mine.registered = true;
  }
  ++mine.depth;
  return 1;
}

// Does not look at the use count, so a Remove that comes after the last Fenn_Done still balances
// its thread.
void Fenn_Remove(void) {
  ThreadChecks& mine = this_thread();
  std::lock_guard guard(state().lock);
  if (mine.depth == 0) {
    ReportImbalance("Fenn_Remove", "no check set on this thread", mine.tid);
    return;
  }
  --mine.depth;
}

void Fenn_Done(void) {
  std::lock_guard guard(state().lock);
  if (state().uses == 0) {
    ReportImbalance("Fenn_Done", "called without Fenn_Init", ThreadId());
    return;
  }
  // With two Inits, the first Done leaves 1 and returns here; the second reaches 0 and looks for
  // open checks.
  if (--state().uses > 0) return;
  for (const ThreadChecks* t : state().threads)
    if (t->depth > 0) ReportImbalance("Fenn_Done", "checks still set at stop", t->tid, t->depth);
}

}  // extern "C"

namespace platform::fenn {

int ChecksOnThisThread() {
  ThreadChecks& mine = this_thread();
  std::lock_guard guard(state().lock);
  return mine.depth;
}

std::size_t OpenChecks() {
  std::lock_guard guard(state().lock);
  std::size_t total = 0;
  for (const ThreadChecks* t : state().threads) total += static_cast<std::size_t>(t->depth);
  return total;
}

std::uint64_t Imbalances() { return state().imbalances.load(std::memory_order_relaxed); }

bool Initialised() {
  std::lock_guard guard(state().lock);
  return state().uses > 0;
}

}  // namespace platform::fenn
