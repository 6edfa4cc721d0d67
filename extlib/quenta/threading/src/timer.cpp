#include "quenta/threading/timer.h"

#include <stdexcept>
#include <utility>

#include "quenta/error.h"

namespace Quenta::threading {

void queue_timer::create(timer_queue& queue, std::function<void()> callback, std::uint32_t due,
                         std::uint32_t period) {
  platform::threading::TimerQueue::TimerHandle t;
  try {
    t = queue.native().CreateTimer(std::move(callback), due, period);
  } catch (const std::exception&) {
    t = nullptr;
  }
  if (!t) throw std::runtime_error("Can't create timer queue timer");
  // A timer held before is replaced: it is deleted, waiting for a run of it
  // that is still going, so that it never fires beside the new one.
  queue_timer replaced;
  replaced.queue_ = std::exchange(queue_, &queue);
  replaced.timer_ = std::exchange(timer_, std::move(t));
  if (replaced.timer_) replaced.queue_->native().DeleteTimer(replaced.timer_, true);
}

void queue_timer::remove(timer_queue& queue, bool wait) {
  if (!timer_) return;
  if (queue_ != &queue) throw std::runtime_error("Timer queue timer was created in another queue");
  auto t = std::move(timer_);
  timer_ = nullptr;
  queue_ = nullptr;
  queue.native().DeleteTimer(t, wait);
}

periodic_timer::~periodic_timer() {
  try {
    Cancel();
  } catch (const std::exception&) {
  }
  // A run that cancelled its own timer may still be finishing on its thread.
  std::unique_lock guard(lock_);
  if (tick_thread_ != std::this_thread::get_id()) {
    idle_.wait(guard, [this] { return ticks_running_ == 0; });
  }
}

void periodic_timer::Start(timer_queue& queue, callback_type callback, void* data, std::uint32_t due,
                           std::uint32_t period) {
  Start(queue, [callback, data] { callback(data); }, due, period);
}

void periodic_timer::Start(timer_queue& queue, std::function<void()> callback, std::uint32_t due,
                           std::uint32_t period) {
  queue_timer replaced;
  {
    std::lock_guard guard(lock_);
    std::swap(replaced, current_);
    queue_ = &queue;
    callback_ = std::move(callback);
    due_ = due;
    period_ = period;
    current_.create(queue, [this] { Tick(); }, due, 0);
  }
  // Started again while armed: the old timer goes, after the lock was left
  // (a run of it needs the lock to finish).
  if (!replaced.empty()) replaced.remove(*replaced.queue_, true);
}

void periodic_timer::Tick() {
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    callback = callback_;
    ++ticks_running_;
    tick_thread_ = std::this_thread::get_id();
  }
  try {
    if (callback) callback();
  } catch (...) {
    Quenta::LogLostError("timer callback failed");
  }
  std::lock_guard guard(lock_);
  --ticks_running_;
  tick_thread_ = std::thread::id();
  if (!current_.empty()) {  // not cancelled meanwhile
    current_.remove(*queue_, false);
    try {
      current_.create(*queue_, [this] { Tick(); }, period_, 0);
    } catch (const std::exception&) {
    }
  }
  idle_.notify_all();
}

void periodic_timer::Cancel() {
  queue_timer taken;
  timer_queue* queue = nullptr;
  {
    std::lock_guard guard(lock_);
    std::swap(taken, current_);
    queue = queue_;
  }
  if (!taken.empty()) taken.remove(*queue, true);
}

bool wait_registration::Register(event& object, callback_type callback, std::uint32_t milliseconds,
                                 std::uint32_t flags) {
  Unregister(true);
  try {
    handle_ = platform::threading::WaitRegistration::Register(object.native(), std::move(callback), milliseconds,
                                                              (flags & kExecuteOnlyOnce) != 0);
  } catch (const std::exception&) {
    handle_ = nullptr;
  }
  return handle_ != nullptr;
}

bool wait_registration::Unregister(bool wait) {
  if (!handle_) return false;
  auto h = std::move(handle_);
  handle_ = nullptr;
  h->Unregister(wait);
  return true;
}

}  // namespace Quenta::threading
