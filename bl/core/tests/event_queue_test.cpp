#include "platform/testing/eventually.h"
#include "tarsk/bl/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tarsk/events/service_events.h"

namespace bl = Tarsk::BL;
namespace ev = Tarsk::Events;

namespace {

using platform::testing::Eventually;

ev::EventPtr MakeEvent() { return std::make_shared<ev::ApplicationStartedEvent>(); }

// Records the order of the events it handles (by their identifiers) and
// whether two handlers ever ran at once.
struct Recorder {
  std::mutex lock;
  std::vector<const ev::Event*> ids;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::function<void(const ev::EventPtr&)> extra;

  static void Handle(void* context, const ev::EventPtr& event) {
    auto* self = static_cast<Recorder*>(context);
    if (++self->inside > 1) self->overlapped = true;
    if (self->extra) self->extra(event);
    {
      std::lock_guard g(self->lock);
      self->ids.push_back(event.get());
    }
    --self->inside;
  }
  std::size_t Count() {
    std::lock_guard g(lock);
    return ids.size();
  }
};

TEST(EventQueue, EventsPushedWhileOneIsHandledFollowItInOrder) {
  bl::EventQueue q;
  Recorder r;
  std::atomic<bool> release{false};
  std::vector<ev::EventPtr> events;
  for (int i = 0; i < 6; ++i) events.push_back(MakeEvent());
  r.extra = [&](const ev::EventPtr& e) {
    if (e == events[0]) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A push from inside the handler is handled after it, by the same drain.
      q.Push(events[4]);
      q.Push(events[5]);
    }
  };
  ASSERT_TRUE(q.Start(&Recorder::Handle, &r));
  q.Push(events[0]);
  ASSERT_TRUE(Eventually([&] { return r.inside == 1; }));
  q.Push(events[1]);
  q.Push(events[2]);
  q.Push(events[3]);
  EXPECT_EQ(q.Size(), 3u);  // the event being handled no longer counts
  release = true;
  ASSERT_TRUE(Eventually([&] { return r.Count() == 6; }));
  q.Stop();
  std::vector<const ev::Event*> expected;
  for (const auto& e : events) expected.push_back(e.get());
  EXPECT_EQ(r.ids, expected);
  EXPECT_FALSE(r.overlapped);
}

TEST(EventQueue, AfterStopEventsWaitAndAreReleasedWithTheQueue) {
  Recorder r;
  std::weak_ptr<ev::Event> left;
  {
    bl::EventQueue q;
    ASSERT_TRUE(q.Start(&Recorder::Handle, &r, bl::EventQueue::kExecuteLongFunction));
    q.Stop();
    q.Push(MakeEvent());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.Count(), 0u);
    EXPECT_EQ(q.Size(), 1u);
    // Started again, it hands the waiting event over at once.
    ASSERT_TRUE(q.Start(&Recorder::Handle, &r));
    ASSERT_TRUE(Eventually([&] { return r.Count() == 1; }));
    q.Stop();

    auto kept = MakeEvent();
    left = kept;
    q.Push(std::move(kept));
    EXPECT_FALSE(left.expired());
  }
  EXPECT_TRUE(left.expired());
  EXPECT_EQ(r.Count(), 1u);
}

TEST(EventQueue, ProducersOnManyThreadsNeverRunTwoHandlersAtOnce) {
  bl::EventQueue q;
  Recorder r;
  ASSERT_TRUE(q.Start(&Recorder::Handle, &r));
  std::vector<std::thread> producers;
  // Every event stays alive until the end, so addresses identify them.
  std::vector<std::vector<ev::EventPtr>> pushed(4);
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto e = MakeEvent();
        pushed[t].push_back(e);
        q.Push(std::move(e));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return r.Count() == 400; }));
  q.Stop();
  EXPECT_FALSE(r.overlapped);
  // Each producer's events in the order it pushed them.
  for (const auto& mine : pushed) {
    std::size_t at = 0;
    for (const ev::Event* e : r.ids) {
      if (at < mine.size() && e == mine[at].get()) ++at;
    }
    EXPECT_EQ(at, mine.size());
  }
}

}  // namespace
