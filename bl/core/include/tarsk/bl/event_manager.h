// The event manager: every event the main service raises about itself is
// posted here and travels on three roads without blocking its poster:
//
//   PostEvent -> incoming -> RouteEvent -+-> the audit report (service events only)
//                                        +-> receiversQueue -> every subscribed EventReceiver
//                                        +-> notification   -> the notifier (bounded)
//
// Service events are those whose type has bit 0x2000 clear (4097 to 4868);
// task events (8193 and up) reach their task reports elsewhere and are not
// written to the audit report here. The notification road holds at most 1000
// events; once full it takes events again only after it has drained below
// 700, and each such episode is reported by exactly one
// NotificationErrorEvent (4208: the type of the event that found the road
// full, context GeneralNotificationContext with code 1), which then travels
// the same roads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tarsk/bl/event_queue.h"
#include "tarsk/events/event.h"

namespace Tarsk::BL {

// Gets every event the event manager routes.
class EventReceiver {
 public:
  virtual ~EventReceiver() = default;
  // Called on the event manager's thread with its receiver lock held: return
  // quickly (queue the event) and do not subscribe or unsubscribe from here.
  virtual void ReceiveEvent(const Tarsk::Events::EventPtr& event) = 0;
};

class EventManager {
 public:
  static constexpr std::size_t kNotificationLimit = 1000;
  static constexpr std::size_t kNotificationResume = 700;
  // Type bit of the task events.
  static constexpr std::int32_t kTaskEventBit = 0x2000;

  // The audit report takes a service event; the notifier queues an event for
  // its channels. Either may be empty while its manager does not exist; an
  // error it raises is logged and the event still goes its other roads.
  using AuditRoute = std::function<void(Tarsk::Events::Event& event)>;
  using NotifierRoute = std::function<void(const Tarsk::Events::EventPtr& event)>;

  EventManager(AuditRoute audit, NotifierRoute notify);
  // Drops what is still queued.
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Any thread, any time; events posted before Start wait for it.
  void PostEvent(Tarsk::Events::EventPtr event);
  // Subscribing a receiver twice changes nothing. After Unsubscribe returns
  // the receiver is not called any more.
  void Subscribe(EventReceiver& receiver);
  void Unsubscribe(EventReceiver& receiver);

  // Starts the notification, receivers and incoming queues, in this order.
  void Start();
  // Stops incoming, receivers and notification, in this order, each after
  // waiting up to `drain` for what is queued on it to be handed on (when it
  // was started); what is still queued then stays (and is dropped with the
  // manager).
  void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

  // Events queued on the notification road, not yet taken by the notifier.
  std::size_t NotificationBacklog() const { return notification_.Size(); }

 private:
  // Routes one event inside the driver-synchronisation check of its thread.
  static void RouteEvent(void* self, const Tarsk::Events::EventPtr& event);
  static void RouteOne(EventManager* self, const Tarsk::Events::EventPtr& event);
  static void NotifyReceivers(void* self, const Tarsk::Events::EventPtr& event);
  static void ForwardToNotifier(void* self, const Tarsk::Events::EventPtr& event);

  AuditRoute audit_;
  NotifierRoute notify_;
  std::mutex lock_;  // guards receivers_
  std::vector<EventReceiver*> receivers_;
  // Read and written by RouteEvent only, which never runs twice at once.
  bool notificationOverflow_ = false;
  bool started_ = false;  // Start and Stop run on one thread at a time
  // Declared last: destroyed (and stopped) first, before what their handlers use.
  EventQueue incoming_;
  EventQueue notification_;
  EventQueue receiversQueue_;
};

}  // namespace Tarsk::BL
