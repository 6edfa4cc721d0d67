#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarsk/events/task_events.h"
#include "wp/eventsource.h"
#include "wp/managingprocessproxy.h"
#include "wp_test_support.h"

namespace Tarsk::WP {
namespace {

using namespace std::chrono_literals;
using wptest::NumberOf;
using wptest::TestEvent;

Events::EventPtr Make(int n, std::int32_t severity = 3) { return std::make_shared<TestEvent>(9000, severity, n); }

// Records what the dispatching thread sends; can hold it inside a send, and
// can fail a number of sends as a broken connection does.
class FakeSender : public EventSender {
 public:
  void SendEvent(const Events::Event& event) override {
    const int n = static_cast<const TestEvent&>(event).n();
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
    ++attempts_;
    if (failures_ > 0) {
      --failures_;
      throw Tarsk::RpcError(1722, "test", 1);
    }
    if (n == poison_) throw std::runtime_error("cannot serialize");
    sent.Add(n);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitInside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return inside_ > 0; });
  }
  void Fail(int times) {
    std::lock_guard lock(mu_);
    failures_ = times;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  void Poison(int n) { poison_ = n; }

  wptest::Recorder<int> sent;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int inside_ = 0;
  int failures_ = 0;
  int attempts_ = 0;
  std::atomic<int> poison_{-1};
};

class EventSourceTest : public ::testing::Test {
 protected:
  // Holds the dispatching thread inside the send of event 0, so that what is
  // published next stays queued.
  void Plug(EventSource& source) {
    sender_.Hold();
    ASSERT_TRUE(source.Publish(Make(0), {9, EventQoS::kRefuse}));
    ASSERT_TRUE(sender_.WaitInside());
  }
  // Pauses `source` (its first send fails) with events 1 and 2 waiting; one
  // with a long backoff stays so.
  void PauseWithTwoWaiting(EventSource& source) {
    sender_.Fail(1);
    ASSERT_TRUE(source.Publish(Make(1), {}));
    ASSERT_TRUE(source.Publish(Make(2), {}));
    while (!source.Paused()) std::this_thread::sleep_for(1ms);
  }
  FakeSender sender_;
};

TEST_F(EventSourceTest, SendsInPublishingOrder) {
  EventSource source(sender_);
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(source.Publish(Make(i), {}));
  ASSERT_TRUE(sender_.sent.WaitFor(50));
  std::vector<int> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(sender_.sent.Items(), expected);
}

TEST_F(EventSourceTest, AFullQueueDropsTheLeastImportantOldestEvent) {
  EventSource source(sender_);
  source.SetQueueLimit(4);
  Plug(source);
  // Priority 1: severities 3, 1, 3, 2. The first severity-3 event is the
  // least important (least severe, oldest).
  ASSERT_TRUE(source.Publish(Make(1, 3), {1, EventQoS::kRefuse}));
  ASSERT_TRUE(source.Publish(Make(2, 1), {1, EventQoS::kRefuse}));
  ASSERT_TRUE(source.Publish(Make(3, 3), {1, EventQoS::kRefuse}));
  ASSERT_TRUE(source.Publish(Make(4, 2), {1, EventQoS::kRefuse}));
  EXPECT_TRUE(source.Publish(Make(5, 3), kMandatoryQoS));
  // A priority-1 event finds nothing less important than itself among the
  // rest but event 3: that one goes.
  EXPECT_TRUE(source.Publish(Make(6, 1), {1, EventQoS::kRefuse}));
  EXPECT_EQ(source.QueueSize(), 4u);
  sender_.Release();
  ASSERT_TRUE(sender_.sent.WaitFor(5));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{0, 2, 4, 5, 6}));
}

// A publisher that waits for room (a scan reporting each object) or queues
// anyway never has its event dropped for another: not for a more important
// one (a task's state), not for a more severe one, also when what a new
// service gets again fills the queue beyond its limit.
TEST_F(EventSourceTest, AnEventWhosePublisherDoesNotLetItGoIsNeverDroppedForRoom) {
  EventSource source(sender_);
  source.SetQueueLimit(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source.Publish(Make(i, 3), {1, EventQoS::kBlock}));
  ASSERT_TRUE(source.WaitUntilSent(60s));
  Plug(source);
  ASSERT_TRUE(source.Publish(Make(4, 3), {1, EventQoS::kBlock}));
  ASSERT_TRUE(source.Publish(Make(5, 3), {1, EventQoS::kQueueAnyway}));
  // Sent again before what waits: 1, 2, 3, 0 and then 4, 5, beyond the limit.
  source.OnConnectionEstablished();
  EXPECT_TRUE(source.Publish(Make(6, 3), kMandatoryQoS));
  EXPECT_FALSE(source.Publish(Make(7, 1), {1, EventQoS::kRefuse}));
  auto severe = std::async(std::launch::async, [&] { return source.Publish(Make(8, 1), {1, EventQoS::kBlock}); });
  EXPECT_EQ(severe.wait_for(100ms), std::future_status::timeout) << "it waits for room";
  sender_.Release();
  EXPECT_TRUE(severe.get());
  ASSERT_TRUE(sender_.sent.WaitFor(11));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 8}));
}

TEST_F(EventSourceTest, FullQueueOfMoreImportantEventsRefusesOrQueuesByPolicy) {
  EventSource source(sender_);
  source.SetQueueLimit(2);
  Plug(source);
  ASSERT_TRUE(source.Publish(Make(1), kMandatoryQoS));
  ASSERT_TRUE(source.Publish(Make(2), kMandatoryQoS));
  // Policy 1 is refused and drops nothing; policy 0 is queued beyond the limit.
  EXPECT_FALSE(source.Publish(Make(3, 1), {1, EventQoS::kRefuse}));
  EXPECT_TRUE(source.Publish(Make(4), {1, EventQoS::kQueueAnyway}));
  EXPECT_EQ(source.QueueSize(), 3u);
  sender_.Release();
  ASSERT_TRUE(sender_.sent.WaitFor(4));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{0, 1, 2, 4}));
}

TEST_F(EventSourceTest, PolicyTwoWaitsForRoomAndLearnsOfTheEnd) {
  auto source = std::make_unique<EventSource>(sender_);
  source->SetQueueLimit(1);
  Plug(*source);
  ASSERT_TRUE(source->Publish(Make(1), kMandatoryQoS));
  auto blocked = std::async(std::launch::async, [&] { return source->Publish(Make(2), {1, EventQoS::kBlock}); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  sender_.Release();
  EXPECT_TRUE(blocked.get());
  ASSERT_TRUE(sender_.sent.WaitFor(3));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{0, 1, 2}));

  // A publisher still waiting when the source ends is released with `cancelled`.
  Plug(*source);
  ASSERT_TRUE(source->Publish(Make(3), kMandatoryQoS));
  auto stranded = std::async(std::launch::async, [&] {
    try {
      source->Publish(Make(4), {1, EventQoS::kBlock});
      return std::string("queued");
    } catch (const Quenta::Cancelled& e) {
      // The process's one cancellation, with its own text.
      return dynamic_cast<const EventSource::cancelled*>(&e) ? std::string(e.what()) : std::string("other");
    }
  });
  EXPECT_EQ(stranded.wait_for(100ms), std::future_status::timeout);
  std::thread end([&] { source.reset(); });
  EXPECT_EQ(stranded.get(), "event source was cancelled");
  sender_.Release();
  end.join();
}

TEST_F(EventSourceTest, AFailedSendPausesThenTheSourceTriesAgainAndLosesNothing) {
  EventSource source(sender_, EventBackoff{5ms, 40ms});
  sender_.Fail(4);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source.Publish(Make(i), {}));
  ASSERT_TRUE(sender_.sent.WaitFor(3));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sender_.Attempts(), 7);
  EXPECT_FALSE(source.Paused());
}

TEST_F(EventSourceTest, TheServicesAnnouncementResumesAtOnce) {
  EventSource source(sender_, EventBackoff{1h, 1h});
  PauseWithTwoWaiting(source);
  source.OnConnectionEstablished();
  ASSERT_TRUE(sender_.sent.WaitFor(2));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{1, 2}));
}

// A service that took events may have been killed before it stored them:
// the one that starts next gets them again, oldest first, before what waits
// to be sent, and once only.
TEST_F(EventSourceTest, ANewServiceGetsWhatItsPredecessorTookAgainAndOnce) {
  EventSource source(sender_);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source.Publish(Make(i), {}));
  // Kept once the send has returned.
  ASSERT_TRUE(source.WaitUntilSent(60s));
  EXPECT_EQ(source.KeptSize(), 3u);
  Plug(source);  // event 0 is being sent as the service starts
  ASSERT_TRUE(source.Publish(Make(4), {}));
  source.OnConnectionEstablished();
  EXPECT_EQ(source.KeptSize(), 0u);
  sender_.Release();
  ASSERT_TRUE(sender_.sent.WaitFor(8));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{1, 2, 3, 0, 1, 2, 3, 4}));
  // What the new service took is kept in turn, and sent again only to a
  // service that starts after it.
  ASSERT_TRUE(source.WaitUntilSent(60s));
  EXPECT_EQ(source.KeptSize(), 5u);
}

// Beyond the count it keeps, a task event sent goes before its time: the
// next service is told that the task may have lost events.
TEST(EventSourceKept, ATaskWhoseKeptEventWentEarlyIsToldItMayHaveLostEvents) {
  struct Recording : EventSender {
    void SendEvent(const Events::Event& event) override {
      std::lock_guard lock(mu);
      if (const auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(&event)) {
        notices.push_back(error->description);
      }
      ++count;
      cv.notify_all();
    }
    bool WaitFor(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 60s, [&] { return count >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
    std::vector<std::string> notices;
  } sender;
  EventSource source(sender);
  const platform::Uuid task{0x7a5c};
  ASSERT_TRUE(source.Publish(std::make_shared<Events::TaskInternalErrorEvent>(task, 6, 1, "first", ""), {}));
  for (std::size_t i = 0; i < EventSource::kRetainLimit; ++i) ASSERT_TRUE(source.Publish(Make(1), {}));
  // Kept (and the first dropped for the count) once the sends have returned.
  ASSERT_TRUE(source.WaitUntilSent(60s));
  EXPECT_EQ(source.KeptSize(), EventSource::kRetainLimit);
  source.OnConnectionEstablished();
  ASSERT_TRUE(sender.WaitFor(2 * EventSource::kRetainLimit + 2));
  std::lock_guard lock(sender.mu);
  EXPECT_EQ(sender.notices, (std::vector<std::string>{"first", "1 events of the task may have been lost"}));
}

// A query of the worker's tasks waits until the reports queued before it
// have gone: sent, or dropped as unsendable.
TEST_F(EventSourceTest, AWaitForWhatIsQueuedEndsOnceItHasGone) {
  EventSource source(sender_);
  Plug(source);
  sender_.Poison(2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source.Publish(Make(i), {}));
  auto waited = std::async(std::launch::async, [&] {
    const bool gone = source.WaitUntilSent(60s);
    return std::make_pair(gone, sender_.sent.Items());
  });
  sender_.Release();
  const auto [gone, sent] = waited.get();
  EXPECT_TRUE(gone);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(source.QueueSize(), 0u);
}

// A paused source has no service to send to: nothing is waited for.
TEST_F(EventSourceTest, APausedSourceIsNotWaitedFor) {
  EventSource source(sender_, EventBackoff{1h, 1h});
  PauseWithTwoWaiting(source);
  EXPECT_TRUE(source.WaitUntilSent(60s));
  EXPECT_EQ(source.QueueSize(), 2u);
  EXPECT_TRUE(sender_.sent.Items().empty());
}

TEST_F(EventSourceTest, EndingWhilePausedDropsWhatWaits) {
  auto source = std::make_unique<EventSource>(sender_, EventBackoff{1h, 1h});
  PauseWithTwoWaiting(*source);
  // Completion while paused ends the source: nothing is tried again.
  source->AdviseCompletion();
  source.reset();
  EXPECT_EQ(sender_.Attempts(), 1);
  EXPECT_TRUE(sender_.sent.Items().empty());
}

TEST_F(EventSourceTest, DestructionSendsWhatIsQueuedWhenNotPaused) {
  auto source = std::make_unique<EventSource>(sender_);
  Plug(*source);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source->Publish(Make(i), {}));
  source->AdviseCompletion();
  std::thread end([&] { source.reset(); });
  sender_.Release();
  end.join();
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(EventSourceTest, AnEventThatCannotBeSentIsDroppedAndTheRestFlow) {
  EventSource source(sender_);
  sender_.Poison(2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(source.Publish(Make(i), {}));
  ASSERT_TRUE(sender_.sent.WaitFor(2));
  EXPECT_EQ(sender_.sent.Items(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(source.Paused());
}

// The real road: the worker's client and the service's worker-connection
// server. The service goes away for a while and comes back; the events
// published meanwhile arrive, in order, without anyone announcing it.
TEST(EventSourceOverRpc, ABrokenConnectionHoldsEventsUntilTheServiceIsBack) {
  platform::testing::TempDir root("wp-events");
  wptest::SmallService service(root.str());
  ASSERT_TRUE(service.ok);
  service.registry.AddStarted(::getpid(), ::getuid());
  const platform::Uuid task{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  wptest::SeenSink sink;
  service.events.RegisterTaskEventSink(task, &sink);

  ManagingProcessProxy client(Rpc::kServiceEndpoint, ::getpid());
  client.CheckedCall();
  // Counts the sends whose answer came back.
  struct Counting : EventSender {
    explicit Counting(EventSender& to) : to(to) {}
    void SendEvent(const Events::Event& event) override {
      to.SendEvent(event);
      answered.Add(event.GetType());
    }
    EventSender& to;
    wptest::Recorder<std::int32_t> answered;
  } counting(client);
  EventSource source(counting, EventBackoff{10ms, 100ms});
  auto state = [&](TaskState s) { return std::make_shared<Events::TaskStateEvent>(task, s, kTaskStateUnknown, 0); };
  ASSERT_TRUE(source.Publish(state(kTaskStateStarting), kMandatoryQoS));
  ASSERT_TRUE(counting.answered.WaitFor(1));

  service.Stop();
  ASSERT_TRUE(source.Publish(state(kTaskStateRunning), kMandatoryQoS));
  ASSERT_TRUE(source.Publish(state(kTaskStateStopping), kMandatoryQoS));
  while (!source.Paused()) std::this_thread::sleep_for(1ms);
  service.Serve();
  ASSERT_TRUE(service.ok);
  ASSERT_TRUE(source.Publish(state(kTaskStateStopped), kMandatoryQoS));
  ASSERT_TRUE(sink.seen.WaitFor(4));
  EXPECT_EQ(wptest::States(sink.seen.Items()), (std::vector<std::int32_t>{2, 3, 4, 5}));
  EXPECT_FALSE(source.Paused());
  service.events.UnregisterTaskEventSink(&sink);
}

}  // namespace
}  // namespace Tarsk::WP
