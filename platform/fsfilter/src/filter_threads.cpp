// The file filter's queues and the interceptor and check threads that serve them.
#include <sched.h>

#include <algorithm>

#include "filter_internal.h"

namespace platform::fsfilter {

void Filter::Impl::Enqueue(std::shared_ptr<Request> r) {
  const bool permission = r->needs_verdict();
  {
    std::lock_guard guard(queue_lock);
    auto& target = r->kind() == RequestKind::kCloseWrite ? background : queue;
    if (target.size() < options.queue_limit && !stopping) {
      if (permission) {
        std::lock_guard held_guard(held_lock);
        held.emplace(r->id(), r);
      }
      const bool notice = &target == &background;
      target.push_back(std::move(r));
      if (notice && check_threads())
        background_cv.notify_one();
      else
        queue_cv.notify_one();
      return;
    }
  }
  if (permission) {
    r->answered_ = true;
    if (!stopping_now()) overflow.fetch_add(1, std::memory_order_relaxed);
    Respond(*r, Verdict::kAllow);
  } else if (r->kind() == RequestKind::kCloseWrite) {
    // Too many written files to check them all: this one is checked at
    // its next open; only what it was known as is forgotten here.
    Forget(*r);
  } else {
    lost.fetch_add(1, std::memory_order_relaxed);
  }
}

// An interceptor thread takes accesses first; without check threads, a
// notice when no access waits, and on all threads but one, which stays
// free for the next access. Notices left at the stop are dropped.
std::shared_ptr<Request> Filter::Impl::Next(Role role) {
  std::unique_lock guard(queue_lock);
  if (role == Role::kCheck) {
    background_cv.wait(guard, [&] { return stopping || !background.empty(); });
    if (stopping) return nullptr;
    std::shared_ptr<Request> r = std::move(background.front());
    background.pop_front();
    return r;
  }
  const std::size_t all_but_one = std::max(1u, options.threads) - (options.threads > 1 ? 1 : 0);
  queue_cv.wait(guard, [&] {
    const std::size_t limit = !check_threads() || helping() ? all_but_one : 0;
    return stopping || !queue.empty() || (!background.empty() && background_running < limit);
  });
  if (queue.empty() && stopping) return nullptr;
  auto& source = !queue.empty() ? queue : background;
  if (&source == &background) ++background_running;
  std::shared_ptr<Request> r = std::move(source.front());
  source.pop_front();
  return r;
}

void Filter::Impl::BackgroundDone() {
  {
    std::lock_guard guard(queue_lock);
    --background_running;
  }
  queue_cv.notify_one();
}

// Marks the file as checked by this thread; false when another thread
// checks it already. With `wait` (an access), first waits (up to `until`)
// for a check that accesses wait for, and the file is then not marked; a
// check that accesses do not wait for is joined instead: this thread checks
// it too, and later accesses wait for this one. Without `wait` (a written
// file), a check of other content (an access answered just before the
// write, whose thread has not yet left) is joined too.
bool Filter::Impl::BeginCheck(const FileIdentity& id, bool wait, bool waited_for, Clock::time_point until) {
  const auto key = std::make_pair(id.device, id.inode);
  std::unique_lock guard(checking_lock);
  auto it = checking.find(key);
  if (it == checking.end()) {
    checking.emplace(key, Checking{1, waited_for ? 1u : 0u, id});
    return true;
  }
  if (!wait) {
    if (it->second.content.SameContent(id)) return false;
    ++it->second.threads;
    if (waited_for) ++it->second.waited_for;
    it->second.content = id;
    return true;
  }
  if (it->second.waited_for == 0) {
    ++it->second.threads;
    it->second.waited_for = 1;
    it->second.content = id;
    return true;
  }
  checking_cv.wait_until(guard, until, [&] {
    const auto now = checking.find(key);
    return now == checking.end() || now->second.waited_for == 0;
  });
  return false;
}

void Filter::Impl::EndCheck(const FileIdentity& id, bool waited_for) {
  {
    std::lock_guard guard(checking_lock);
    const auto it = checking.find(std::make_pair(id.device, id.inode));
    if (it != checking.end()) {
      if (waited_for && it->second.waited_for > 0) --it->second.waited_for;
      if (--it->second.threads == 0) checking.erase(it);
    }
  }
  checking_cv.notify_all();
}

void Filter::Impl::CallHandler(Request& r) {
  if (!handler.request) return;
  try {
    handler.request(r);
  } catch (...) {
    // The handler's own failure never leaves the access waiting.
  }
}

// Interceptor threads help with written files for a while (see helping).
void Filter::Impl::StartHelping() {
  if (!check_threads() || helping()) return;
  {
    std::lock_guard guard(queue_lock);
    if (background.empty()) return;
    help_until_ns = Ticks(Clock::now() + kHelpTime);
  }
  queue_cv.notify_all();
}

void Filter::Impl::Process(Request& r, Role role) {
  FileIdentity id;
  const bool known = r.kind() != RequestKind::kMount && r.identity(id);
  if (r.kind() == RequestKind::kCloseWrite) {
    Forget(r);
    r.generation_ = cache.generation();
    // Nothing to check when the file is known clean already or another
    // thread checks it (an access to it).
    // A check at normal priority is waited for by the accesses to it.
    const bool waited_for = role == Role::kInterceptor;
    if (known && !cache.Contains(id) && BeginCheck(id, false, waited_for, {})) {
      CallHandler(r);
      EndCheck(id, waited_for);
    }
    notifications.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (r.kind() == RequestKind::kMount) {
    CallHandler(r);
    notifications.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::uint64_t generation = cache.generation();
  if (known && cache.Contains(id)) {
    Answer(r, Verdict::kAllow, true, generation, &from_cache);
    return;
  }
  // A thread that checks the same file now (after its close, or for
  // another access) is waited for: its verdict may answer this one too.
  const bool mine = known && BeginCheck(id, true, true, r.deadline());
  if (known && !mine) {
    generation = cache.generation();
    if (cache.Contains(id)) {
      Answer(r, Verdict::kAllow, true, generation, &from_cache);
      return;
    }
  }
  r.generation_ = generation;
  StartHelping();
  CallHandler(r);
  if (mine) EndCheck(id, true);
  AllowNow(r);
}

void Filter::Impl::WorkerLoop(Role role) {
  if (role == Role::kCheck) {
    // Checks of written files wait for idle processors; nothing fails
    // without it.
    sched_param param{};
    [[maybe_unused]] const int rc = ::sched_setscheduler(0, SCHED_IDLE, &param);
  }
  if (handler.thread_started) handler.thread_started();
  while (std::shared_ptr<Request> r = Next(role)) {
    if (!stopping_now())
      Process(*r, role);
    else
      AllowNow(*r);
    if (role == Role::kInterceptor && r->kind() == RequestKind::kCloseWrite) BackgroundDone();
  }
  if (handler.thread_stopped) handler.thread_stopped();
}

bool Filter::Impl::stopping_now() {
  std::lock_guard guard(queue_lock);
  return stopping;
}

}  // namespace platform::fsfilter
