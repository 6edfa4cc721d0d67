// Task actions: the reason a request records, the task filter, and the
// queue that runs actions one at a time and completes every one of them.
#include "tarsk/bl/task_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "tarsk/bl/task_actions_queue.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {
namespace {

// A user or scheduler request gives 4 or 5 whatever its cause. A system request is decided by its
// cause: 1 stays 1, 2 stays 2, 4 becomes 10 and the other causes tried give 0. The unknown
// initiator 7 gives 0 even with cause 1.
TEST(TaskActionsTest, StateChangeReasonOfARequest) {
  struct Case {
    std::int32_t initiator, cause, reason;
  };
  const Case cases[] = {
      {kInitiatorUser, 0, 4},   {kInitiatorUser, 2, 4},   {kInitiatorScheduler, 0, 5}, {kInitiatorScheduler, 1, 5},
      {kInitiatorSystem, 1, 1}, {kInitiatorSystem, 2, 2}, {kInitiatorSystem, 4, 10},   {kInitiatorSystem, 0, 0},
      {kInitiatorSystem, 5, 0}, {kInitiatorSystem, 6, 0}, {kInitiatorSystem, 3, 0},    {7, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToStateChangeReason(c.initiator, c.cause), c.reason) << c.initiator << "/" << c.cause;
  }
}

TEST(TaskActionsTest, ProcedureStatusOfAResult) {
  // Result 6 shares 65535 with the values outside the known range (9 and -1), so an internal error
  // can't be told from an unknown result by the status alone.
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {0, 0}, {1, 109}, {2, 102}, {3, 103}, {4, 11}, {5, 12}, {6, 65535}, {7, 112}, {8, 104}, {9, 65535}, {-1, 65535}};
  for (const auto& [result, status] : cases) EXPECT_EQ(ToProcedureStatus(result), status) << result;
}

TEST(TaskActionsTest, FilterMatchesByTypeCategoryAndKind) {
  const TaskPersistentInfo storedOds(MakeId(1), 8193, kTaskCategoryUser);
  // The nil id is what makes this instance temporary; its type and category equal those of
  // storedOds, so only the filter's two kind flags can separate them.
  const TaskPersistentInfo temporaryOds(platform::Uuid{}, 8193, kTaskCategoryUser);
  const TaskPersistentInfo systemQuarantineScan(MakeId(2), 8194, kTaskCategorySystem);
  const TaskPersistentInfo oas(MakeId(3), 4097, kTaskCategorySystem);
  const TaskPersistentInfo update(MakeId(4), 16385, kTaskCategoryGroup);

  struct Case {
    const char* name;
    TaskFilter filter;
    std::vector<bool> matches;  // storedOds, temporaryOds, systemQuarantineScan, oas, update
  };
  // The first argument is a bit mask over the type: 8193 and 8194 contain 0x2000, while 4097
  // (0x1001) and 16385 (0x4001) do not. A zero mask, a zero type and the unknown category each
  // leave that criterion open, but with both kind flags false nothing matches.
  const Case cases[] = {
      {"on-demand group", TaskFilter(0x2000, 0, kTaskCategoryUnknown, true, true), {true, true, true, false, false}},
      {"everything", TaskFilter(), {true, true, true, true, true}},
      {"neither kind", TaskFilter(0, 0, kTaskCategoryUnknown, false, false), {false, false, false, false, false}},
      {"temporary scans", TaskFilter(0, 8193, kTaskCategoryUnknown, false, true), {false, true, false, false, false}},
      {"system tasks", TaskFilter(0, 0, kTaskCategorySystem, true, true), {false, false, true, true, false}},
      {"real-time group", TaskFilter(0x1000, 0, kTaskCategoryUnknown, true, false), {false, false, false, true, false}},
  };
  // Same order as the columns of matches, which are compared by index.
  const TaskPersistentInfo* infos[] = {&storedOds, &temporaryOds, &systemQuarantineScan, &oas, &update};
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < 5; ++i)
      EXPECT_EQ(FilterMatches(c.filter, *infos[i]), c.matches[i]) << c.name << " " << i;
  }
  // The group stop of a type mask.
  TaskActionStopGroupOfTasks stop(kInitiatorSystem, task_action_cause::kPowerSupplyLost, std::uint32_t{kScanTaskClass});
  // A filter made from a type mask takes temporary and stored instances of either category; only
  // the type excludes oas.
  EXPECT_TRUE(FilterMatches(stop.GetFilter(), temporaryOds));
  EXPECT_TRUE(FilterMatches(stop.GetFilter(), systemQuarantineScan));
  EXPECT_FALSE(FilterMatches(stop.GetFilter(), oas));
}

// An action whose handling is whatever the test says.
class ScriptedAction : public TaskAction {
 public:
  explicit ScriptedAction(std::function<void(TaskAction&)> run)
      : TaskAction(kInitiatorSystem, 0), run_(std::move(run)) {}
  void Accept(TaskActionVisitor&) override { Run(); }
  void Run() { run_(*this); }

 private:
  // Receives the action as an argument, so a script can set its own result without capturing a
  // shared_ptr to itself, which would keep the action alive forever.
  std::function<void(TaskAction&)> run_;
};

// The queue on its own, with a handler that runs scripted actions.
class QueueTest : public ::testing::Test {
 protected:
  void Start() {
    // The cast to a reference throws std::bad_cast for any other action type, so only
    // ScriptedAction objects may be pushed here.
    ASSERT_TRUE(queue.Start([](TaskAction& action) { dynamic_cast<ScriptedAction&>(action).Run(); }));
  }
  // Limit for each wait, so that an action the queue loses fails the test instead of hanging it.
  static constexpr std::uint32_t kWait = 10000;

  TaskActionsQueue queue;
};

TEST_F(QueueTest, ActionsRunOneAtATimeInQueueOrder) {
  Start();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto make = [&](int n) {
    // n is copied because the parameter is gone when the script runs. The other captures are
    // locals of the test, which therefore waits for its actions before it ends.
    return std::make_shared<ScriptedAction>([&, n](TaskAction& a) {
      // fetch_add returns the earlier value, so anything but 0 means another handler is still
      // inside. The sleep below widens the window in which an overlap would show.
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
      }
      running.fetch_sub(1);
      // Set after the push to order, because the test reads order without the mutex once the
      // actions have completed.
      a.SetResult(kTaskActionOk);
    });
  };
  std::vector<std::shared_ptr<ScriptedAction>> actions;
  for (int i = 0; i < 20; ++i) actions.push_back(make(i));
  // Pushed from two threads; the push order is what the queue must keep.
  std::mutex pushMutex;
  std::vector<int> pushed;
  auto push = [&](int i) {
    // Held over both calls, so pushed has the queue's own order. Otherwise one thread could queue
    // 4, the other queue and record 5, and pushed would read 5, 4.
    std::lock_guard lock(pushMutex);
    queue.Push(actions[i]);
    pushed.push_back(i);
  };
  std::thread other([&] {
    for (int i = 1; i < 20; i += 2) push(i);
  });
  for (int i = 0; i < 20; i += 2) push(i);
  other.join();
  for (auto& a : actions) ASSERT_TRUE(a->WaitCompleted(kWait));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(order, pushed);
}

// A handler that raises anything still completes its action, with 6, and
// the queue goes on with the next one.
TEST_F(QueueTest, AHandlerThatRaisesCompletesWithInternalError) {
  Start();
  // Three kinds of exception, the last not derived from std::exception. The product error's own
  // code 5 must not become the result.
  const std::vector<std::function<void(TaskAction&)>> raisers = {
      [](TaskAction&) { throw ProductError(5, "bl/test", 1); },
      [](TaskAction&) { throw std::runtime_error("not a product error"); },
      [](TaskAction&) { throw 42; },
  };
  for (const auto& raise : raisers) {
    auto failing = std::make_shared<ScriptedAction>(raise);
    // Its result differs from 6, so an outcome carried over from the failing action would be
    // noticed.
    auto next = std::make_shared<ScriptedAction>([](TaskAction& a) { a.SetResult(kTaskActionTaskNotFound); });
    queue.Push(failing);
    queue.Push(next);
    ASSERT_TRUE(failing->WaitCompleted(kWait));
    EXPECT_EQ(failing->GetResult(), kTaskActionInternalError);
    ASSERT_TRUE(next->WaitCompleted(kWait));
    EXPECT_EQ(next->GetResult(), kTaskActionTaskNotFound);
  }
}

// Stopping lets the running action finish; the waiting ones and every later
// one complete with 4 without running.
TEST_F(QueueTest, StoppingCompletesWaitingAndLateActionsWithShutdown) {
  Start();
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  auto running = std::make_shared<ScriptedAction>([&](TaskAction& a) {
    entered.set_value();
    releaseFuture.wait();
    a.SetResult(kTaskActionOk);
  });
  std::atomic<int> ran{0};
  auto waiting1 = std::make_shared<ScriptedAction>([&](TaskAction&) { ++ran; });
  auto waiting2 = std::make_shared<ScriptedAction>([&](TaskAction&) { ++ran; });
  queue.Push(running);
  // Once the first handler is inside, the next two pushes are certain to wait behind it.
  entered.get_future().wait();
  queue.Push(waiting1);
  queue.Push(waiting2);

  // Stop blocks until the running handler returns, so it needs another thread; called here, it
  // would never let release be set.
  auto stopped = std::async(std::launch::async, [&] { queue.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // waits for the running one
  release.set_value();
  stopped.get();

  EXPECT_TRUE(running->IsCompleted());
  EXPECT_EQ(running->GetResult(), kTaskActionOk);
  for (auto& a : {waiting1, waiting2}) {
    ASSERT_TRUE(a->IsCompleted());
    EXPECT_EQ(a->GetResult(), kTaskActionApplicationShutdown);
  }
  auto late = std::make_shared<ScriptedAction>([&](TaskAction&) { ++ran; });
  queue.Push(late);
  // Checked without a wait: after Stop, Push itself completes the action.
  ASSERT_TRUE(late->IsCompleted());
  EXPECT_EQ(late->GetResult(), kTaskActionApplicationShutdown);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(queue.Pending(), 0u);
}

// A handler that defers its action's completion lets the queue go on; the
// action completes once, when its completion is called (from any thread).
TEST_F(QueueTest, ADeferredActionCompletesWhenItsWorkEnds) {
  Start();
  std::function<void(std::int32_t)> complete;
  auto deferred = std::make_shared<ScriptedAction>([&](TaskAction& a) { complete = a.DeferCompletion(); });
  auto next = std::make_shared<ScriptedAction>([](TaskAction& a) { a.SetResult(kTaskActionOk); });
  queue.Push(deferred);
  queue.Push(next);
  // Actions run in order, so once next has completed, the deferred handler has returned and
  // complete can be read here.
  ASSERT_TRUE(next->WaitCompleted(kWait));
  EXPECT_FALSE(deferred->IsCompleted());
  ASSERT_TRUE(complete);
  std::thread([complete] { complete(kTaskActionInternalError); }).join();
  ASSERT_TRUE(deferred->IsCompleted());
  EXPECT_EQ(deferred->GetResult(), kTaskActionInternalError);
  // A second call is ignored: the result stays 6.
  complete(kTaskActionOk);
  EXPECT_EQ(deferred->GetResult(), kTaskActionInternalError) << "completed once";

  // An action on a handler's own stack cannot be deferred.
  ScriptedAction local([](TaskAction&) {});
  // Refusal shows as an empty function, so a handler must test what it gets before leaving the
  // completion to it.
  EXPECT_FALSE(local.DeferCompletion());
  EXPECT_FALSE(local.IsCompletionDeferred());
}

// Push accepts actions before Start and only holds them; Stop then has to complete them although
// no handler was ever given.
TEST_F(QueueTest, AQueueStoppedBeforeItStartedCompletesWhatItHeld) {
  auto early = std::make_shared<ScriptedAction>([](TaskAction&) { FAIL() << "ran"; });
  queue.Push(early);
  queue.Stop();
  ASSERT_TRUE(early->IsCompleted());
  EXPECT_EQ(early->GetResult(), kTaskActionApplicationShutdown);
}

}  // namespace
}  // namespace Tarsk::BL::Testing
