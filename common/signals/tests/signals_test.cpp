/*
 * Exercises the signal commutator and the signal queue with small local handlers that record what
 * reaches them. The commutator tests call Dispatch directly and compare its return value, the
 * number of handlers called, with those records. The queue tests join the two as the director
 * does: Fire queues a signal, the pool runs the function given to Start, and that function calls
 * Dispatch. Handlers then run on another thread, so these tests poll with Eventually and call Stop
 * before their final checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/eventually.h"
#include "tarsk/signals/signal_commutator.h"

namespace bl = Tarsk::BL;

namespace {

using platform::testing::Eventually;

// A manager with two handler bases, counting what it gets.
class SettingsAndTasks : public bl::SignalHandler<bl::AppSettingsChangedSignal>,
                         public bl::SignalHandler<bl::TaskRemovedSignal> {
 public:
  void Handle(const bl::AppSettingsChangedSignal& s) override { sections.push_back(s.section); }
  void Handle(const bl::TaskRemovedSignal&) override { ++removed; }
  // Has no lock of its own: a test that delivers through the queue reads it only after Stop, which
  // waits for a running dispatch.
  std::vector<int> sections;
  int removed = 0;
};

class Crashes : public bl::SignalHandler<bl::WPCrashedSignal> {
 public:
  void Handle(const bl::WPCrashedSignal& s) override { pids.push_back(s.pid); }
  std::vector<int> pids;
};

class Releases : public bl::SignalHandler<bl::WPReleasedSignal> {
 public:
  void Handle(const bl::WPReleasedSignal& s) override { pids.push_back(s.pid); }
  std::vector<int> pids;
};

// A signal type the commutator does not know.
struct StrangeSignal : bl::SignalOf<StrangeSignal> {};

TEST(SignalCommutator, EachSubscribedHandlerGetsASignalOfItsTypeOnce) {
  bl::SignalCommutator c;
  SettingsAndTasks m;
  Crashes crashes;
  Releases releases;
  c.Subscribe(m);
  c.Subscribe(m);  // again: no second delivery
  c.Subscribe(crashes);
  c.Subscribe(releases);

  EXPECT_EQ(c.Dispatch(bl::AppSettingsChangedSignal(4)), 1u);
  // The same object is found through its second handler base: Subscribe put its one
  // SignalHandlerBase address into the sets of both types.
  EXPECT_EQ(c.Dispatch(bl::TaskRemovedSignal(platform::Uuid::Create())), 1u);
  EXPECT_EQ(m.sections, std::vector<int>{4});
  EXPECT_EQ(m.removed, 1);

  // Worker signals share a base but reach only the handlers of their own type.
  EXPECT_EQ(c.Dispatch(bl::WPCrashedSignal(77)), 1u);
  EXPECT_EQ(crashes.pids, std::vector<int>{77});
  EXPECT_TRUE(releases.pids.empty());

  // Types nobody handles, or that the commutator does not know, go nowhere.
  EXPECT_EQ(c.Dispatch(bl::BlockedHostsListChangedSignal()), 0u);
  // No entry of the type list matches, so the type search ends at kTypeCount and Dispatch returns
  // 0 without looking at a set. The signal before it does have a set, but an empty one.
  EXPECT_EQ(c.Dispatch(StrangeSignal()), 0u);

  // One call clears the handler from both of its sets and reports true if either held it, so the
  // repeat finds nothing and returns false.
  EXPECT_TRUE(c.Unsubscribe(m));
  EXPECT_FALSE(c.Unsubscribe(m));
  Crashes never;
  EXPECT_FALSE(c.Unsubscribe(never));
  EXPECT_EQ(c.Dispatch(bl::AppSettingsChangedSignal(5)), 0u);
  EXPECT_EQ(m.sections, std::vector<int>{4});
}

TEST(SignalCommutator, AFailingHandlerDoesNotKeepTheSignalFromTheOthers) {
  struct Thrower : bl::SignalHandler<bl::AppSettingsChangedSignal> {
    void Handle(const bl::AppSettingsChangedSignal&) override { throw std::runtime_error("store is gone"); }
  };
  bl::SignalCommutator c;
  Thrower a, b;
  SettingsAndTasks good1, good2;
  // The element type is spelled out because the pointers have different classes. Subscription
  // order has no effect on the calls, which follow the addresses of the four objects.
  for (bl::SignalHandlerBase* h : std::initializer_list<bl::SignalHandlerBase*>{&a, &good1, &b, &good2}) {
    c.Subscribe(*h);
  }
  std::vector<std::string> failures;
  // The count includes handlers that throw, since it is raised before the call: two throwers and
  // two good ones make 4.
  EXPECT_EQ(c.Dispatch(bl::AppSettingsChangedSignal(1),
                       [&](const bl::Signal&) {
                         try {
                           // Valid only because Dispatch calls the failure handler inside its
                           // catch block, where the handler's exception is still current.
                           throw;
                         } catch (const std::exception& e) {
                           failures.push_back(e.what());
                         }
                       }),
            4u);
  EXPECT_EQ(failures, (std::vector<std::string>{"store is gone", "store is gone"}));
  EXPECT_EQ(good1.sections, std::vector<int>{1});
  EXPECT_EQ(good2.sections, std::vector<int>{1});
}

TEST(SignalCommutator, AFailureHandlerThatFailsTooDoesNotEndTheDispatch) {
  struct Thrower : bl::SignalHandler<bl::AppSettingsChangedSignal> {
    void Handle(const bl::AppSettingsChangedSignal&) override { throw 42; }  // not a std::exception
  };
  // In all three cases an error reaches the inner catch of Dispatch, which logs it and goes on:
  // the thrown 42 itself in the first two, the new runtime_error in the third.
  const std::pair<const char*, bl::SignalCommutator::FailureHandler> cases[] = {
      {"no failure handler", {}},
      {"one that lets the error go on", [](const bl::Signal&) { throw; }},
      {"one that raises its own", [](const bl::Signal&) { throw std::runtime_error("log is full"); }},
  };
  for (const auto& [name, failed] : cases) {
    // A new commutator and new handlers for each case, so that sections holds exactly one entry
    // every time.
    bl::SignalCommutator c;
    Thrower a, b;
    SettingsAndTasks good1, good2;
    for (bl::SignalHandlerBase* h : std::initializer_list<bl::SignalHandlerBase*>{&a, &good1, &b, &good2}) {
      c.Subscribe(*h);
    }
    std::size_t called = 0;
    EXPECT_NO_THROW(called = c.Dispatch(bl::AppSettingsChangedSignal(1), failed)) << name;
    EXPECT_EQ(called, 4u) << name;
    EXPECT_EQ(good1.sections, std::vector<int>{1}) << name;
    EXPECT_EQ(good2.sections, std::vector<int>{1}) << name;
  }
}

TEST(SignalCommutator, AHandlerUnsubscribedDuringADispatchIsNotCalled) {
  struct Victim : bl::SignalHandler<bl::NewBasesAttachedSignal> {
    void Handle(const bl::NewBasesAttachedSignal&) override { ++calls; }
    int calls = 0;
  };
  struct Remover : bl::SignalHandler<bl::NewBasesAttachedSignal> {
    void Handle(const bl::NewBasesAttachedSignal&) override {
      // Takes the commutator's lock again on the thread that already holds it for the dispatch,
      // which works because the mutex is recursive.
      if (victim) c->Unsubscribe(*victim);
      ++calls;
    }
    bl::SignalCommutator* c = nullptr;
    bl::SignalHandlerBase* victim = nullptr;
    int calls = 0;
  };
  // Whichever comes first in address order removes the other.
  bl::SignalCommutator c;
  Remover r1, r2;
  r1.c = r2.c = &c;
  r1.victim = &r2;
  r2.victim = &r1;
  c.Subscribe(r1);
  c.Subscribe(r2);
  EXPECT_EQ(c.Dispatch(bl::NewBasesAttachedSignal(0)), 1u);
  // If r1 is called first, it removes r2; the copied handler list still names r2, but the check
  // against the live set skips it. The sum is 1 in either order.
  EXPECT_EQ(r1.calls + r2.calls, 1);
}

TEST(SignalCommutator, UnsubscribeWaitsForARunningDispatch) {
  struct Slow : bl::SignalHandler<bl::HostInfoResolvedSignal> {
    void Handle(const bl::HostInfoResolvedSignal&) override {
      // Signalled while Dispatch holds the commutator's lock, so the test thread calls Unsubscribe
      // during the dispatch. A promise can be set only once, so this handler can take only one
      // signal.
      entered.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      done = true;
    }
    std::promise<void> entered;
    std::atomic<bool> done{false};
  };
  bl::SignalCommutator c;
  Slow slow;
  c.Subscribe(slow);
  std::thread dispatcher([&] { c.Dispatch(bl::HostInfoResolvedSignal(L"host", L"10.0.0.1")); });
  slow.entered.get_future().wait();
  EXPECT_TRUE(c.Unsubscribe(slow));
  // Set at the end of the 200 ms sleep, so it is true here only if Unsubscribe waited for the
  // handler.
  EXPECT_TRUE(slow.done);
  dispatcher.join();
}

TEST(SignalQueue, SignalsFiredFromAHandlerFollowItInFiringOrder) {
  bl::SignalCommutator c;
  bl::SignalQueue q;
  std::mutex lock;
  std::vector<std::string> seen;
  // Handlers add entries on the pool while the test thread polls the size, so both sides take the
  // lock.
  auto note = [&](std::string s) {
    std::lock_guard g(lock);
    seen.push_back(std::move(s));
  };
  struct Chain : bl::SignalHandler<bl::AppSettingsChangedSignal> {
    void Handle(const bl::AppSettingsChangedSignal& s) override {
      note("begin " + std::to_string(s.section));
      if (s.section == 1) {
        queue->Fire(std::make_shared<bl::AppSettingsChangedSignal>(2));
        queue->Fire(std::make_shared<bl::AppSettingsChangedSignal>(3));
        // Keeps the first handler running after 2 and 3 are queued, so both have to wait behind an
        // active dispatch.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      note("end " + std::to_string(s.section));
    }
    std::function<void(std::string)> note;
    bl::SignalQueue* queue = nullptr;
  } chain;
  chain.note = note;
  chain.queue = &q;
  c.Subscribe(chain);

  // Fired before the start: dispatched once the queue starts.
  q.Fire(std::make_shared<bl::AppSettingsChangedSignal>(1));
  ASSERT_TRUE(q.Start([&](const bl::SignalPtr& s) { c.Dispatch(*s); }));
  // Three signals with a begin and an end each make 6 entries.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(lock);
    return seen.size() == 6;
  }));
  // Must come before the unlocked read of seen, and before chain goes away: it is declared after
  // the queue and so destroyed first.
  q.Stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3"}));
}

TEST(SignalQueue, SignalsFromManyThreadsAreDispatchedOneAtATime) {
  bl::SignalCommutator c;
  bl::SignalQueue q;
  struct Counter : bl::SignalHandler<bl::TaskGroupSettingsChangedSignal> {
    void Handle(const bl::TaskGroupSettingsChangedSignal&) override {
      const int now = ++inside;
      int seen = most.load();
      // Raises the maximum to now. A failed exchange reloads seen, so the loop ends once the
      // stored value is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      --inside;
      ++handled;
    }
    std::atomic<int> inside{0}, most{0}, handled{0};
  } counter;
  c.Subscribe(counter);
  ASSERT_TRUE(q.Start([&](const bl::SignalPtr& s) { c.Dispatch(*s); }));
  std::vector<std::thread> firers;
  for (int t = 0; t < 4; ++t) {
    firers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) q.Fire(std::make_shared<bl::TaskGroupSettingsChangedSignal>(i));
    });
  }
  for (auto& t : firers) t.join();
  // Four threads firing 50 signals each make 200.
  ASSERT_TRUE(Eventually([&] { return counter.handled == 200; }));
  q.Stop();
  EXPECT_EQ(counter.most, 1);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SignalQueue, AfterStopSignalsWaitForTheNextStart) {
  bl::SignalCommutator c;
  bl::SignalQueue q;
  SettingsAndTasks m;
  c.Subscribe(m);
  std::atomic<int> dispatched{0};
  auto dispatch = [&](const bl::SignalPtr& s) {
    c.Dispatch(*s);
    // Counted after Dispatch returns, so a value of 1 means the handler has already stored its
    // section.
    ++dispatched;
  };
  ASSERT_TRUE(q.Start(dispatch));
  q.Stop();
  q.Fire(std::make_shared<bl::AppSettingsChangedSignal>(7));
  // Nothing is expected to happen, so there is no condition to poll for; the pause gives an
  // unwanted dispatch time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(q.Size(), 1u);
  ASSERT_TRUE(q.Start(dispatch));
  ASSERT_TRUE(Eventually([&] { return dispatched == 1; }));
  q.Stop();
  EXPECT_EQ(m.sections, std::vector<int>{7});
}

}  // namespace
