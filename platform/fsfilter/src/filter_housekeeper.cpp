// The file filter's watchdog: allows the requests held past their deadline, logs what was allowed
// without a scan, and watches new mounts.
#include <unistd.h>

#include <algorithm>

#include "filter_internal.h"
#include "platform/logging.h"

namespace platform::fsfilter {
namespace {

// Runs one thread that, on each pass, answers held requests past their deadline with an allow,
// rereads the mount table if a change was flagged, and logs at most once a second how far the loss
// counters have grown. Requests wait in the held map under held_lock, which the loop gives up
// while it works. Yield moves a deadline under that same lock, so it and the watchdog agree on who
// came first.
const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("fsfilter");
  return log;
}

}  // namespace

// A request is taken for late only under the lock that Yield takes, with
// its deadline looked at once more: a yield that came after the request
// was found overdue keeps it held, one that comes after it was taken
// finds it answered.
void Filter::Impl::AnswerOverdue() {
  const Clock::time_point now = Clock::now();
  // The shared pointers keep each request alive once the lock is dropped, even if it leaves the
  // held map meanwhile.
  std::vector<std::shared_ptr<Request>> overdue;
  {
    std::lock_guard guard(held_lock);
    for (const auto& [id, r] : held)
      if (r->deadline() <= now) overdue.push_back(r);
  }
  if (watchdog_hook) watchdog_hook(overdue.size());
  for (const auto& r : overdue) {
    {
      std::lock_guard guard(held_lock);
      // The deadline is tested before the exchange: the other way round, a request that was just
      // extended would be marked answered with nobody left to respond.
      if (r->deadline() > now || r->answered_.exchange(true)) continue;
    }
    late.fetch_add(1, std::memory_order_relaxed);
    Release(*r);
    Respond(*r, Verdict::kAllow);
  }
}

// A deadline only ever moves later: with 3 s left, a yield of 1 s changes nothing and one of 5 s
// stores now plus 5 s; both return true.
bool Filter::Impl::Yield(Request& r, std::chrono::milliseconds time) {
  const std::int64_t wanted = Ticks(Clock::now() + time);
  std::lock_guard guard(held_lock);
  if (!r.needs_verdict() || r.answered()) return false;
  if (r.deadline_ns_.load() < wanted) r.deadline_ns_.store(wanted);
  return true;
}

void Filter::Impl::HandleMountChanges() {
  if (!mounts_fd) return;
  std::string text;
  char chunk[8192];
  ssize_t n;
  std::size_t offset = 0;
  // Reading from an explicit offset starts over at 0 on each call, so the one descriptor serves
  // every reread.
  while ((n = ::pread(mounts_fd.get(), chunk, sizeof chunk, static_cast<off_t>(offset))) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
    offset += static_cast<std::size_t>(n);
  }
  std::vector<Mount> now = ParseMountInfo(text);
  std::vector<Mount> appeared;
  {
    std::lock_guard guard(watch_lock);
    for (const Mount& m : now) {
      // Compared by id, not by path: a second mount over the same folder counts as new.
      const bool known =
          std::any_of(known_mounts.begin(), known_mounts.end(), [&](const Mount& k) { return k.id == m.id; });
      if (!known) appeared.push_back(m);
    }
    // Replacing the whole list also drops unmounted ids, so one the kernel uses again is seen as
    // new.
    known_mounts = now;
  }
  for (const Mount& m : appeared) {
    if (!handler.watch_new_mount || !handler.watch_new_mount(m)) continue;
    if (AddWatch(Watch{m.mount_point, true}) != status::kSuccess) continue;
    auto r = std::shared_ptr<Request>(
        new Request(RequestKind::kMount, next_id.fetch_add(1), -1, 0, Clock::now(), Clock::now()));
    r->path_ = m.mount_point;
    r->have_path_ = true;
    Enqueue(std::move(r));
  }
}

void Filter::Impl::HousekeeperLoop() {
  std::uint64_t logged_overflow = 0, logged_late = 0, logged_lost = 0;
  Clock::time_point last_log = Clock::now();
  std::unique_lock guard(held_lock);
  while (!housekeeper_stop) {
    // Without a predicate, a timeout, a notify or a spurious wakeup all just start a pass.
    housekeeper_cv.wait_for(guard, std::chrono::milliseconds(50));
    if (housekeeper_stop) break;
    const bool mounts = std::exchange(mounts_changed, false);
    guard.unlock();
    AnswerOverdue();
    if (mounts) HandleMountChanges();
    if (Clock::now() - last_log >= std::chrono::seconds(1)) {
      last_log = Clock::now();
      // The counters are running totals: 12 after a logged 7 reports 5.
      const std::uint64_t o = overflow.load(), l = late.load(), d = lost.load();
      if (o != logged_overflow)
        NORVA_LOG(Log(), logging::levels::warning, "Filter",
                  (o - logged_overflow) << " accesses allowed without a scan: the request queue was full");
      if (l != logged_late)
        NORVA_LOG(Log(), logging::levels::warning, "Filter",
                  (l - logged_late) << " accesses allowed without a verdict at their deadline");
      if (d != logged_lost)
        NORVA_LOG(Log(), logging::levels::warning, "Filter", (d - logged_lost) << " notices lost: a queue was full");
      logged_overflow = o, logged_late = l, logged_lost = d;
    }
    guard.lock();
  }
}

void Filter::SetDeadline(std::chrono::milliseconds deadline) { impl_->deadline_ms = deadline.count(); }

bool Filter::Yield(Request& request, std::chrono::milliseconds time) { return impl_->Yield(request, time); }

void Filter::SetWatchdogHookForTesting(std::function<void(std::size_t)> hook) {
  impl_->watchdog_hook = std::move(hook);
}

// Values are read one after another, not as one snapshot, so a request on the move may show up in
// two of the sizes or in none.
Filter::Counters Filter::counters() const {
  const Impl& d = *impl_;
  Counters c;
  c.received = d.received.load();
  c.from_cache = d.from_cache.load();
  c.overflow = d.overflow.load();
  c.late = d.late.load();
  c.exempt = d.exempted.load();
  c.denied = d.denied.load();
  c.notifications = d.notifications.load();
  c.lost = d.lost.load();
  c.taken_over = d.taken_over;
  c.orphaned = d.orphaned;
  {
    std::lock_guard guard(d.queue_lock);
    c.queued = d.queue.size() + d.background.size();
  }
  {
    std::lock_guard guard(d.held_lock);
    c.held = d.held.size();
  }
  {
    std::lock_guard guard(d.checking_lock);
    c.checking = d.checking.size();
  }
  return c;
}

}  // namespace platform::fsfilter
