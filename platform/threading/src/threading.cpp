#include "platform/threading.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::threading {
namespace {

namespace asio = boost::asio;

// The process-wide pool: an io_context run by a fixed set of threads. The
// system thread pool grows when its callbacks block; ours cannot, so it is
// sized generously for callbacks that wait for one another (a stop that waits
// for a running drain, a drain that waits for a lock).
class Pool {
 public:
  Pool() : guard_(asio::make_work_guard(io_)) {
    unsigned n = std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Never destroyed: callbacks may still be queued while static objects go away
// at exit, and the threads end with the process.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

std::chrono::milliseconds Ms(std::uint32_t ms) { return std::chrono::milliseconds(ms); }

// Runs a callback and keeps an exception from ending the pool thread.
template <typename F>
void RunGuarded(F& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

void Submit(std::function<void()> work) {
  asio::post(ThePool().io(), [w = std::move(work)]() mutable { RunGuarded(w); });
}

// ---------------------------------------------------------------------------
// Events and registered waits share one lock per event: the registration's
// armed/running state changes together with the event's signal.

struct WaitRegistration::State : std::enable_shared_from_this<WaitRegistration::State> {
  std::shared_ptr<Event::State> event;
  Callback callback;
  std::uint32_t timeout_ms = kInfinite;
  bool once = false;
  // Guarded by the event's mutex.
  bool armed = false;      // waiting for the event or the time-out
  bool scheduled = false;  // a run is queued or in progress
  bool ended = false;
  std::thread::id runner;
  std::uint64_t generation = 0;  // tells a stale time-out from the current one
  std::unique_ptr<asio::steady_timer> timer;
  std::condition_variable done;
};

struct Event::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool manual = false;
  bool signalled = false;
  std::list<std::shared_ptr<WaitRegistration::State>> registrations;
};

namespace {

using RegState = WaitRegistration::State;
using EvState = Event::State;

void RunRegistration(std::shared_ptr<RegState> reg, bool timed_out);

// Event lock held. Starts a run of an armed registration.
void ScheduleRun(const std::shared_ptr<RegState>& reg, bool timed_out) {
  reg->armed = false;
  reg->scheduled = true;
  ++reg->generation;
  if (reg->timer) reg->timer->cancel();
  asio::post(ThePool().io(), [reg, timed_out] { RunRegistration(reg, timed_out); });
}

// Event lock held. The registration waits again: at once when the event is
// set, else for the signal or the time-out.
void Arm(const std::shared_ptr<RegState>& reg) {
  EvState& ev = *reg->event;
  reg->armed = true;
  if (ev.signalled) {
    if (!ev.manual) ev.signalled = false;
    ScheduleRun(reg, false);
    return;
  }
  if (reg->timeout_ms != kInfinite) {
    if (!reg->timer) reg->timer = std::make_unique<asio::steady_timer>(ThePool().io());
    reg->timer->expires_after(Ms(reg->timeout_ms));
    std::uint64_t gen = ++reg->generation;
    std::weak_ptr<RegState> weak = reg;
    reg->timer->async_wait([weak, gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto r = weak.lock();
      if (!r) return;
      std::lock_guard lock(r->event->mutex);
      if (r->ended || !r->armed || r->generation != gen) return;
      ScheduleRun(r, true);
    });
  }
}

// Event lock held.
void Detach(const std::shared_ptr<RegState>& reg) {
  reg->ended = true;
  reg->armed = false;
  ++reg->generation;
  if (reg->timer) reg->timer->cancel();
  reg->event->registrations.remove(reg);
}

void RunRegistration(std::shared_ptr<RegState> reg, bool timed_out) {
  EvState& ev = *reg->event;
  {
    std::unique_lock lock(ev.mutex);
    if (reg->ended) {
      reg->scheduled = false;
      reg->done.notify_all();
      return;
    }
    reg->runner = std::this_thread::get_id();
  }
  auto call = [&] { reg->callback(timed_out); };
  RunGuarded(call);
  std::unique_lock lock(ev.mutex);
  reg->runner = std::thread::id();
  reg->scheduled = false;
  reg->done.notify_all();
  if (reg->ended) return;
  if (reg->once) {
    Detach(reg);
    return;
  }
  Arm(reg);
}

}  // namespace

Event::Event(bool manual_reset, bool initially_set) : state_(std::make_shared<State>()) {
  state_->manual = manual_reset;
  state_->signalled = initially_set;
}

Event::~Event() {
  // Registrations keep the state alive; they simply never fire again unless
  // their time-out passes.
}

bool Event::IsManualReset() const { return state_->manual; }

void Event::Set() {
  std::lock_guard lock(state_->mutex);
  state_->signalled = true;
  // Copy: a run that ends at once could change the list.
  std::vector<std::shared_ptr<RegState>> armed;
  for (auto& r : state_->registrations) {
    if (r->armed) armed.push_back(r);
  }
  for (auto& r : armed) {
    if (!state_->signalled) break;
    if (!state_->manual) state_->signalled = false;
    ScheduleRun(r, false);
  }
  state_->cv.notify_all();
}

void Event::Reset() {
  std::lock_guard lock(state_->mutex);
  state_->signalled = false;
}

bool Event::Wait(std::uint32_t ms) {
  std::unique_lock lock(state_->mutex);
  auto ready = [this] { return state_->signalled; };
  if (ms == kInfinite) {
    state_->cv.wait(lock, ready);
  } else if (!state_->cv.wait_for(lock, Ms(ms), ready)) {
    return false;
  }
  if (!state_->manual) state_->signalled = false;
  return true;
}

std::shared_ptr<WaitRegistration> WaitRegistration::Register(const Event& event, Callback callback,
                                                            std::uint32_t timeout_ms, bool once) {
  auto reg = std::make_shared<State>();
  reg->event = event.state();
  reg->callback = std::move(callback);
  reg->timeout_ms = timeout_ms;
  reg->once = once;
  std::lock_guard lock(reg->event->mutex);
  reg->event->registrations.push_back(reg);
  Arm(reg);
  return std::shared_ptr<WaitRegistration>(new WaitRegistration(reg));
}

WaitRegistration::~WaitRegistration() { Unregister(true); }

bool WaitRegistration::Unregister(bool wait) {
  auto& ev = *state_->event;
  std::unique_lock lock(ev.mutex);
  bool was_active = !state_->ended;
  if (was_active) Detach(state_);
  if (wait && state_->runner != std::this_thread::get_id()) {
    state_->done.wait(lock, [this] { return !state_->scheduled; });
  }
  return was_active;
}

// ---------------------------------------------------------------------------

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::int32_t count = 0;
  std::int32_t maximum = 0;
};

Semaphore::Semaphore(std::int32_t initial, std::int32_t maximum) : state_(std::make_unique<State>()) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    throw std::invalid_argument("invalid semaphore counts");
  }
  state_->count = initial;
  state_->maximum = maximum;
}

Semaphore::~Semaphore() = default;

bool Semaphore::Wait(std::uint32_t ms) {
  std::unique_lock lock(state_->mutex);
  auto ready = [this] { return state_->count > 0; };
  if (ms == kInfinite) {
    state_->cv.wait(lock, ready);
  } else if (!state_->cv.wait_for(lock, Ms(ms), ready)) {
    return false;
  }
  --state_->count;
  return true;
}

bool Semaphore::Release(std::int32_t count, std::int32_t* previous) {
  std::lock_guard lock(state_->mutex);
  if (count <= 0 || count > state_->maximum - state_->count) return false;
  if (previous) *previous = state_->count;
  state_->count += count;
  if (count == 1) {
    state_->cv.notify_one();
  } else {
    state_->cv.notify_all();
  }
  return true;
}

// ---------------------------------------------------------------------------

struct TimerQueue::Timer : std::enable_shared_from_this<TimerQueue::Timer> {
  std::mutex mutex;
  std::condition_variable done;
  std::function<void()> callback;
  std::chrono::milliseconds period{0};
  asio::steady_timer timer{ThePool().io()};
  bool deleted = false;
  bool running = false;
  std::thread::id runner;
  const void* owner = nullptr;  // the queue's state, to refuse a foreign queue
  std::weak_ptr<TimerQueue::State> queue;

  void Schedule() {  // lock held
    auto self = shared_from_this();
    timer.async_wait([self](const boost::system::error_code& ec) { self->Fire(ec); });
  }

  void Fire(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mutex);
      if (ec || deleted) return;
      running = true;
      runner = std::this_thread::get_id();
    }
    // The queue counts every run, also of timers deleted meanwhile, so that
    // its destruction waits for them all.
    QueueRun run(queue.lock());
    RunGuarded(callback);
    std::lock_guard lock(mutex);
    running = false;
    runner = std::thread::id();
    done.notify_all();
    if (deleted || period.count() == 0) return;
    auto next = timer.expiry() + period;
    auto now = asio::steady_timer::clock_type::now();
    while (next <= now) next += period;  // skip runs missed while this one ran
    timer.expires_at(next);
    Schedule();
  }

  // Returns false when deleted already.
  bool Delete(bool wait) {
    std::unique_lock lock(mutex);
    if (deleted) return false;
    deleted = true;
    timer.cancel();
    if (wait && runner != std::this_thread::get_id()) {
      done.wait(lock, [this] { return !running; });
    }
    return true;
  }
};

struct TimerQueue::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::set<std::shared_ptr<Timer>> timers;
  std::multiset<std::thread::id> runners;  // threads running a callback of this queue
};

TimerQueue::QueueRun::QueueRun(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->runners.insert(std::this_thread::get_id());
}

TimerQueue::QueueRun::~QueueRun() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->runners.erase(state_->runners.find(std::this_thread::get_id()));
  state_->idle.notify_all();
}

TimerQueue::TimerQueue() : state_(std::make_shared<State>()) {}

TimerQueue::~TimerQueue() {
  std::set<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(state_->mutex);
    timers.swap(state_->timers);
  }
  for (auto& t : timers) t->Delete(true);
  // Runs of timers deleted earlier may still be going; a callback that
  // destroys its own queue does not wait for itself.
  std::unique_lock lock(state_->mutex);
  const auto self = std::this_thread::get_id();
  state_->idle.wait(lock, [&] { return state_->runners.size() == state_->runners.count(self); });
}

TimerQueue::TimerHandle TimerQueue::CreateTimer(std::function<void()> callback, std::uint32_t due_ms,
                                                std::uint32_t period_ms) {
  auto t = std::make_shared<Timer>();
  t->callback = std::move(callback);
  t->period = Ms(period_ms);
  t->owner = state_.get();
  t->queue = state_;
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.insert(t);
  }
  std::lock_guard lock(t->mutex);
  t->timer.expires_after(Ms(due_ms));
  t->Schedule();
  return t;
}

bool TimerQueue::DeleteTimer(const TimerHandle& timer, bool wait) {
  if (!timer || timer->owner != state_.get()) return false;
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.erase(timer);
  }
  return timer->Delete(wait);
}

}  // namespace platform::threading
