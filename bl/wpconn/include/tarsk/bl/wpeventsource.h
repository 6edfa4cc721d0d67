// The main service's receiver of the events that workers send.
//
// The worker-connection server hands every received event to ProcessEvent on
// an RPC thread; it only checks that the bytes form a container and queues
// them. One pool thread at a time takes the queued events in arrival order,
// recreates each with the event factory and hands a task event to the sink
// registered for its runtime task id. (Until EndRebinding the RPC thread
// routes the event itself: a worker whose send returned knows that the
// service holds it.) Each sink has a lane of its own: its
// events reach it one at a time and in arrival order, on a pool thread, and a
// sink that is slow to return holds up only its own events.
//
// Sinks are called without any lock of the source held, so a sink may
// register or unregister sinks from inside OnWPTaskEvent.
//
// From construction until EndRebinding (the end of the restart binding), a
// task event whose runtime id has no sink yet waits for it: the task may be
// one of those a worker ran on while no service took its events, and that
// binding registers its sink. Those held events reach the sink first, in
// arrival order, when it registers; at most kHeldLimit wait in all, and a
// task that lost any beyond that gets a task internal error event saying how
// many (kEventsLostCode). What no sink took by EndRebinding is dropped.
// RegisterTaskEventSink hands the held events to the sink itself, on the
// registering thread, before it returns; what arrives for the id meanwhile is
// held too and follows them (also when the binding ends meanwhile).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "quenta/threading/work_queue.h"
#include "tarsk/events/event.h"

namespace platform::threading {
class Event;
}  // namespace platform::threading

namespace Tarsk::BL {

// Implemented by the task objects that run in workers.
class WPTaskEventSink {
 public:
  virtual ~WPTaskEventSink() = default;
  virtual void OnWPTaskEvent(std::int32_t pid, const Events::EventPtr& event) = 0;
};

class WPEventSource {
 public:
  // Task events held, in all, until the restart binding ends.
  static constexpr std::size_t kHeldLimit = 20000;
  // The code and subsystem of the internal error event that tells a task it
  // lost events.
  static constexpr std::uint32_t kEventsLostCode = 0x2001;
  static constexpr std::int32_t kEventsLostSubsystem = 6;

  WPEventSource();
  ~WPEventSource();  // stops
  WPEventSource(const WPEventSource&) = delete;
  WPEventSource& operator=(const WPEventSource&) = delete;

  // Starts draining the queue on the thread pool.
  void Start();
  // Stops for good: waits for a drain and for deliveries in progress (not
  // for one running on the calling thread). Events not delivered yet are
  // dropped, and so are events that arrive later.
  void Stop();

  // Queues the serialized event of type `type` sent by worker `pid` (until
  // EndRebinding: routes it before returning). Bytes that are not a
  // container are logged and dropped.
  void ProcessEvent(std::int32_t pid, std::int32_t type, const std::uint8_t* bytes, std::size_t size);

  // Makes `sink` the receiver of the task events of `runtimeTaskId`, unless
  // that id has a sink already or is being registered (the first one stays).
  // The events held for the id reach the sink on this thread before it
  // returns; the sink's own lock may be held meanwhile.
  void RegisterTaskEventSink(const platform::Uuid& runtimeTaskId, WPTaskEventSink* sink);
  // Removes every entry of `sink` and drops its undelivered events. When it
  // returns, no delivery to the sink is running on another thread (neither in
  // its lane nor in a registration) and none will start, so the sink may be
  // destroyed.
  void UnregisterTaskEventSink(WPTaskEventSink* sink);
  // The restart binding is over: held events of ids that still have no sink
  // are dropped ("sink for task event not found"), and later ones are dropped
  // at once.
  void EndRebinding();
  // Waits, at most `bound`, until the task events of `runtimeTaskId` that
  // arrived before the call have reached its sink (those held for a task not
  // bound yet do not count). Whether they had.
  bool AwaitDelivered(const platform::Uuid& runtimeTaskId, std::chrono::milliseconds bound);

 private:
  // A manual-reset event, set once the events queued before it have been
  // delivered.
  using Barrier = platform::threading::Event;
  struct RawEvent {
    std::int32_t pid = 0;
    std::int32_t type = 0;
    std::shared_ptr<const Quenta::Serialization::IContainer> container;
    // A marker in the queue instead of an event: for this id.
    std::shared_ptr<Barrier> barrier;
    platform::Uuid barrierFor;
  };
  class Lane;
  // The events of one runtime id waiting for its sink.
  struct Held {
    std::vector<std::pair<std::int32_t, Events::EventPtr>> events;
    std::uint64_t lost = 0;
    std::int32_t lastPid = 0;
  };

  // A registration handing held events to its sink on `thread`; `dropped`
  // once the sink unregistered or the source stopped meanwhile.
  struct Registering {
    WPTaskEventSink* sink = nullptr;
    std::thread::id thread;
    bool dropped = false;
  };

  void Route(const RawEvent& raw);
  void RouteBarrier(const RawEvent& raw);
  // Waits (the table lock held by `lock`) until no registration on another
  // thread hands held events to `sink` (to any sink when null).
  void AwaitRegistrations(std::unique_lock<std::mutex>& lock, const WPTaskEventSink* sink);

  std::mutex table_mu_;
  // Signalled when a registration ends.
  std::condition_variable registered_;
  bool stopped_ = false;
  std::map<platform::Uuid, WPTaskEventSink*> sinks_;
  std::map<platform::Uuid, Registering> registering_;
  std::map<WPTaskEventSink*, std::shared_ptr<Lane>> lanes_;
  bool rebinding_ = true;
  std::map<platform::Uuid, Held> held_;
  std::size_t heldCount_ = 0;
  Quenta::threading::work_queue<std::shared_ptr<RawEvent>> queue_;
};

}  // namespace Tarsk::BL
