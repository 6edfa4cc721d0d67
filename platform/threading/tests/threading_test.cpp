/*
 * Runs the semaphore, event, timer queue, wait registration and pool against real threads and real
 * time. Callbacks run on pool threads, so the tests record what they do in atomics or promises.
 * What must happen is polled with Eventually or awaited through a future; what must not happen is
 * checked after a fixed sleep. Where a callback captures locals by reference, its timer or
 * registration has to be finished before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/threading.h"

using namespace platform::threading;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using platform::testing::Eventually;

}  // namespace

TEST(Semaphore, CountsUpToTheMaximum) {
  Semaphore s(0, 0x7fffffff);
  EXPECT_FALSE(s.Wait(0));
  std::int32_t previous = -1;
  ASSERT_TRUE(s.Release(2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0));

  Semaphore small(1, 2);
  EXPECT_FALSE(small.Release(2, &previous));  // would pass the maximum
  EXPECT_FALSE(small.Release(0));
  EXPECT_FALSE(small.Release(-1));
  // The refused calls left the count at 1, so one more still fits (1 <= 2 - 1) and previous
  // reports 1.
  EXPECT_TRUE(small.Release(1, &previous));
  EXPECT_EQ(previous, 1);
}

TEST(Semaphore, RefusesInvalidCounts) {
  // {0, 0} and {0, -3} fail on the maximum, {-1, 5} on the negative initial count, {6, 5} on an
  // initial count above the maximum.
  struct Case {
    std::int32_t initial, maximum;
  } cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -3}};
  for (const auto& c : cases) {
    EXPECT_THROW(Semaphore(c.initial, c.maximum), std::invalid_argument) << c.initial << "/" << c.maximum;
  }
}

TEST(Semaphore, WakesABlockedWaiter) {
  Semaphore s(0, 10);
  auto waiter = std::async(std::launch::async, [&] { return s.Wait(5000); });
  // Gives the waiter time to block. Should Release come first all the same, the count stays 1 and
  // the wait still succeeds.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s.Release(1));
  EXPECT_TRUE(waiter.get());
}

TEST(Event, AutoAndManualReset) {
  Event autoe(false, true);
  EXPECT_TRUE(autoe.Wait(0));
  EXPECT_FALSE(autoe.Wait(0));  // consumed
  // With nobody waiting the signal stays stored, so Reset has something to clear.
  autoe.Set();
  autoe.Reset();
  EXPECT_FALSE(autoe.Wait(0));

  Event manual(true, false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));  // stays set
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));
}

TEST(TimerQueue, OneShotFiresOnceAfterItsDueTime) {
  TimerQueue q;
  std::atomic<int> runs{0};
  auto start = Clock::now();
  std::atomic<Clock::rep> fired_at{0};
  auto t = q.CreateTimer(
      [&] {
        // Stored before runs is raised, so the test thread reads a valid time once it sees runs ==
        // 1.
        fired_at = (Clock::now() - start).count();
        ++runs;
      },
      50, 0);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_GE(Clock::duration(fired_at.load()), 50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);
  // A one-shot timer that has fired still counts as not deleted, so the first deletion returns
  // true.
  EXPECT_TRUE(q.DeleteTimer(t, true));
  EXPECT_FALSE(q.DeleteTimer(t, true));  // deleted already
}

TEST(TimerQueue, PeriodicRunsNeverOverlap) {
  TimerQueue q;
  std::atomic<int> inside{0}, overlap{0}, runs{0};
  auto t = q.CreateTimer(
      [&] {
        // The next expiry is scheduled only after the callback returns, so inside never passes 1.
        // Expiries missed during the 15 ms run are skipped, not queued up.
        if (++inside > 1) ++overlap;
        std::this_thread::sleep_for(15ms);  // longer than the period
        --inside;
        ++runs;
      },
      0, 5);
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 5; }));
  // The counters are declared after q and so are destroyed before it; waiting here keeps a late
  // run from touching them.
  q.DeleteTimer(t, true);
  EXPECT_EQ(overlap.load(), 0);
}

TEST(TimerQueue, DeleteWaitsForTheRunningCallback) {
  TimerQueue q;
  std::atomic<bool> started{false}, finished{false};
  auto t = q.CreateTimer(
      [&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
      },
      0, 0);
  // Seeing started puts the deletion inside the 100 ms run, so it really has something to wait
  // for.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(q.DeleteTimer(t, true));
  EXPECT_TRUE(finished.load());
}

TEST(TimerQueue, CallbackDeletingItsOwnTimerDoesNotDeadlock) {
  std::promise<bool> deleted;
  TimerQueue::TimerHandle t;
  std::mutex m;
  TimerQueue q;  // destroyed first: waits for the run still finishing
  std::unique_lock hold(m);  // the handle is stored before the callback reads it
  t = q.CreateTimer(
      [&] {
        std::lock_guard lock(m);
        // Delete sees that the runner is this very thread and skips the wait, which could never
        // end. The timer is then marked deleted, so Fire does not schedule it again and the
        // promise is set once.
        deleted.set_value(q.DeleteTimer(t, true));
      },
      0, 10);
  hold.unlock();
  auto f = deleted.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(TimerQueue, RefusesATimerOfAnotherQueue) {
  TimerQueue a, b;
  auto t = a.CreateTimer([] {}, 100000, 0);
  // The owner is compared before anything is erased or cancelled, so the refusal leaves the timer
  // intact for a.
  EXPECT_FALSE(b.DeleteTimer(t, true));
  EXPECT_FALSE(b.DeleteTimer(nullptr, true));
  EXPECT_TRUE(a.DeleteTimer(t, true));
}

TEST(TimerQueue, DestructionStopsEveryTimer) {
  std::atomic<int> runs{0};
  {
    TimerQueue q;
    // The returned handle is dropped; the queue's own set keeps the timer alive.
    q.CreateTimer([&] { ++runs; }, 0, 1);
    ASSERT_TRUE(Eventually([&] { return runs.load() > 0; }));
  }
  int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
}

TEST(WaitRegistration, RunsOncePerSignalAndHonoursTimeOut) {
  Event ev(false, false);
  std::atomic<int> signalled{0}, timeouts{0};
  auto reg = WaitRegistration::Register(
      ev, [&](bool timed_out) { timed_out ? ++timeouts : ++signalled; }, kInfinite, false);
  ev.Set();
  ASSERT_TRUE(Eventually([&] { return signalled.load() == 1; }));
  ev.Set();
  ASSERT_TRUE(Eventually([&] { return signalled.load() == 2; }));
  // Either Set hands the signal to the armed registration or Arm takes it after a run; both clear
  // an auto-reset event.
  EXPECT_FALSE(ev.Wait(0));  // the registration consumed the signals
  EXPECT_TRUE(reg->Unregister(true));
  EXPECT_FALSE(reg->Unregister(true));
  ev.Set();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(signalled.load(), 2);
  EXPECT_EQ(timeouts.load(), 0);

  // With once set, the registration is detached after its first run instead of being armed again,
  // so 40 ms, four time-outs long, brings no second run.
  Event quiet(false, false);
  auto timed = WaitRegistration::Register(
      quiet, [&](bool timed_out) { timed_out ? ++timeouts : ++signalled; }, 10, true);
  ASSERT_TRUE(Eventually([&] { return timeouts.load() == 1; }));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(timeouts.load(), 1);  // once
}

TEST(WaitRegistration, ASignalDuringARunIsDeliveredAfterIt) {
  Event ev(false, false);
  std::atomic<int> inside{0}, overlap{0}, runs{0};
  auto reg = WaitRegistration::Register(
      ev,
      [&](bool) {
        if (++inside > 1) ++overlap;
        std::this_thread::sleep_for(30ms);
        --inside;
        ++runs;
      },
      kInfinite, false);
  ev.Set();
  ASSERT_TRUE(Eventually([&] { return inside.load() == 1; }));
  // The registration is not armed during its run, so this Set starts nothing and leaves the event
  // signalled. Arm finds the signal when the run ends and schedules the second run.
  ev.Set();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_EQ(overlap.load(), 0);
  reg->Unregister(true);
}

TEST(WaitRegistration, UnregisterWaitsUnlessCalledFromTheCallback) {
  Event ev(false, false);
  std::atomic<bool> started{false}, finished{false};
  auto reg = WaitRegistration::Register(
      ev,
      [&](bool) {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
      },
      kInfinite, false);
  ev.Set();
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  reg->Unregister(true);
  EXPECT_TRUE(finished.load());

  std::promise<bool> result;
  std::mutex m;
  std::unique_lock hold(m);
  Event ev2(false, false);
  std::shared_ptr<WaitRegistration> self;
  self = WaitRegistration::Register(
      ev2,
      [&](bool) {
        std::lock_guard lock(m);
        result.set_value(self->Unregister(true));
      },
      kInfinite, false);
  hold.unlock();
  // Only this Set can start the callback, since the wait has no time-out, so self is assigned by
  // then.
  ev2.Set();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  self->Unregister(true);  // ended already, but waits for the run to finish
}

TEST(Pool, SubmittedWorkRunsAndAThrowingItemDoesNotStopThePool) {
  std::atomic<int> done{0};
  // RunGuarded swallows the exception; if it escaped a pool thread, the process would terminate.
  Submit([] { throw std::runtime_error("x"); });
  for (int i = 0; i < 10; ++i) Submit([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done.load() == 10; }));
}
