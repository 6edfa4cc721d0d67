// The fixture of the task manager tests: a task manager over the director
// double with an injected clock and its own store, and instances with the
// task double (or a given task) in its table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/text.h"
#include "tarsk/bl/task_manager.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {

class TestableTaskManager : public TaskManagerImpl {
 public:
  using TaskManagerImpl::AddTaskTableEntry;
  using TaskManagerImpl::ControllerServices;
  using TaskManagerImpl::ProcessTaskAction;
  using TaskManagerImpl::SetManagerState;
  using TaskManagerImpl::SetPredefinedTasksPolicy;
  using TaskManagerImpl::SetStrongMode;
  using TaskManagerImpl::SetUserActionsForbidden;
  using TaskManagerImpl::StartTaskActionsQueue;
  using TaskManagerImpl::TaskEventsQueue;
  using TaskManagerImpl::TaskManagerImpl;

  using TaskManagerImpl::CreateTask;

  // The queue's thread calls the overrides below, which use this object's
  // members: it has run out before they go (the manager's own destructor
  // stops it only after them).
  ~TestableTaskManager() override { StopTaskActionsQueue(); }

  // Stands in for the preparation of stored tasks.
  std::function<void(TaskActionPrepareStartPersistent&)> prepare;
  void ProcessTaskAction(TaskActionPrepareStartPersistent& action) override {
    if (prepare) {
      prepare(action);
    } else {
      TaskManagerImpl::ProcessTaskAction(action);
    }
  }

  // Stands in for the factory when set (empty: the real one).
  std::function<TaskPtr(TaskType, TaskSyncPtr, const platform::Uuid&, const platform::Uuid&)> createTask;
  TaskPtr CreateTask(TaskType type, TaskSyncPtr sync, const platform::Uuid& ptid, const platform::Uuid& rtid) override {
    return createTask ? createTask(type, sync, ptid, rtid) : TaskManagerImpl::CreateTask(type, sync, ptid, rtid);
  }

  // Writes down the actions below as they are processed, then processes
  // them: "<action> <what it names>".
#define NORVA_RECORDED_ACTION(Action, describe)             \
  void ProcessTaskAction(Action& a) override {             \
    Record(std::string(#Action).substr(10) + " " + describe); \
    TaskManagerImpl::ProcessTaskAction(a);                 \
  }
  NORVA_RECORDED_ACTION(TaskActionFinalize, Id(a.GetRuntimeTaskId()))
  NORVA_RECORDED_ACTION(TaskActionDispose, Id(a.GetRuntimeTaskId()))
  NORVA_RECORDED_ACTION(TaskActionCancelPrepare, Id(a.GetRuntimeTaskId()))
  NORVA_RECORDED_ACTION(TaskActionStop, Id(a.GetRuntimeTaskId()))
  NORVA_RECORDED_ACTION(TaskActionResume, Id(a.GetRuntimeTaskId()))
  NORVA_RECORDED_ACTION(TaskActionReloadSettings, Id(a.GetRuntimeTaskId()))
  NORVA_RECORDED_ACTION(TaskActionReloadContextForTaskGroup, std::to_string(a.GetTaskType()))
  NORVA_RECORDED_ACTION(TaskActionReloadSettingsForTaskGroup, std::to_string(a.GetTaskType()))
  NORVA_RECORDED_ACTION(TaskActionStopGroupOfTasks,
                        "cause " + std::to_string(a.GetCause()) + " mask " + std::to_string(a.GetFilter().TypeMask) +
                            " type " + std::to_string(a.GetFilter().Type))
  NORVA_RECORDED_ACTION(TaskActionImmediateStartPersistent, Id(a.GetPersistentTaskId()))
  NORVA_RECORDED_ACTION(TaskActionResetReportingSettings, "")
  NORVA_RECORDED_ACTION(TaskActionSwitchJournalController, "")
#undef NORVA_RECORDED_ACTION

  std::vector<std::string> Processed() {
    std::lock_guard lock(processedMutex_);
    return processed_;
  }
  // The processed actions once `count` of them are there.
  std::vector<std::string> Processed(std::size_t count) {
    platform::testing::Eventually([&] { return Processed().size() >= count; });
    return Processed();
  }
  void ClearProcessed() {
    std::lock_guard lock(processedMutex_);
    processed_.clear();
  }

  // The number of an id made by MakeId; "p<n>" for the predefined task n.
  static std::string Id(const platform::Uuid& id) {
    return id.Data1 != 0 ? std::to_string(id.Data1) : "p" + std::to_string(id.Data4[7]);
  }

 private:
  void Record(std::string what) {
    while (!what.empty() && what.back() == ' ') what.pop_back();
    std::lock_guard lock(processedMutex_);
    processed_.push_back(std::move(what));
  }
  std::mutex processedMutex_;
  std::vector<std::string> processed_;
};

class TaskManagerTest : public DataFolderTest {
 protected:
  struct Instance {
    platform::Uuid ptid;
    platform::Uuid rtid;
    std::shared_ptr<Task> task;
    std::shared_ptr<FakeTask> fake;  // when the task is the double
    TaskControllerPtr controller;
  };

  // A manager whose actions queue runs and whose task events are recorded
  // (InitComplete is not called).
  void SetUp() override {
    DataFolderTest::SetUp();
    MakeManager();
    ASSERT_TRUE(manager->GetPersistentData().Open());
    ASSERT_TRUE(manager->StartTaskActionsQueue());
    manager->TaskEventsQueue().Start(&RecordTaskEvent, this);
  }
  // A new manager on the test's clock and store; nothing started.
  void MakeManager(TaskManagerOptions options = {}) {
    manager.reset();
    options.clock = [this] { return now.load(); };
    options.persistentDataPath = platform::text::FromUtf8(data_.File("taskmgr.dat"));
    manager = std::make_unique<TestableTaskManager>(director, std::move(options));
  }
  void TearDown() override {
    manager.reset();
    DataFolderTest::TearDown();
  }

  static void RecordTaskEvent(void* self, const Events::EventPtr& event) {
    auto* test = static_cast<TaskManagerTest*>(self);
    std::lock_guard lock(test->eventsMutex);
    test->taskEvents.push_back(event);
  }

  // An instance with the task double, in the table.
  Instance Add(TaskType type, TaskState state, bool persistent = true, TaskCategory category = kTaskCategoryUser,
               std::int32_t recoveryAttempts = 0) {
    Instance i = Make(type, state, persistent, category, nullptr);
    manager->AddTaskTableEntry(kInitiatorSystem, i.controller, recoveryAttempts);
    return i;
  }

  // An instance of `task` (null: the double) with a controller observed by
  // the manager, not yet in the table.
  Instance Make(TaskType type, TaskState state, bool persistent, TaskCategory category, std::shared_ptr<Task> task,
                std::shared_ptr<TaskSyncObject> sync = nullptr) {
    Instance i;
    ++count_;
    i.ptid = persistent ? MakeId(count_) : platform::Uuid{};
    i.rtid = MakeId(1000 + count_);
    if (!sync) sync = std::make_shared<TaskSyncObject>();
    if (!task) {
      i.fake = std::make_shared<FakeTask>(sync, i.ptid, i.rtid, type, state);
      task = i.fake;
    }
    i.task = task;
    const TaskPersistentInfo info(i.ptid, type, category, L"Task " + std::to_wstring(count_), L"");
    auto rows = persistent
                    ? std::make_shared<RealTaskControllerPersistentDataHolder>(manager->GetPersistentData(), i.rtid)
                    : nullptr;
    i.controller =
        std::make_shared<TaskController>(sync, manager.get(), rows, info, i.rtid, state, kTaskStateUnknown,
                                         std::make_shared<FakeStatistics>(type, 7), manager->ControllerServices());
    i.controller->SetTask(task);
    return i;
  }

  // The error code of the manager's answer to a request for a run's
  // statistics (0: answered into `type` and `data`).
  std::int32_t StatisticsCode(const platform::Uuid& rtid, bool searchReports, TaskType& type,
                              std::vector<std::uint8_t>& data) {
    try {
      manager->GetTaskStatistics(rtid, searchReports, type, data);
      return 0;
    } catch (const ProductError& e) {
      return static_cast<std::int32_t>(e.code());
    }
  }

  std::int32_t Run(TaskActionPtr action) {
    manager->QueueTaskAction(action);
    EXPECT_TRUE(action->WaitCompleted(10000));
    return action->GetResult();
  }

  // The state events the manager received for an instance, as (state,
  // reason), once `count` of them arrived.
  std::vector<std::pair<TaskState, std::int32_t>> StateEvents(const platform::Uuid& rtid, std::size_t count) {
    std::vector<std::pair<TaskState, std::int32_t>> out;
    platform::testing::Eventually([&] {
      out.clear();
      std::lock_guard lock(eventsMutex);
      for (const auto& e : taskEvents) {
        auto s = std::dynamic_pointer_cast<Events::TaskStateEvent>(e);
        if (s && s->runtimeTaskId == rtid) out.emplace_back(s->state, s->stateChangeReason);
      }
      return out.size() >= count;
    });
    return out;
  }
  std::vector<std::int32_t> EventTypes(const platform::Uuid& rtid, std::size_t count) {
    std::vector<std::int32_t> out;
    platform::testing::Eventually([&] {
      out.clear();
      std::lock_guard lock(eventsMutex);
      for (const auto& e : taskEvents) {
        auto t = std::dynamic_pointer_cast<Events::TaskEvent>(e);
        if (t && t->runtimeTaskId == rtid) out.push_back(e->GetType());
      }
      return out.size() >= count;
    });
    return out;
  }

  bool InTable(const platform::Uuid& rtid) {
    TaskRuntimeInfo info;
    return manager->GetRuntimeInfo(rtid, info);
  }

  std::atomic<std::int64_t> now{100000};
  FakeDirector director;
  std::unique_ptr<TestableTaskManager> manager;
  std::mutex eventsMutex;
  std::vector<Events::EventPtr> taskEvents;
  std::uint32_t count_ = 0;
};

}  // namespace Tarsk::BL::Testing
