// The signal commutator and the signal queue.
//
// The commutator keeps, per signal type, the set of subscribed handlers and
// hands a signal to the handlers of the first type (in the order below) that
// the signal is. The queue carries fired signals to one dispatch at a time on
// the thread pool, in firing order; a signal fired from inside a handler is
// dispatched after the current one. Their owner (the director) pairs them:
//
//   queue.Start([&](const SignalPtr& s) { commutator.Dispatch(*s); });
//   queue.Fire(std::make_shared<TaskRemovedSignal>(id));
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

#include "quenta/threading/work_queue.h"
#include "tarsk/signals/signal.h"

namespace Tarsk::BL {

class SignalCommutator {
 public:
  // The signal types, in the order that decides which set a signal goes to.
  static constexpr std::size_t kTypeCount = 12;

  // Called inside the catch block of a handler that threw, so it may rethrow
  // to look at the error; the other handlers still get the signal. An error
  // without a failure handler, or one that escapes it, is logged.
  using FailureHandler = std::function<void(const Signal& signal)>;

  // Adds the handler to the set of every type it handles; subscribing again
  // changes nothing.
  void Subscribe(SignalHandlerBase& handler);
  // Removes the handler from every set; true when a set held it. Waits while
  // a signal is being dispatched on another thread, so a handler is never
  // called once this has returned.
  bool Unsubscribe(SignalHandlerBase& handler);
  // Calls every handler of the first type the signal is, once each, in
  // ascending address order; returns how many were called. A handler
  // unsubscribed by an earlier one (on this thread) is not called.
  std::size_t Dispatch(const Signal& signal, const FailureHandler& failed = {});

 private:
  // Re-entrant, so a handler may subscribe or unsubscribe (itself or others).
  std::recursive_mutex lock_;
  std::array<std::set<SignalHandlerBase*>, kTypeCount> sets_;
};

// Fired signals waiting for their dispatch.
class SignalQueue {
 public:
  using Dispatcher = std::function<void(const SignalPtr& signal)>;

  // Queues the signal; the dispatch runs later on the pool.
  void Fire(SignalPtr signal) { queue_.Push(std::move(signal)); }
  // Starts dispatching (again) with `dispatch`; signals fired before are
  // dispatched at once. False when the wait could not be registered.
  bool Start(Dispatcher dispatch);
  // Stops dispatching and waits for a running dispatch (not from inside it);
  // signals still queued stay until Start or destruction.
  void Stop() { queue_.Stop(); }
  std::size_t Size() const { return queue_.size(); }

 private:
  Quenta::threading::work_queue<SignalPtr> queue_;
};

}  // namespace Tarsk::BL
