// A task-event sink for the tests: records what reaches it and can hold a
// delivery at a gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "tarsk/bl/wpeventsource.h"
#include "tarsk/events/task_events.h"

namespace wpconntest {

using namespace std::chrono_literals;

// Records what reaches it; can be held at a gate inside a delivery.
class RecordingSink : public Tarsk::BL::WPTaskEventSink {
 public:
  // Runs on the delivering thread and blocks it while the gate is closed. The wait gives up the
  // mutex, so a test can still call Open or read the records meanwhile.
  void OnWPTaskEvent(std::int32_t pid, const Tarsk::Events::EventPtr& event) override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
    auto* state = dynamic_cast<Tarsk::Events::TaskStateEvent*>(event.get());
    // An event that is not a task state event is still counted, with -1 as its reason.
    reasons_.push_back(state ? state->stateChangeReason : -1);
    pids_.push_back(pid);
    cv_.notify_all();
    // Called with mu_ held, so the callback must not use this sink's locking methods.
    if (on_event_) on_event_();
  }

  // Holds deliveries that reach the gate from now on.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reasons_.size() >= n; });
  }
  // Close the gate first: while it is open, inside_ rises and falls under one hold of the lock and
  // cannot be seen here.
  bool WaitInside(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside_ > 0; });
  }
  std::vector<std::int32_t> Reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }
  std::vector<std::int32_t> Pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }
  void OnEvent(std::function<void()> f) { on_event_ = std::move(f); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int inside_ = 0;
  std::vector<std::int32_t> reasons_;
  std::vector<std::int32_t> pids_;
  std::function<void()> on_event_;
};

}  // namespace wpconntest
