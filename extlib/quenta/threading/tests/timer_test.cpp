/*
 * Checks how timers re-arm, cancel and replace each other, and how a wait registration reports
 * signals and time-outs. The tests run on the real clock: time checks are lower bounds, which a
 * slow machine does not break, and Eventually waits for what has no fixed moment. Sleeps inside
 * callbacks keep a run open long enough to be observed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "quenta/threading/timer.h"
#include "test_util.h"

using namespace Quenta::threading;
using namespace std::chrono_literals;
using quenta_threading_test::Eventually;
using Clock = std::chrono::steady_clock;

TEST(PeriodicTimer, FirstRunAtDueThenPeriodAfterEachReturn) {
  timer_queue q;
  periodic_timer t;
  std::mutex m;
  std::vector<Clock::time_point> starts, ends;
  auto origin = Clock::now();
  t.Start(
      q,
      [&] {
        auto s = Clock::now();
        std::this_thread::sleep_for(40ms);  // a slow callback delays the next run
        std::lock_guard g(m);
        // Both vectors grow under one lock, so they have equal lengths whenever the test looks at
        // them.
        starts.push_back(s);
        ends.push_back(Clock::now());
      },
      30, 20);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(m);
    return starts.size() >= 3;
  }));
  // Comes before m is taken: Cancel waits for a run in progress, and that run needs m to finish.
  t.Cancel();
  std::lock_guard g(m);
  EXPECT_GE(starts[0] - origin, 30ms);
  // With 40 ms per run, the starts come no earlier than 30, 90 and 150 ms; a fixed rate of 20 ms
  // would fall due inside a running callback.
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], 20ms) << i;  // period counted from the end of the previous run
    EXPECT_GE(starts[i], ends[i - 1]);              // never overlapping
  }
}

TEST(PeriodicTimer, CancelWaitsForTheRunningCallbackAndStopsReArming) {
  timer_queue q;
  periodic_timer t;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  t.Start(
      q,
      [&] {
        inside = true;
        std::this_thread::sleep_for(60ms);
        ++runs;
        inside = false;
      },
      0, 1);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  t.Cancel();
  // The callback clears `inside` as its last step, so false here shows that Cancel waited for it.
  EXPECT_FALSE(inside.load());
  int after = runs.load();
  // Spans many periods of 1 ms, so a timer that re-armed would show up as further runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), after);
  t.Cancel();  // idle: nothing to do
}

namespace {
// Hands itself to the callback as `data`. The first run lets the timer re-arm and the second
// cancels it; the promise is set after Cancel, so it is fulfilled only if Cancel returned.
struct SelfCancel {
  periodic_timer timer;
  std::atomic<int> runs{0};
  std::promise<void> cancelled;
  static void Callback(void* data) {
    auto* self = static_cast<SelfCancel*>(data);
    if (++self->runs == 2) {
      self->timer.Cancel();  // from inside its own callback
      self->cancelled.set_value();
    }
  }
};
}  // namespace

TEST(PeriodicTimer, CancelFromInsideTheCallbackDoesNotDeadlock) {
  SelfCancel s;
  timer_queue q;  // destroyed first: waits for the run still finishing
  auto done = s.cancelled.get_future();
  s.timer.Start(q, &SelfCancel::Callback, &s, 0, 1);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.runs.load(), 2);  // the run that cancelled did not re-arm
}

TEST(QueueTimer, RemoveChecksTheQueue) {
  timer_queue a, b;
  queue_timer t;
  t.remove(a, true);  // nothing held: nothing happens
  // Due after 100 seconds, so the timer does not fire while the test runs.
  t.create(a, [] {}, 100000, 0);
  try {
    t.remove(b, true);
    ADD_FAILURE() << "foreign queue accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Timer queue timer was created in another queue");
  }
  // The queue is compared before the pair is cleared, so a refused remove leaves the timer held
  // and the right queue can still delete it.
  EXPECT_FALSE(t.empty());
  t.remove(a, true);
  EXPECT_TRUE(t.empty());
}

TEST(QueueTimer, CreateReplacesAndDeletesTheTimerHeldBefore) {
  timer_queue a, b;
  struct Case {
    const char* what;
    timer_queue* second;
  } cases[] = {{"same queue", &a}, {"other queue", &b}};
  for (const auto& c : cases) {
    std::atomic<int> first{0}, second{0};
    queue_timer t;
    t.create(a, [&] { ++first; }, 1, 5);
    // The first timer must be seen firing, or its later silence would prove nothing.
    ASSERT_TRUE(Eventually([&] { return first.load() > 0; })) << c.what;
    t.create(*c.second, [&] { ++second; }, 1, 5);
    // Final already: create returns only after the replaced timer was deleted and a run of it had
    // ended.
    const int stopped_at = first.load();
    // Three runs of the second timer span about two periods of 5 ms, time enough for a surviving
    // first timer to fire.
    ASSERT_TRUE(Eventually([&] { return second.load() > 2; })) << c.what;
    EXPECT_EQ(first.load(), stopped_at) << c.what << ": the replaced timer still fires";
    // queue_timer has no destructor that deletes the timer, and the queues outlive this loop pass,
    // so the timer must go before the counters its callback refers to.
    t.remove(*c.second, true);
  }
}

TEST(WaitRegistration, RegisterUnregisterAndTimeOut) {
  wait_registration r;
  EXPECT_FALSE(r.Unregister(true));  // nothing registered
  event ev(false, false);
  std::atomic<int> signalled{0}, timed{0};
  ASSERT_TRUE(r.Register(ev, [&](bool t) { t ? ++timed : ++signalled; }, kInfinite, kExecuteDefault));
  ev.set();
  ASSERT_TRUE(Eventually([&] { return signalled.load() == 1; }));
  // Registering again replaces the first registration.
  ASSERT_TRUE(r.Register(ev, [&](bool t) { t ? ++timed : ++signalled; }, 10, kExecuteOnlyOnce));
  // Nobody sets the event now, so the wait ends by its 10 ms time-out. The sleep below would fit
  // more of them, but kExecuteOnlyOnce allows one.
  ASSERT_TRUE(Eventually([&] { return timed.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(timed.load(), 1);
  // A one-shot registration that has fired still counts as registered until it is ended here.
  EXPECT_TRUE(r.Unregister(true));
  EXPECT_FALSE(r.Unregister(true));
}
