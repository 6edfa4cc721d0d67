// Thread pool, one-shot and periodic timers, registered waits, events and
// semaphores: what the rest of the system uses in place of the Windows thread
// pool, timer queues and kernel wait objects.
//
// Every callback runs on a thread of the process-wide pool. Deleting a timer or
// a wait registration with `wait` set blocks until a callback that is running
// on another thread has returned; called from inside that very callback it
// does not wait (so a callback may stop its own timer without deadlocking).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::threading {

// Wait without time-out.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Queues `work` on the process-wide pool (QueueUserWorkItem).
void Submit(std::function<void()> work);

// A kernel-style event: manual reset stays set until Reset; auto reset lets
// exactly one waiter (or one registered wait) through per Set.
class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was signalled within `ms` milliseconds (kInfinite: no
  // time-out); an auto-reset event is consumed by the successful wait.
  bool Wait(std::uint32_t ms);
  void Wait() { Wait(kInfinite); }
  bool IsManualReset() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore with a maximum count.
class Semaphore {
 public:
  // Fails with std::invalid_argument when maximum <= 0, initial < 0 or
  // initial > maximum.
  Semaphore(std::int32_t initial, std::int32_t maximum);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // True when one unit was taken within `ms` milliseconds.
  bool Wait(std::uint32_t ms);
  void Wait() { Wait(kInfinite); }
  // Adds `count` units. False (and nothing changes) when count <= 0 or the
  // count would pass the maximum; else true with the count before in
  // `previous` when given.
  bool Release(std::int32_t count, std::int32_t* previous = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A set of timers whose callbacks run on the pool. Destroying the queue
// deletes every timer still in it and waits for running callbacks (also of
// timers deleted before).
class TimerQueue {
 public:
  struct Timer;
  using TimerHandle = std::shared_ptr<Timer>;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Fires `callback` after `due_ms`, then every `period_ms` when that is not 0
  // (a periodic timer's runs never overlap: a run that is late is skipped
  // rather than started beside the one still running).
  TimerHandle CreateTimer(std::function<void()> callback, std::uint32_t due_ms, std::uint32_t period_ms);
  // Removes the timer: no further run starts. With `wait`, waits for a run in
  // progress on another thread. False when the timer does not belong to this
  // queue or was deleted already.
  bool DeleteTimer(const TimerHandle& timer, bool wait);

 private:
  struct State;
  // Marks a callback of this queue as running for its lifetime.
  class QueueRun {
   public:
    explicit QueueRun(std::shared_ptr<State> state);
    ~QueueRun();
    QueueRun(const QueueRun&) = delete;
    QueueRun& operator=(const QueueRun&) = delete;

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_;
};

// A registered wait on an Event (RegisterWaitForSingleObject). The callback
// gets true when it runs because the time-out passed. Runs of one
// registration never overlap: a signal that arrives during a run is delivered
// after it.
class WaitRegistration {
 public:
  struct State;
  using Callback = std::function<void(bool timed_out)>;

  // `timeout_ms` kInfinite: no time-out. With `once`, the registration ends
  // after its first run.
  static std::shared_ptr<WaitRegistration> Register(const Event& event, Callback callback, std::uint32_t timeout_ms,
                                                    bool once);
  ~WaitRegistration();
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

  // Ends the registration: no further run starts. With `wait`, waits for a run
  // in progress on another thread (also when it had ended already). False
  // when it had ended already. The destructor ends it with `wait`.
  bool Unregister(bool wait);

 private:
  explicit WaitRegistration(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::threading
