/*
 * Checks which starts TaskManager accepts, how requests for an unknown id fail, which tasks new
 * event filters reach and what a disposal waits for. The fixture's factory builds fake tasks and
 * files a probe for each under its id, so a test starts a task through the manager, then steers or
 * inspects it through probes_. A started task need not be running at once, so tests poll its state
 * before relying on it. Worker errors are compared by code and by the line their record carries.
 */
#include "wp/taskmanager.h"

#include <gtest/gtest.h>

#include "fake_task.h"
#include "wp/errors.h"
#include "wp_test_support.h"

namespace Tarsk::WP::taskmanager_test {
namespace {

using namespace std::chrono_literals;
using wptest::FakeTask;
using wptest::TestEvent;

constexpr std::int32_t kType = 0x7001;

class NoRestore : public RestoreContextSender {
 public:
  void SaveRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
};

// Ids differ in Data1 alone, which is why probes_ can use that field as its key.
Uuid Id(std::uint32_t n) { return Uuid{n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

class TaskManagerTest : public ::testing::Test {
 protected:
  TaskManagerTest() {
    TaskFactory factory;
    factory.Register(kType, [this](const TaskStartArgs& args) {
      // Shared with the fixture, so destroyed can still be read once the task is gone.
      auto probe = std::make_shared<FakeTask::Probe>();
      probes_[args.runtimeTaskId.Data1] = probe;
      return std::make_unique<FakeTask>(probe);
    });
    // A task whose settings its record cannot read.
    factory.Register(kType + 1, [](const TaskStartArgs&) -> std::unique_ptr<Task> {
      throw SettingsError(SettingsErrorCode::kInvalidData, "wp\\faketask", 1);
    });
    // The factory is moved in, so both types must be registered before this. The filter set starts
    // empty, and events pass until a test applies its own.
    manager_ = std::make_unique<TaskManager>(EventFilterSet{}, std::move(factory),
                                             ControllerServices{events_, restore_, pool_});
  }
  static TaskStartArgs TaskArgs(std::uint32_t n, std::int32_t type = kType) {
    TaskStartArgs a;
    a.runtimeTaskId = Id(n);
    a.taskType = type;
    a.settings = Quenta::Serialization::StlDTree::CreateContainer();
    return a;
  }
  TaskState StateOf(std::uint32_t n) {
    TaskRuntimeInfo info;
    manager_->GetTaskRuntimeInfo(Id(n), info);
    return info.state;
  }
  // Sleeps 1 ms between up to 10000 polls, so it gives up after ten seconds or more. For an
  // unknown id StateOf raises instead.
  bool Reaches(std::uint32_t n, TaskState state) {
    for (int i = 0; i < 10000; ++i) {
      if (StateOf(n) == state) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // {0, 0} means nothing was raised; exceptions of other types pass through to the caller.
  static std::pair<std::uint32_t, std::uint32_t> CodeAndLine(const std::function<void()>& f) {
    try {
      f();
    } catch (const WorkingProcessError& e) {
      return {e.code(), e.record()->line()};
    }
    return {0, 0};
  }

  tpl::thread_pool pool_{2};
  wptest::RecordingPublisher events_;
  NoRestore restore_;
  std::map<std::uint32_t, std::shared_ptr<FakeTask::Probe>> probes_;
  // Declared last so that it is destroyed first, while the pool, the doubles and the probes still
  // exist.
  std::unique_ptr<TaskManager> manager_;
};

TEST_F(TaskManagerTest, StartsKnownTypesOnceAndRefusesTheRest) {
  manager_->StartTask(TaskArgs(1));
  ASSERT_TRUE(Reaches(1, kTaskStateRunning));
  EXPECT_EQ(CodeAndLine([&] { manager_->StartTask(TaskArgs(1)); }), std::make_pair(2u, 44u));
  // 16388 is neither registered type (28673 and 28674), and the id is new, so the code is 3 and
  // not the 2 of a repeated id.
  EXPECT_EQ(CodeAndLine([&] { manager_->StartTask(TaskArgs(2, 16388)); }), std::make_pair(3u, 105u));
  EXPECT_THROW(manager_->StartTask(TaskArgs(3, kType + 1)), SettingsError);
  // The first task still runs; the refused ones were not kept.
  EXPECT_EQ(StateOf(1), kTaskStateRunning);
  std::vector<TaskRuntimeInfo> infos;
  manager_->GetTasksRuntimeInfo(infos);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].runtimeTaskId, Id(1));
}

TEST_F(TaskManagerTest, RequestsForAnUnknownTaskNameTheirLine) {
  const Uuid unknown = Id(99);
  std::vector<std::uint8_t> bytes;
  TaskRuntimeInfo info;
  auto empty = Quenta::Serialization::StlDTree::CreateContainer();
  const std::pair<std::function<void()>, std::uint32_t> cases[] = {
      {[&] { manager_->StopTask(unknown); }, 65},
      {[&] { manager_->ReloadTaskParams(unknown, empty); }, 79},
      {[&] { manager_->ReloadTaskContext(unknown, empty); }, 93},
      {[&] { manager_->SuspendTask(unknown); }, 107},
      {[&] { manager_->ResumeTask(unknown); }, 121},
      {[&] { manager_->GetTaskStatistics(unknown); }, 136},
      {[&] { manager_->GetTaskRuntimeInfo(unknown, info); }, 150},
      {[&] { manager_->GetTaskResult(unknown); }, 195},
      {[&] { manager_->GetTaskRestoreContext(unknown, bytes); }, 213},
  };
  for (const auto& [call, line] : cases) EXPECT_EQ(CodeAndLine(call), std::make_pair(1u, line));
  // Disposal is the exception: an unknown id is no error here.
  EXPECT_NO_THROW(manager_->DisposeTask(unknown));
  std::vector<TaskRuntimeInfo> infos;
  manager_->GetTasksRuntimeInfo(infos);
  EXPECT_TRUE(infos.empty());
}

TEST_F(TaskManagerTest, NewFiltersReachOnlyTasksThatStillRun) {
  manager_->StartTask(TaskArgs(1));
  manager_->StartTask(TaskArgs(2));
  ASSERT_TRUE(Reaches(1, kTaskStateRunning));
  ASSERT_TRUE(Reaches(2, kTaskStateRunning));
  probes_[2]->observer->OnTaskCompleted();
  ASSERT_TRUE(Reaches(2, kTaskStateCompleted));
  EventFilterSet errorsOnly;
  // The slot follows the task's type, not the event's 9000. With the filter at 1, an event of
  // severity 3 is refused.
  errorsOnly.SetSlot(EventFilterSet::SlotOf(kType), std::make_unique<EventSeverityFilter>(1));
  manager_->ApplyEventFilters(errorsOnly);
  EXPECT_FALSE(probes_[1]->observer->OnTaskEvent(std::make_shared<TestEvent>(9000, 3)));
  EXPECT_TRUE(probes_[2]->observer->OnTaskEvent(std::make_shared<TestEvent>(9000, 3)));
  // A task started later gets the new filters too.
  manager_->StartTask(TaskArgs(3));
  EXPECT_FALSE(probes_[3]->observer->OnTaskEvent(std::make_shared<TestEvent>(9000, 3)));
}

TEST_F(TaskManagerTest, DisposingWaitsOnlyForItsOwnTask) {
  manager_->StartTask(TaskArgs(1));
  ASSERT_TRUE(Reaches(1, kTaskStateRunning));
  auto probe = probes_[1];
  // Must precede StopTask, or the stop could finish before the disposal has anything to wait for.
  probe->Hold("Stop");
  manager_->StopTask(Id(1));
  ASSERT_TRUE(probe->WaitInside("Stop"));
  std::thread dispose([&] { manager_->DisposeTask(Id(1)); });
  // Other requests go on while the disposal waits for the stop.
  manager_->StartTask(TaskArgs(2));
  ASSERT_TRUE(Reaches(2, kTaskStateRunning));
  probe->Release("Stop");
  dispose.join();
  EXPECT_TRUE(probe->destroyed);
  EXPECT_EQ(CodeAndLine([&] { StateOf(1); }).first, 1u);
  // Task 2 was neither stopped nor disposed; destroying the manager must destroy it as well.
  manager_.reset();
  EXPECT_TRUE(probes_[2]->destroyed);
}

}  // namespace
}  // namespace Tarsk::WP::taskmanager_test
