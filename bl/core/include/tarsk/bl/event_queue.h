// The queued hand-off of events inside the main service: producers push and
// return at once; the events reach one handler, one at a time and in push
// order, on a thread of the pool. No thread of its own: a registered wait runs
// the drain, and only the push that finds the queue idle wakes it, so a burst
// is drained by one pass and a push from inside the handler never starts a
// second drain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenta/threading/work_queue.h"
#include "tarsk/events/event.h"

namespace Tarsk::BL {

class EventQueue {
 public:
  using Handler = void (*)(void* context, const Tarsk::Events::EventPtr& event);

  // Thread-pool flags of Start. A long handler needs nothing special here:
  // the pool does not wait for one handler before running others.
  static constexpr std::uint32_t kExecuteDefault = 0x0;
  static constexpr std::uint32_t kExecuteLongFunction = 0x10;

  EventQueue() = default;
  // Stops, then releases the events still queued without handling them.
  ~EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Hands every event, queued or to come, to `handler` with `context`. A
  // running registration is ended first (waiting for its drain). False when
  // the wait could not be registered.
  bool Start(Handler handler, void* context, std::uint32_t flags = kExecuteDefault);
  void Push(Tarsk::Events::EventPtr event) { queue_.Push(std::move(event)); }
  // Events not yet taken by the drain.
  std::size_t Size() const { return queue_.size(); }
  // Ends the registration, waiting for a running drain (not from inside the
  // handler); queued events stay until the next Start.
  void Stop() { queue_.Stop(); }

 private:
  Quenta::threading::work_queue<Tarsk::Events::EventPtr> queue_;
};

}  // namespace Tarsk::BL
