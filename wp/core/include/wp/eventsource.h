// The worker's single outlet to the main service: publishers put events into
// one bounded queue with a quality of service, and one dispatching thread
// sends them, oldest first, through the main-service client.
//
// A send that fails puts the event back at the front and pauses the source.
// While paused, the thread tries the front event again after a back-off that
// doubles up to a ceiling; the first send that gets through, or the main
// service announcing itself (OnConnectionEstablished), resumes the flow. So a
// passing failure holds events up for a while and loses none.
//
// A send that got through tells only that the main service took the event,
// not that it stored it: a service killed then loses what it had not stored
// yet. So the source keeps what it sent for kRetention (at most kRetainLimit
// events), and when a main service announces its start it sends that again,
// first; the new service recognizes what its predecessor did store. A task
// whose kept events had to go early for the count is told, after them,
// that events may have been lost (a task internal error event).
//
// Events are lost only when room is made for a more important one (only
// events of policy 1 make room: a publisher of policy 0 or 2 has its event
// queued or waits, so that event is never dropped for another), when a
// publisher of policy 1 finds the queue full, or when the source ends while
// paused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "platform/types.h"
#include "quenta/error.h"
#include "tarsk/events/event.h"

namespace Tarsk::WP {

// Quality of service of a published event. Larger priorities are more
// important. Policies: what to do when the queue is full and no less
// important event can make room.
struct EventQoS {
  static constexpr std::int32_t kQueueAnyway = 0;
  static constexpr std::int32_t kRefuse = 1;
  static constexpr std::int32_t kBlock = 2;

  std::int32_t priority = 1;
  std::int32_t policy = kRefuse;
  friend bool operator==(const EventQoS&, const EventQoS&) = default;
};

// Task state and pending events, and the events a task must not lose.
inline constexpr EventQoS kMandatoryQoS{2, EventQoS::kQueueAnyway};

// Where events go. A send that did not reach the main service raises
// Tarsk::RpcError; anything else it raises concerns that one event.
class EventSender {
 public:
  virtual ~EventSender() = default;
  virtual void SendEvent(const Events::Event& event) = 0;
};

// What publishers see of the source.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // True when the event was queued.
  virtual bool Publish(Events::EventPtr event, EventQoS quality) = 0;
  // Waits at most `limit` until what was published before has reached the
  // main service; false when it has not (the limit passed, or no service
  // takes events now). A publisher that sends at once has nothing to wait for.
  virtual bool WaitUntilDelivered(std::chrono::milliseconds /*limit*/) { return true; }
};

// The waits between tries while the source is paused.
struct EventBackoff {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds longest{30000};
};

class EventSource : public EventPublisher {
 public:
  // How long, and how many, sent events are kept to be sent again to a main
  // service that starts after the one that took them (which stores what it
  // takes within seconds).
  static constexpr std::chrono::seconds kRetention{60};
  static constexpr std::size_t kRetainLimit = 20000;
  // The code and subsystem of the event that tells a task that some of its
  // events may have been lost.
  static constexpr std::uint32_t kEventsLostCode = 0x2001;
  static constexpr std::int32_t kEventsLostSubsystem = 6;

  // Raised to a blocked publisher when the source ends: the process's
  // cancellation.
  class cancelled : public Quenta::Cancelled {
   public:
    cancelled() : Quenta::Cancelled("event source was cancelled") {}
  };

  // Starts the dispatching thread; raises Tarsk::Win32Error when it cannot.
  explicit EventSource(EventSender& sender, EventBackoff backoff = {});
  // Cancels, lets the thread send what it still can unless paused, and waits
  // for it. Events still queued are dropped.
  ~EventSource() override;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Initially no limit.
  void SetQueueLimit(std::uint32_t limit);
  // Policy 0 always queues; 1 returns false when the queue is full and no
  // less important event can be dropped; 2 waits for room (raising
  // `cancelled` when the source ends meanwhile).
  bool Publish(Events::EventPtr event, EventQoS quality) override;
  // A main service started: what was sent within kRetention is sent again,
  // before what waits, and sending resumes at once.
  void OnConnectionEstablished();
  // The worker shuts down: events keep flowing; a paused source ends now.
  void AdviseCompletion();

  // Waits at most `limit` until what is queued now has gone (sent, or
  // dropped), or the source pauses or ends: a main service that binds the
  // worker's tasks again then holds their reports before it asks for their
  // states. False when the limit passed first.
  bool WaitUntilSent(std::chrono::milliseconds limit);
  // The same wait, true only when all of it has gone: a paused or ended
  // source has not delivered what it still holds.
  bool WaitUntilDelivered(std::chrono::milliseconds limit) override;

  std::size_t QueueSize() const;
  // Sent events kept to be sent again.
  std::size_t KeptSize() const;
  bool Paused() const;

 private:
  enum class RunState { kRunning, kCompletionAdvised, kCancelled };
  struct Entry {
    Events::EventPtr event;
    std::int32_t priority = 0;
    std::int32_t severity = 0;
    // Of a publisher that may lose it (policy 1): it may make room.
    bool droppable = true;
  };

  void Dispatch();
  // Takes the next event to send; false when the thread should end.
  bool TakeFront(Entry& out);
  void Cancel();                         // under the lock
  void Pause();                          // under the lock
  bool MakeRoom(const Entry& incoming);  // under the lock
  void Keep(Entry entry);                // under the lock
  // The entry TakeFront gave was sent or dropped (under the lock).
  void SendEnded();
  // WaitUntilSent; true only when what was queued has gone.
  bool WaitForQueued(std::chrono::milliseconds limit, bool& gone);

  EventSender& sender_;
  const EventBackoff backoff_;
  mutable std::mutex lock_;
  std::condition_variable space_available_;
  std::condition_variable entries_available_;
  std::condition_variable gone_;
  // Entries taken from the queue or dropped from it, and whether one is
  // being sent.
  std::uint64_t gone_count_ = 0;
  bool sending_ = false;
  std::deque<Entry> queue_;
  struct Sent {
    Entry entry;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Sent> sent_;
  // Per runtime task id: kept events dropped for the count, not the age,
  // and when the last went (a service alive kRetention after that stored it).
  struct Dropped {
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::map<platform::Uuid, Dropped> droppedEarly_;
  std::uint32_t limit_ = 0xFFFFFFFFu;
  bool paused_ = false;
  RunState run_state_ = RunState::kRunning;
  std::chrono::milliseconds wait_{0};
  std::chrono::steady_clock::time_point retry_at_{};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace Tarsk::WP
