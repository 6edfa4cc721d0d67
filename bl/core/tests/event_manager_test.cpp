/*
 * Checks the manager's routing, its handling of routes and receivers that throw, and the limit on
 * the notification queue. Handlers run on the queues' threads, so the tests collect events in a
 * locked Log and poll it with Eventually before they compare. StalledNotifier blocks the
 * notification handler until it gets permits, which makes the backlog an exact number. Each test
 * ends with Stop(), so that no handler still uses its local objects.
 */
#include "tarsk/bl/event_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/testing/eventually.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/host_events.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"

namespace bl = Tarsk::BL;
namespace ev = Tarsk::Events;

namespace {

using platform::testing::Eventually;

// Records what it receives, in order.
struct Log {
  std::mutex lock;
  std::vector<ev::EventPtr> events;
  void Add(const ev::EventPtr& e) {
    std::lock_guard g(lock);
    events.push_back(e);
  }
  std::size_t Count() {
    std::lock_guard g(lock);
    return events.size();
  }
  std::vector<std::int32_t> Types() {
    std::lock_guard g(lock);
    std::vector<std::int32_t> types;
    for (const auto& e : events) types.push_back(e->GetType());
    return types;
  }
  // Compares pointers, not types, so one particular event can be told from others of the same
  // type.
  bool Holds(const ev::EventPtr& e) {
    std::lock_guard g(lock);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
};

struct Receiver : bl::EventReceiver {
  Log log;
  void ReceiveEvent(const ev::EventPtr& e) override { log.Add(e); }
};

TEST(EventManager, RoutesServiceEventsToTheAuditAndEveryEventToReceiversAndNotifier) {
  Log audit, notified;
  std::atomic<bool> auditFails{false};
  bl::EventManager manager(
      [&](ev::Event& e) {
        if (auditFails) throw std::runtime_error("audit report is full");
        // The audit route gets a plain reference, so this builds a shared_ptr that owns nothing.
        // It stays valid here because the events vector below keeps the audited events alive.
        audit.Add(std::shared_ptr<ev::Event>(std::shared_ptr<ev::Event>{}, &e));
      },
      [&](const ev::EventPtr& e) { notified.Add(e); });
  Receiver first, second, gone;
  manager.Subscribe(first);
  manager.Subscribe(first);  // once only
  manager.Subscribe(second);
  manager.Subscribe(gone);
  manager.Unsubscribe(gone);

  // Posted before the start: handled after it, in posting order.
  const std::vector<ev::EventPtr> events{std::make_shared<ev::ApplicationStartedEvent>(),
                                         std::make_shared<ev::TaskStateEvent>(),
                                         std::make_shared<ev::AVBasesAttachedEvent>(10, 20)};
  for (const auto& e : events) manager.PostEvent(e);
  EXPECT_EQ(first.log.Count(), 0u);
  manager.Start();
  // Waiting for the second receiver is enough for the first one too: receivers are called in the
  // order they subscribed. Had the double subscription counted, the first would hold 6 events
  // instead of 3.
  ASSERT_TRUE(Eventually([&] { return second.log.Count() == 3 && notified.Count() == 3; }));
  const std::vector<std::int32_t> order{4101, 8193, 4112};
  EXPECT_EQ(first.log.Types(), order);
  EXPECT_EQ(second.log.Types(), order);
  EXPECT_EQ(notified.Types(), order);
  EXPECT_EQ(gone.log.Count(), 0u);
  // Task events do not go to the audit report.
  EXPECT_EQ(audit.Types(), (std::vector<std::int32_t>{4101, 4112}));

  // An audit report that fails does not hold the event back.
  auditFails = true;
  manager.PostEvent(std::make_shared<ev::ApplicationShutDownEvent>());
  EXPECT_TRUE(Eventually([&] { return first.log.Count() == 4 && notified.Count() == 4; }));
  // The receivers are declared after the manager and so are destroyed before it. Delivery has to
  // end here, while they still exist.
  manager.Stop(std::chrono::seconds(5));
}

TEST(EventManager, AReceiverOrNotifierThatFailsInAnyWayKeepsTheEventFromNoOther) {
  struct Failing : bl::EventReceiver {
    // An int gets past any handler for std::exception, so only a catch of everything keeps the
    // next receiver served.
    void ReceiveEvent(const ev::EventPtr&) override { throw 7; }  // not even a std::exception
  };
  Log notified;
  std::atomic<int> notifications{0};
  bl::EventManager manager(nullptr, [&](const ev::EventPtr& e) {
    // Only the first notification throws, so the notifier's log ends up with the second event
    // alone, type 4112.
    if (++notifications == 1) throw 8;
    notified.Add(e);
  });
  Failing failing;
  Receiver after;
  manager.Subscribe(failing);
  manager.Subscribe(after);
  manager.Start();
  const std::vector<ev::EventPtr> events{std::make_shared<ev::ApplicationStartedEvent>(),
                                         std::make_shared<ev::AVBasesAttachedEvent>(10, 20)};
  for (const auto& e : events) manager.PostEvent(e);
  ASSERT_TRUE(Eventually([&] { return after.log.Count() == 2 && notified.Count() == 1; }));
  EXPECT_EQ(after.log.Types(), (std::vector<std::int32_t>{4101, 4112}));
  EXPECT_EQ(notified.Types(), std::vector<std::int32_t>{4112});
  manager.Stop(std::chrono::seconds(5));
}

// A notifier that takes one event at a time and holds it until it is let go.
struct StalledNotifier {
  std::mutex lock;
  std::condition_variable cv;
  int permits = 0;
  bool holding = false;
  Log forwarded;

  // Each permit lets one event through. While it waits, the event is already off the queue and no
  // longer part of the backlog.
  void Take(const ev::EventPtr& e) {
    std::unique_lock g(lock);
    holding = true;
    cv.notify_all();
    // The wait releases the lock, so Permit() and Holding() can get in while an event is held.
    cv.wait(g, [&] { return permits > 0; });
    --permits;
    holding = false;
    g.unlock();
    forwarded.Add(e);
  }
  void Permit(int n) {
    std::lock_guard g(lock);
    permits += n;
    cv.notify_all();
  }
  bool Holding() {
    std::lock_guard g(lock);
    return holding;
  }
};

TEST(EventManager, AFullNotificationRoadRaisesOneErrorPerEpisodeAndReopensBelow700) {
  StalledNotifier notifier;
  Receiver receiver;
  bl::EventManager manager({}, [&](const ev::EventPtr& e) { notifier.Take(e); });
  manager.Subscribe(receiver);
  manager.Start();
  auto post = [&](ev::EventPtr e) {
    manager.PostEvent(e);
    return e;
  };

  // One event held by the notifier, then the road fills up to its 1000.
  post(std::make_shared<ev::ApplicationStartedEvent>());
  // The first event must have left the queue before the others are posted, or it would take one of
  // the 1000 places.
  ASSERT_TRUE(Eventually([&] { return notifier.Holding(); }));
  for (int i = 0; i < 1000; ++i) post(std::make_shared<ev::ApplicationShutDownEvent>());
  const auto full = post(std::make_shared<ev::AVBasesAttachedEvent>(1, 2));
  const auto droppedWhileFull = post(std::make_shared<ev::ApplicationIntegrityCheckOKEvent>());
  // The receivers miss nothing: the held event, the 1000, the two that found the road closed and
  // the error event make 1004.
  ASSERT_TRUE(Eventually([&] { return receiver.log.Count() == 1004; })) << receiver.log.Count();
  EXPECT_EQ(manager.NotificationBacklog(), 1000u);

  // Exactly one error event, naming the event that found the road full; it
  // reached the receivers and the audit road like any other.
  std::vector<ev::EventPtr> errors;
  for (const auto& e : receiver.log.events) {
    if (e->GetType() == 4208) errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  const auto& error = static_cast<const ev::NotificationErrorEvent&>(*errors[0]);
  // 4112 is the type of the event in full, the first one that met 1000 waiting. The later one
  // dropped while the road was closed raises no error of its own.
  EXPECT_EQ(error.eventType, 4112);
  const auto context = std::dynamic_pointer_cast<const ev::GeneralNotificationContext>(error.GetContext());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->errorCode, 1);

  // Drained to 700: still closed. One more, and it opens again.
  notifier.Permit(300);
  // Each permit finishes the held event and lets the notifier take the next one, so 300 permits
  // bring the backlog from 1000 to 700.
  ASSERT_TRUE(Eventually([&] { return manager.NotificationBacklog() == 700; }));
  const auto at700 = post(std::make_shared<ev::ApplicationIntegrityCheckOKEvent>());
  // The receivers get this event although the notifier does not, which shows that it was routed
  // and not just delayed.
  ASSERT_TRUE(Eventually([&] { return receiver.log.Holds(at700); }));
  EXPECT_EQ(manager.NotificationBacklog(), 700u);
  notifier.Permit(1);
  ASSERT_TRUE(Eventually([&] { return manager.NotificationBacklog() == 699; }));
  const auto reopened = post(std::make_shared<ev::ApplicationIntegrityCheckOKEvent>());
  // The event that meets 699 is itself forwarded, which brings the backlog back to 700.
  ASSERT_TRUE(Eventually([&] { return manager.NotificationBacklog() == 700; }));

  // More permits than events, so the notifier does not block again and the queue can drain.
  notifier.Permit(100000);
  // This event is last in the queue, so once it has come through, the count below is final.
  ASSERT_TRUE(Eventually([&] { return notifier.forwarded.Holds(reopened); }));
  EXPECT_EQ(notifier.forwarded.Count(), 1002u);  // the first, the 1000 and the one after reopening
  // The error event is missing here as well: it was routed while the road was still closed.
  for (const auto& e : {full, droppedWhileFull, at700, errors[0]}) EXPECT_FALSE(notifier.forwarded.Holds(e));
  manager.Stop(std::chrono::seconds(5));
}

}  // namespace
