// Events, timer queues, the self-rearming periodic timer and thread-pool wait
// registrations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/threading.h"
#include "quenta/threading/semaphore.h"

namespace Quenta::threading {

// Registration flags.
inline constexpr std::uint32_t kExecuteDefault = 0x0;
inline constexpr std::uint32_t kExecuteOnlyOnce = 0x8;

class event {
 public:
  event(bool manual_reset, bool initial_state) : ev_(manual_reset, initial_state) {}
  void set() { ev_.Set(); }
  void reset() { ev_.Reset(); }
  // True when signalled within `milliseconds`.
  bool wait(std::uint32_t milliseconds = kInfinite) { return ev_.Wait(milliseconds); }
  platform::threading::Event& native() { return ev_; }

 private:
  platform::threading::Event ev_;
};

// A timer queue; destroying an owned queue deletes its timers and waits for
// running callbacks.
class timer_queue {
 public:
  timer_queue() : queue_(std::make_shared<platform::threading::TimerQueue>()) {}
  timer_queue(const timer_queue&) = delete;
  timer_queue& operator=(const timer_queue&) = delete;
  platform::threading::TimerQueue& native() { return *queue_; }

 private:
  std::shared_ptr<platform::threading::TimerQueue> queue_;
};

// A timer of a queue: the pair (queue, timer), both empty when none is held.
class queue_timer {
 public:
  queue_timer() = default;
  // Raises std::runtime_error "Can't create timer queue timer" on failure.
  // A timer held before is deleted, waiting for a run of it in progress.
  void create(timer_queue& queue, std::function<void()> callback, std::uint32_t due, std::uint32_t period);
  // Does nothing when no timer is held; raises std::runtime_error "Timer queue
  // timer was created in another queue" when `queue` is not the timer's; else
  // deletes the timer (waiting for a running callback when `wait`) and clears
  // the pair.
  void remove(timer_queue& queue, bool wait);
  bool empty() const { return timer_ == nullptr; }

 private:
  friend class periodic_timer;
  timer_queue* queue_ = nullptr;
  platform::threading::TimerQueue::TimerHandle timer_;
};

// Runs a callback after `due` ms and then `period` ms after each run has
// returned: runs never overlap. Idle after construction, armed after Start,
// idle again after Cancel. Destruction waits for a run still finishing
// (unless it happens inside that run).
class periodic_timer {
 public:
  using callback_type = void (*)(void*);

  periodic_timer() = default;
  ~periodic_timer();
  periodic_timer(const periodic_timer&) = delete;
  periodic_timer& operator=(const periodic_timer&) = delete;

  // Call on an idle timer. Raises std::runtime_error "Can't create timer queue
  // timer" when the timer cannot be made.
  void Start(timer_queue& queue, callback_type callback, void* data, std::uint32_t due, std::uint32_t period);
  void Start(timer_queue& queue, std::function<void()> callback, std::uint32_t due, std::uint32_t period);
  // Stops the timer and waits for a running callback; from inside the
  // callback it does not wait. A run still in progress does not re-arm.
  void Cancel();
  void Stop() { Cancel(); }

 private:
  void Tick();

  std::mutex lock_;
  std::condition_variable idle_;
  int ticks_running_ = 0;
  std::thread::id tick_thread_;
  timer_queue* queue_ = nullptr;
  queue_timer current_;
  std::function<void()> callback_;
  std::uint32_t due_ = 0;
  std::uint32_t period_ = 0;
};

// One registered wait of the thread pool.
class wait_registration {
 public:
  using callback_type = std::function<void(bool timed_out)>;

  wait_registration() = default;
  ~wait_registration() { Unregister(true); }
  wait_registration(const wait_registration&) = delete;
  wait_registration& operator=(const wait_registration&) = delete;

  // Unregisters first (waiting), then registers; true when it succeeded.
  bool Register(event& object, callback_type callback, std::uint32_t milliseconds, std::uint32_t flags);
  // False when nothing is registered; else ends the registration (waiting
  // for a running callback when `wait`, except from inside it) and returns
  // true.
  bool Unregister(bool wait);
  bool registered() const { return handle_ != nullptr; }

 private:
  std::shared_ptr<platform::threading::WaitRegistration> handle_;
};

}  // namespace Quenta::threading
