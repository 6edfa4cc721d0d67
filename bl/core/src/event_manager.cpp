/*
 * Posted events wait in incoming_. RouteOne takes each one, offers it to the audit route on the
 * spot unless it is a task event, then pushes it to a queue for the receivers and, while that road
 * is open, to one for the notifier. The separate queues keep a slow receiver or notifier from
 * holding up the routing. An exception from a route or receiver is logged and goes no further, so
 * the event still reaches the others. Start() opens the outgoing queues before incoming_, which
 * feeds them, and Stop() closes incoming_ first.
 */
#include "tarsk/bl/event_manager.h"

#include <algorithm>
#include <thread>

#include "platform/fenn.h"
#include "quenta/error.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/host_events.h"

namespace Tarsk::BL {

namespace {

#define EVENTMANAGER_LOG(level, method, ...) \
  NORVA_LOG(GetServiceLogger(), level, "EventManager::" method, __VA_ARGS__)

// Waits up to `limit` for `queue` to hand on what it holds.
void WaitEmpty(const EventQueue& queue, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (queue.Size() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

EventManager::EventManager(AuditRoute audit, NotifierRoute notify)
    : audit_(std::move(audit)), notify_(std::move(notify)) {}

EventManager::~EventManager() {
  // Receivers first: nothing reaches a receiver while the rest goes.
  receiversQueue_.Stop();
  notification_.Stop();
  incoming_.Stop();
}

void EventManager::PostEvent(Tarsk::Events::EventPtr event) {
  if (event) incoming_.Push(std::move(event));
}

// Only the address is kept, so the receiver must stay alive until it is unsubscribed or the
// manager has stopped.
void EventManager::Subscribe(EventReceiver& receiver) {
  std::lock_guard guard(lock_);
  if (std::find(receivers_.begin(), receivers_.end(), &receiver) == receivers_.end()) receivers_.push_back(&receiver);
}

// NotifyReceivers holds lock_ for a whole round, so a call from another thread waits for that
// round and returns when the receiver is no longer in use.
void EventManager::Unsubscribe(EventReceiver& receiver) {
  std::lock_guard guard(lock_);
  receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), &receiver), receivers_.end());
}

void EventManager::Start() {
  started_ = true;
  notification_.Start(&EventManager::ForwardToNotifier, this, EventQueue::kExecuteLongFunction);
  receiversQueue_.Start(&EventManager::NotifyReceivers, this, EventQueue::kExecuteLongFunction);
  incoming_.Start(&EventManager::RouteEvent, this, EventQueue::kExecuteDefault);
}

void EventManager::Stop(std::chrono::milliseconds drain) {
  // Before Start() nothing empties the queues, so waiting would only use up the whole drain time.
  if (!started_) drain = std::chrono::milliseconds(0);
  started_ = false;
  // One deadline covers all three waits: with a drain of 5 s of which incoming_ took 3 s, the
  // other two queues share the remaining 2 s.
  const auto end = std::chrono::steady_clock::now() + drain;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  WaitEmpty(incoming_, left());
  incoming_.Stop();
  WaitEmpty(receiversQueue_, left());
  receiversQueue_.Stop();
  WaitEmpty(notification_, left());
  notification_.Stop();
}

void EventManager::RouteEvent(void* context, const Tarsk::Events::EventPtr& event) {
  platform::fenn::CheckScope fenn;
  RouteOne(static_cast<EventManager*>(context), event);
}

void EventManager::RouteOne(EventManager* self, const Tarsk::Events::EventPtr& event) {
  const std::int32_t type = event->GetType();
  if (!(type & kTaskEventBit) && self->audit_) {
    try {
      self->audit_(*event);
    } catch (...) {
      EVENTMANAGER_LOG(logging::levels::error, "RouteEvent",
                       "failed to add event to the audit report, eventType=0x"
                           << std::hex << type << ", error: " << Quenta::CurrentErrorText());
    }
  }
  self->receiversQueue_.Push(event);

  // The road closes at kNotificationLimit and reopens only below kNotificationResume, so a backlog
  // hovering near the limit does not raise an error event each time. With 1000 and 700, as the
  // tests expect, an event that meets 999 goes in and one that meets 1000 is left out, as are
  // later ones until one meets 699.
  const std::size_t queued = self->notification_.Size();
  if (!self->notificationOverflow_) {
    if (queued < kNotificationLimit) {
      self->notification_.Push(event);
      return;
    }
    // The road is full: one error event stands for this episode's losses.
    self->notificationOverflow_ = true;
    EVENTMANAGER_LOG(logging::levels::warning, "RouteEvent",
                     "notification queue is full, events are not notified until it drains, eventType=0x"
                         << std::hex << type);
    auto overflow = std::make_shared<Tarsk::Events::NotificationErrorEvent>();
    overflow->eventType = type;
    overflow->SetContext(std::make_shared<Tarsk::Events::GeneralNotificationContext>(1));
    // Sent through incoming_ so that it is audited and received like other events. The flag is
    // already set, so it cannot raise a second error event.
    self->incoming_.Push(std::move(overflow));
    return;
  }
  if (queued < kNotificationResume) {
    self->notificationOverflow_ = false;
    self->notification_.Push(event);
  }
}

void EventManager::NotifyReceivers(void* context, const Tarsk::Events::EventPtr& event) {
  auto* self = static_cast<EventManager*>(context);
  std::lock_guard guard(self->lock_);
  for (EventReceiver* receiver : self->receivers_) {
    try {
      receiver->ReceiveEvent(event);
    } catch (...) {
      EVENTMANAGER_LOG(logging::levels::error, "NotifyReceivers", "receiver failed: " << Quenta::CurrentErrorText());
    }
  }
}

void EventManager::ForwardToNotifier(void* context, const Tarsk::Events::EventPtr& event) {
  auto* self = static_cast<EventManager*>(context);
  // Without a notifier the events are still taken off the queue here, so it does not fill up for
  // good.
  if (!self->notify_) return;
  try {
    self->notify_(event);
  } catch (...) {
    EVENTMANAGER_LOG(logging::levels::error, "ForwardToNotifier", "notifier failed: " << Quenta::CurrentErrorText());
  }
}

}  // namespace Tarsk::BL
