// The task framework: the defaults of the task base, the compound and the
// worker task bases, and the acyclic visitors.
#include <gtest/gtest.h>

#include "tarsk/bl/compound_task.h"
#include "tarsk/bl/scan_tasks.h"
#include "tarsk/bl/task_visitors.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {
namespace {

// The smallest concrete compound task: its overrides do nothing or return a fixed value. The
// restore context calls, UnsupportedOperation and OnWPCrashed are not overridden here, so the test
// sees the inherited answers. SetState is made public so that a test can drive the state directly.
class StepTask : public CompoundMultiStepTask {
 public:
  using CompoundMultiStepTask::CompoundMultiStepTask;
  using CompoundMultiStepTask::SetState;
  TaskType GetType() const override { return 16388; }
  void Start() override {}
  void Suspend() override {}
  void Resume() override {}
  void Stop() override {}
  void Dispose() override {}
  void SetSettings(const Settings::TaskSettingsHolderBase&) override {}
  void ReloadSettings() override {}
  void QueryStatistics(std::uint8_t&, std::int64_t&, Statistics::TaskStatisticsHolderBase&) override {}
  std::shared_ptr<QS::IContainer> GetSettingsForReport() override { return nullptr; }
  void GetSettingsData(std::vector<std::uint8_t>&) override {}
  bool RestoreState(const TaskPtr&) override { return false; }
  void OnTaskStateChanged(TaskState) override {}
  void OnTaskEvent(const Events::EventPtr&) override {}
};

// Counts how often Accept reaches the visitor for class T. A count that stays 0 shows that the
// task did not recognise the visitor.
template <class T>
struct Visits : TaskVisitor<T> {
  void Visit(T&) override { ++visits; }
  int visits = 0;
};

// Keeps notifications in the order they arrive, so a test can check for missing or repeated ones
// as well as for their values.
struct StateObserver : TaskObserver {
  void OnTaskStateChanged(TaskState state) override { states.push_back(state); }
  void OnTaskEvent(const Events::EventPtr& event) override { events.push_back(event); }
  std::vector<TaskState> states;
  std::vector<Events::EventPtr> events;
};

TEST(TaskFrameworkTest, CompoundTaskDefaults) {
  StepTask task(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2));
  EXPECT_EQ(task.GetState(), kTaskStatePreparedToStart);
  EXPECT_EQ(task.GetPreviousState(), kTaskStateUnknown);
  std::vector<std::uint8_t> context{1, 2};
  // Reading a restore context throws, while setting one is accepted without error. The worker task
  // below supports both.
  EXPECT_THROW(task.GetRestoreContext(context), Task::NotSupportedError);
  EXPECT_NO_THROW(task.SetRestoreContext(context));
  EXPECT_THROW(task.UnsupportedOperation(), Task::NotSupportedError);
  EXPECT_FALSE(task.OnWPCrashed(10, true));

  Visits<CompoundMultiStepTask> compound;
  Visits<WPTask> worker;
  task.Accept(compound);
  // Offering a visitor for an unrelated task class is not an error; the call returns and the count
  // stays 0.
  task.Accept(worker);
  EXPECT_EQ(compound.visits, 1);
  EXPECT_EQ(worker.visits, 0);

  StateObserver observer;
  // The observer is attached after construction, so the list holds just the one later change and
  // not the initial prepared state.
  task.SetObserver(&observer);
  task.SetState(kTaskStateStarting);
  EXPECT_EQ(task.GetState(), kTaskStateStarting);
  EXPECT_EQ(task.GetPreviousState(), kTaskStatePreparedToStart);
  EXPECT_EQ(observer.states, (std::vector<TaskState>{kTaskStateStarting}));
}

TEST(TaskFrameworkTest, WorkerTaskBase) {
  OdsTask task(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2), nullptr, nullptr);
  EXPECT_EQ(task.GetInstanceCount(), 1u);
  EXPECT_EQ(task.GetState(), kTaskStatePreparedToStart);
  EXPECT_EQ(task.GetPreviousState(), kTaskStateUnknown);

  // The restore context is kept, copied and exchanged.
  std::vector<std::uint8_t> context;
  task.GetRestoreContext(context);
  EXPECT_TRUE(context.empty());
  task.SetRestoreContext({1, 2, 3});
  std::vector<std::uint8_t> swapped{9};
  // The exchange works both ways: {1, 2, 3} comes out into the argument and {9} goes in, which the
  // next read confirms.
  task.SwapRestoreContext(swapped);
  EXPECT_EQ(swapped, (std::vector<std::uint8_t>{1, 2, 3}));
  task.GetRestoreContext(context);
  EXPECT_EQ(context, (std::vector<std::uint8_t>{9}));

  // A visitor of another class falls back to the worker-task visitor; an
  // on-demand scan detector on a quarantine scan is not visited.
  Visits<WPTask> worker;
  task.Accept(worker);
  EXPECT_EQ(worker.visits, 1);
  ScanQuarantineTask quarantine(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(3), nullptr, nullptr);
  // The same visitor is used again, so its count adds up: one visit from each of the two scans
  // gives 2.
  quarantine.Accept(worker);
  EXPECT_EQ(worker.visits, 2);
  detail::FullScanTaskDetector detector;
  quarantine.Accept(detector);
  EXPECT_FALSE(detector.detected);

  EXPECT_THROW(task.UnsupportedOperation(), Task::NotSupportedError);
  // Here the refusal is a false result, not an exception as on the line before.
  EXPECT_FALSE(task.AssignInstanceContext(10, context));
}

}  // namespace
}  // namespace Tarsk::BL::Testing
