// A first-in-first-out queue drained on the thread pool, one element at a time.
//
// Push appends an item and, when the queue was idle, wakes a registered wait;
// the wait's callback takes the items one by one and hands each to the
// handler, so at most one drain of a queue runs at a time and items are
// handled in their order. Stop ends the registration and waits for a running
// drain (from inside the handler it does not wait).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "quenta/error.h"
#include "quenta/threading/timer.h"

namespace Quenta::threading {

template <typename T>
class work_queue {
 public:
  using handler_type = std::function<void(T&)>;

  work_queue() : wake_(false, false) {}
  ~work_queue() { Stop(); }
  work_queue(const work_queue&) = delete;
  work_queue& operator=(const work_queue&) = delete;

  void Push(T item) {
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      items_.push_back(std::move(item));
      if (!busy_) {
        busy_ = true;
        wake = true;
      }
    }
    if (wake) wake_.set();
  }

  // Registers the drain with the given flags (kExecuteDefault in practice).
  bool Start(handler_type handler, std::uint32_t flags = kExecuteDefault) {
    {
      std::lock_guard guard(lock_);
      handler_ = std::move(handler);
    }
    return registration_.Register(wake_, [this](bool) { Drain(); }, kInfinite, flags);
  }

  void Stop() { registration_.Unregister(true); }

  // Items not handled yet.
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return items_.size();
  }

 private:
  void Drain() {
    for (;;) {
      T item;
      handler_type handler;
      {
        std::lock_guard guard(lock_);
        if (items_.empty()) {
          busy_ = false;
          return;
        }
        item = std::move(items_.front());
        items_.pop_front();
        handler = handler_;
      }
      // A failing item must not wedge the queue with the busy flag set.
      try {
        if (handler) handler(item);
      } catch (...) {
        Quenta::LogLostError("work queue item failed");
      }
    }
  }

  mutable std::mutex lock_;
  std::deque<T> items_;
  handler_type handler_;
  event wake_;
  bool busy_ = false;
  wait_registration registration_;
};

}  // namespace Quenta::threading
