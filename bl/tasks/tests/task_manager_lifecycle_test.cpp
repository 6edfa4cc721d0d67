// The task manager's preparation of instances, its signal handlers and task
// events, the real-time protection level and the predefined tasks policy,
// the health check, start-up and shutdown. Every threshold runs on the
// test's clock; the worker side is the task double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/binary_form_decoder.h"
#include "platform/testing/log_capture.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/scan_restore_point.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "task_manager_fixture.h"

namespace Tarsk::BL::Testing {
namespace {

namespace QS = Quenta::Serialization;
using namespace Settings::task_type;
using Strings = std::vector<std::string>;

// The persistent id of the predefined task n (1 file protection, 2 script
// checking).
platform::Uuid Predefined(std::uint8_t n) {
  platform::Uuid id;
  id.Data4[7] = n;
  return id;
}

std::string Id(const platform::Uuid& id) { return TestableTaskManager::Id(id); }

class TaskManagerLifecycleTest : public TaskManagerTest {
 protected:
  // Processes a marker action after whatever was queued so far and gives
  // what was processed before it; the list is cleared.
  Strings Drained() {
    Run(std::make_shared<TaskActionSwitchJournalController>(kInitiatorUser));
    Strings processed = manager->Processed();
    EXPECT_FALSE(processed.empty());
    if (!processed.empty()) processed.pop_back();
    manager->ClearProcessed();
    return processed;
  }

  // An instance of the task double with the given persistent id and states.
  Instance AddWithId(const platform::Uuid& ptid, TaskType type, TaskState state,
                     TaskState previous = kTaskStateUnknown, std::int32_t attempts = 0) {
    Instance i;
    i.ptid = ptid;
    i.rtid = MakeId(2000 + ++count_);
    auto sync = std::make_shared<TaskSyncObject>();
    i.fake = std::make_shared<FakeTask>(sync, ptid, i.rtid, type, state);
    i.task = i.fake;
    const TaskPersistentInfo info(ptid, type, kTaskCategorySystem, L"Predefined", L"");
    i.controller = std::make_shared<TaskController>(
        sync, manager.get(), nullptr, info,
        TaskRuntimeInfo(ptid, i.rtid, state, previous, 0, kTimeNotSet, kTimeNotSet), nullptr,
        manager->ControllerServices());
    i.controller->SetTask(i.fake);
    manager->AddTaskTableEntry(kInitiatorSystem, i.controller, attempts);
    return i;
  }

  // A new manager (with `options_`) that runs its own queues and timers.
  void StartInitialized() {
    MakeManager(options_);
    manager->InitComplete();
  }

  TaskManagerOptions options_;
};

std::vector<std::int32_t> PostedStates(FakeDirector& director, TaskState state, std::int32_t* reason = nullptr) {
  std::vector<std::int32_t> out;
  std::lock_guard lock(director.mutex);
  for (const auto& e : director.posted) {
    if (auto s = std::dynamic_pointer_cast<Events::TaskStateEvent>(e); s && s->state == state) {
      out.push_back(static_cast<std::int32_t>(s->runtimeTaskId.Data1));
      if (reason) *reason = s->stateChangeReason;
    }
  }
  return out;
}

// ---- Preparation --------------------------------------------------------------------------

// A temporary on-demand scan from its preparation to its statistics while it
// runs, and the one Finalize and Dispose after it completed.
TEST_F(TaskManagerLifecycleTest, TemporaryScanFromPreparationToFinalState) {
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  director.trustedZoneSettings = Settings::TrustedZoneSettings{};
  director.hsmSettings = Settings::HSMSettings{};
  StartInitialized();
  // The worker's side is the double; the rest (holder, controller, report)
  // is the manager's own.
  std::shared_ptr<FakeTask> scan;
  // The instance leaves the table before its Dispose runs (outside the
  // table's lock): the test waits for the Dispose itself.
  std::atomic<bool> disposed{false};
  manager->createTask = [&](TaskType type, TaskSyncPtr sync, const platform::Uuid& ptid, const platform::Uuid& rtid) {
    scan = std::make_shared<FakeTask>(sync, ptid, rtid, type);
    scan->onStart = [](FakeTask& t) {
      t.Report(kTaskStateStarting);
      t.Report(kTaskStateRunning);
    };
    scan->onDispose = [&](FakeTask& t) {
      t.Report(kTaskStateDisposed);
      disposed = true;
    };
    scan->fillStatistics = [](Statistics::TaskStatisticsHolderBase& holder) {
      dynamic_cast<Statistics::TaskStatisticsHolder<8193>&>(holder).GetRecord().Objects.Processed = 42;
    };
    return scan;
  };

  auto prepare = std::make_shared<TaskActionPrepareStartTemporary>(
      kInitiatorUser, TaskPersistentInfo({}, kOds, kTaskCategoryUser, L"Scan", L""),
      std::make_shared<Settings::TaskSettingsHolder<Settings::OdsSettings>>());
  ASSERT_EQ(Run(prepare), kTaskActionOk);
  const platform::Uuid rtid = prepare->GetRuntimeTaskId();
  ASSERT_FALSE(rtid.IsNil());
  TaskRuntimeInfo runtime;
  ASSERT_TRUE(manager->GetRuntimeInfo(rtid, runtime));
  EXPECT_EQ(runtime.CurrentState, kTaskStatePreparedToStart);

  ASSERT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, rtid, nullptr)), kTaskActionOk);
  manager->UpdateStatisticsCallback();
  TaskType type = 0;
  std::vector<std::uint8_t> statistics;
  manager->GetTaskStatistics(rtid, true, type, statistics);
  EXPECT_EQ(type, kOds);
  Statistics::TaskStatisticsHolder<8193> read;
  read.Deserialize(*QS::StlDTree::CreateContainer(statistics));
  EXPECT_EQ(read.GetRecord().Objects.Processed, 42u);

  scan->Report(kTaskStateCompleted);
  EXPECT_TRUE(platform::testing::Eventually([&] { return !InTable(rtid) && disposed.load(); }));
  EXPECT_EQ(manager->Processed(), (Strings{"Finalize " + Id(rtid), "Dispose " + Id(rtid)}));
  EXPECT_EQ(scan->disposes, 1);
  EXPECT_EQ(PostedStates(director, kTaskStateCompleted), (std::vector<std::int32_t>{static_cast<std::int32_t>(rtid.Data1)}));
  // The final state went to the audit report too.
  EXPECT_GE(Rpt::AuditReportController::Count(director.reportManager->GetAuditReportPath(), L""), 1);
}

TEST_F(TaskManagerLifecycleTest, PrepareStoredTasks) {
  director.trustedZoneSettings = Settings::TrustedZoneSettings{};
  director.hsmSettings = Settings::HSMSettings{};
  const platform::Uuid scan = MakeId(10), noSettings = MakeId(11), oas = MakeId(12), noArea = MakeId(13);
  director.taskInfos[scan] = TaskPersistentInfo(scan, kOds, kTaskCategoryUser, L"Scan", L"");
  director.taskInfos[noSettings] = TaskPersistentInfo(noSettings, kOds, kTaskCategoryUser, L"Scan", L"");
  director.taskInfos[oas] = TaskPersistentInfo(oas, kOas, kTaskCategorySystem, L"File monitor", L"");
  for (const auto& id : {scan, oas}) {
    director.taskSettings[id] = std::make_shared<Settings::TaskSettingsHolder<Settings::OdsSettings>>();
  }
  // File protection with nothing to protect.
  director.taskInfos[noArea] = TaskPersistentInfo(noArea, kOas, kTaskCategoryUser, L"File monitor", L"");
  director.taskSettings[noArea] = std::make_shared<Settings::TaskSettingsHolder<Settings::OasSettings>>();
  manager->SetUserActionsForbidden(true, false);
  platform::testing::LogCapture log("%p %m%n");

  struct Case {
    const char* name;
    std::int32_t initiator;
    platform::Uuid ptid;
    std::int32_t result;
    bool internalError;
  };
  const Case cases[] = {
      {"unknown task", kInitiatorUser, MakeId(99), kTaskActionTaskNotFound, true},
      {"forbidden to users", kInitiatorUser, oas, kTaskActionForbiddenByPolicy, false},
      {"no settings", kInitiatorUser, noSettings, kTaskActionTaskNotFound, true},
      {"class not in this build", kInitiatorScheduler, oas, kTaskActionInternalError, true},
      {"no scan area", kInitiatorScheduler, noArea, kTaskActionNoScanArea, false},
      {"prepared", kInitiatorUser, scan, kTaskActionOk, false},
      {"already active", kInitiatorScheduler, scan, kTaskActionTaskAlreadyActive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    director.posted.clear();
    auto action = std::make_shared<TaskActionPrepareStartPersistent>(c.initiator, c.ptid);
    EXPECT_EQ(Run(action), c.result);
    EXPECT_EQ(director.PostedTypes(), c.internalError ? std::vector<std::int32_t>{4115} : std::vector<std::int32_t>{});
    EXPECT_EQ(action->GetRuntimeTaskId().IsNil(), c.result != kTaskActionOk);
  }
  // A start of a task that runs already (by hand, then at the service's
  // start) is news, not an error.
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("INFO TaskManager::ProcessTaskAction(PrepareStartPersistent): task is already active"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("ERROR TaskManager::ProcessTaskAction(PrepareStartPersistent): task is already active"),
            std::string::npos)
      << logged;
  TaskInfoList infos;
  ASSERT_EQ(manager->GetTasksInfo(TaskFilter(kOds, kTaskCategoryUnknown, true, true), infos), 1u);
  EXPECT_EQ(infos[0]->PersistentInfo.PersistentTaskId, scan);
  EXPECT_EQ(infos[0]->RuntimeInfo.CurrentState, kTaskStatePreparedToStart);
  EXPECT_EQ(manager->GetTasksInfo(TaskFilter(kOds, kTaskCategoryUnknown, false, true), infos), 0u);

  manager->SetManagerState(TaskManagerImpl::kShuttingDown);
  EXPECT_EQ(Run(std::make_shared<TaskActionPrepareStartPersistent>(kInitiatorUser, scan)),
            kTaskActionApplicationShutdown);
  EXPECT_EQ(Run(std::make_shared<TaskActionPrepareStartTemporary>(
                kInitiatorUser, TaskPersistentInfo({}, kOds, kTaskCategoryUser, L"", L""),
                std::make_shared<Settings::TaskSettingsHolder<Settings::OdsSettings>>())),
            kTaskActionApplicationShutdown);
  EXPECT_EQ(Run(std::make_shared<TaskActionResetReportingSettings>(kInitiatorSystem)), kTaskActionApplicationShutdown);
}

// A temporary task whose settings do not fit its type, or that has none,
// is not prepared.
TEST_F(TaskManagerLifecycleTest, TemporaryTaskWithoutFittingSettings) {
  const TaskPersistentInfo info({}, kOds, kTaskCategoryUser, L"", L"");
  EXPECT_EQ(Run(std::make_shared<TaskActionPrepareStartTemporary>(
                kInitiatorUser, info, std::make_shared<Settings::TaskSettingsHolder<Settings::UpdateBasesSettings>>())),
            kTaskActionInternalError);
  EXPECT_EQ(Run(std::make_shared<TaskActionPrepareStartTemporary>(kInitiatorUser, info, nullptr)),
            kTaskActionInternalError);
  TaskRuntimeInfoList infos;
  EXPECT_EQ(manager->GetTasksRuntimeInfo(TaskFilter(), infos), 0u);
}

// Every controller gets the reporting settings, also when one of them fails.
TEST_F(TaskManagerLifecycleTest, ResetReportingSettings) {
  EXPECT_EQ(Run(std::make_shared<TaskActionResetReportingSettings>(kInitiatorSystem)), kTaskActionInternalError);
  director.reportingSettings = Settings::ReportingSettings{};
  Add(kOds, kTaskStateRunning);
  Add(kOds, kTaskStateRunning);
  EXPECT_EQ(Run(std::make_shared<TaskActionResetReportingSettings>(kInitiatorSystem)), kTaskActionOk);
}

// ---- Signals -------------------------------------------------------------------------------------

TEST_F(TaskManagerLifecycleTest, SignalsQueueTheirActions) {
  Settings::HostBlockingSettings hostBlocking;
  hostBlocking.Enabled = {true};
  hostBlocking.IncreaseFileMonitorLevel = {true};
  director.hostBlockingSettings = hostBlocking;
  struct Case {
    const char* name;
    std::function<void()> fire;
    Strings queued;
  };
  const Case cases[] = {
      {"BL settings", [&] { manager->Handle(AppSettingsChangedSignal(kBLSettingsSection)); }, {}},
      {"reporting settings", [&] { manager->Handle(AppSettingsChangedSignal(kReportingSettingsSection)); },
       {"ResetReportingSettings"}},
      {"host blocking", [&] { manager->Handle(AppSettingsChangedSignal(kHostBlockingSettingsSection)); },
       {"ReloadContextForTaskGroup 4097"}},
      {"trusted zone", [&] { manager->Handle(AppSettingsChangedSignal(kTrustedZoneSettingsSection)); },
       {"ReloadContextForTaskGroup 4097", "ReloadContextForTaskGroup 4098", "ReloadContextForTaskGroup 8193"}},
      {"predefined tasks without a policy",
       [&] { manager->Handle(AppSettingsChangedSignal(kPredefinedTasksSettingsSection)); },
       {}},
      {"notification settings", [&] { manager->Handle(AppSettingsChangedSignal(kNotificationSettingsSection)); }, {}},
      {"blocked hosts", [&] { manager->Handle(BlockedHostsListChangedSignal()); }, {"ReloadContextForTaskGroup 4097"}},
      {"journals folder", [&] { manager->Handle(JournalsFolderChangedSignal(L"/srv/reports")); },
       {"SwitchJournalController"}},
      {"scan group settings", [&] { manager->Handle(TaskGroupSettingsChangedSignal(kOds)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fire();
    EXPECT_EQ(Drained(), c.queued);
  }
}

// Settings of the real-time group and of one stored task reach the stored
// real-time instances only.
TEST_F(TaskManagerLifecycleTest, SettingsChangesReloadRealTimeInstances) {
  auto oas1 = Add(kOas, kTaskStateRunning);
  auto oas2 = Add(kOas, kTaskStateSuspended);
  Add(kOas, kTaskStateRunning, false);  // temporary
  auto scan = Add(kOds, kTaskStateRunning);

  manager->Handle(TaskGroupSettingsChangedSignal(kOas));
  EXPECT_EQ(Drained(), (Strings{"ReloadSettings " + Id(oas1.rtid), "ReloadSettings " + Id(oas2.rtid)}));
  manager->Handle(TaskDataChangedSignal(oas2.ptid, TaskDataChangedSignal::kTaskSettings));
  manager->Handle(TaskDataChangedSignal(scan.ptid, TaskDataChangedSignal::kTaskSettings));
  manager->Handle(TaskDataChangedSignal(MakeId(99), TaskDataChangedSignal::kTaskSettings));
  EXPECT_EQ(Drained(), (Strings{"ReloadSettings " + Id(oas2.rtid)}));

  // A new name reaches the instance of the stored task.
  director.taskInfos[scan.ptid] = TaskPersistentInfo(scan.ptid, kOds, kTaskCategoryUser, L"Renamed", L"");
  manager->Handle(TaskDataChangedSignal(scan.ptid, TaskDataChangedSignal::kTaskInfo));
  EXPECT_EQ(scan.controller->GetTaskInfo().Name, L"Renamed");
}

// What the manager hands out to be subscribed takes each signal the manager
// reacts to, and no other.
TEST_F(TaskManagerLifecycleTest, TheSubscribedHandlerTakesTheSignalsTheManagerReactsTo) {
  SystemPowerStatus offline;
  offline.ACLineStatus = 0;
  const std::pair<SignalPtr, bool> cases[] = {
      {std::make_shared<AppSettingsChangedSignal>(kNotificationSettingsSection), true},
      {std::make_shared<TaskGroupSettingsChangedSignal>(kOds), true},
      {std::make_shared<TaskRemovedSignal>(MakeId(70)), true},
      {std::make_shared<TaskDataChangedSignal>(MakeId(71), TaskDataChangedSignal::kTaskSettings), true},
      {std::make_shared<WPCrashedSignal>(4242), true},
      {std::make_shared<NewBasesAttachedSignal>(NewBasesAttachedSignal::kRolledBack), true},
      {std::make_shared<BlockedHostsListChangedSignal>(), true},
      {std::make_shared<SystemPowerStatusChangedSignal>(offline), true},
      {std::make_shared<JournalsFolderChangedSignal>(L"/srv/reports"), true},
      {std::make_shared<WPReleasedSignal>(4242), false},
      {std::make_shared<HostInfoResolvedSignal>(L"host", L"10.0.0.1"), false},
  };
  for (const auto& [signal, taken] : cases) {
    const auto& dispatched = *signal;
    SCOPED_TRACE(typeid(dispatched).name());
    EXPECT_EQ(signal->Dispatch(manager->SignalHandlers()), taken);
  }
}

TEST_F(TaskManagerLifecycleTest, RemovedTaskLosesItsStoredHistory) {
  const platform::Uuid ptid = MakeId(7);
  ASSERT_TRUE(manager->UpdateHistoricalInfo(TaskHistoricalInfo(ptid, MakeId(8), kTaskStateCompleted, 1, 2, 2, 100)));
  manager->Handle(TaskRemovedSignal(ptid));
  TaskManagerPersistentData::HistoricalInfoMap stored;
  ASSERT_TRUE(manager->GetPersistentData().LoadTaskHistoricalInfo(stored));
  EXPECT_EQ(stored.count(ptid), 0u);
  TaskHistoricalInfo kept;
  EXPECT_TRUE(manager->GetHistoricalInfo(ptid, kept));  // the in-memory record stays
}

// The on-demand group stops (reason 1) only when the mains supply is lost,
// and only when both power settings are on.
TEST_F(TaskManagerLifecycleTest, PowerLossStopsScans) {
  struct Case {
    const char* name;
    std::optional<std::pair<bool, bool>> dontStartAndStopScans;  // none: settings never read
    std::vector<std::uint8_t> acLine;
    std::size_t stops;
  };
  const Case cases[] = {
      {"lost once, reported twice", std::pair{true, true}, {0, 0}, 1},
      {"lost, back, lost again", std::pair{true, true}, {0, 1, 0}, 2},
      {"on mains or unknown", std::pair{true, true}, {1, 255, 1}, 0},
      {"only stop scans on", std::pair{false, true}, {0}, 0},
      {"only do not start on", std::pair{true, false}, {0}, 0},
      {"settings not read", std::nullopt, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeManager();
    ASSERT_TRUE(manager->StartTaskActionsQueue());
    manager->TaskEventsQueue().Start(&RecordTaskEvent, this);
    if (c.dontStartAndStopScans) {
      Settings::BLSettings settings;
      settings.DontStartTasksIfNoSupply = {c.dontStartAndStopScans->first};
      settings.StopScansIfNoSupply = {c.dontStartAndStopScans->second};
      director.blSettings = settings;
      manager->LoadBLSettings(true);
    }
    for (std::uint8_t ac : c.acLine) {
      SystemPowerStatus status;
      status.ACLineStatus = ac;
      manager->Handle(SystemPowerStatusChangedSignal(status));
    }
    EXPECT_EQ(Drained(), Strings(c.stops, "StopGroupOfTasks cause 1 mask 8192 type 0"));
  }

  // What the stop does: every on-demand instance stops with reason 1.
  director.blSettings = Settings::BLSettings{};  // both on
  manager->LoadBLSettings(true);
  auto scan = Add(kOds, kTaskStateRunning, false);
  auto oas = Add(kOas, kTaskStateRunning);
  SystemPowerStatus offline;
  offline.ACLineStatus = 0;
  manager->Handle(SystemPowerStatusChangedSignal(SystemPowerStatus{}));
  manager->Handle(SystemPowerStatusChangedSignal(offline));
  Drained();
  EXPECT_EQ(StateEvents(scan.rtid, 1).back(), (std::pair<TaskState, std::int32_t>{kTaskStateStopping, 1}));
  EXPECT_EQ(oas.fake->stops, 0);
}

// Recovery from a worker crash is allowed while the manager runs and the
// instance has attempts left; a recovering instance uses one up.
TEST_F(TaskManagerLifecycleTest, WorkerCrashRecoveryByStateAndAttempts) {
  struct Case {
    TaskManagerImpl::ManagerState state;
    std::int32_t attempts;
    bool allowed;
  };
  const Case cases[] = {
      {TaskManagerImpl::kRunning, 1, true},        {TaskManagerImpl::kRunning, 0, false},
      {TaskManagerImpl::kShuttingDown, 5, false},  {TaskManagerImpl::kInitializing, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.attempts));
    MakeManager();
    manager->SetManagerState(c.state);
    auto a = Add(kOds, kTaskStateRunning, true, kTaskCategoryUser, c.attempts);
    auto b = Add(kOas, kTaskStateRunning, true, kTaskCategoryUser, c.attempts);
    manager->Handle(WPCrashedSignal(4242));
    EXPECT_EQ(a.fake->crashes, (std::vector<std::pair<std::int32_t, bool>>{{4242, c.allowed}}));
    EXPECT_EQ(b.fake->crashes, a.fake->crashes);
  }

  MakeManager();
  manager->SetManagerState(TaskManagerImpl::kRunning);
  auto scan = Add(kOds, kTaskStateRunning, true, kTaskCategoryUser, 1);
  // Recovering because the task reported its protection interrupted (its
  // workers run) takes no attempt, however often.
  for (int i = 0; i < 3; ++i) {
    manager->ProcessTaskEvent(std::make_shared<Events::TaskStateEvent>(scan.rtid, scan.ptid, kTaskStateRecovering,
                                                                       kTaskStateRunning, L"",
                                                                       state_change_reason::kProtectionInterrupted));
  }
  manager->Handle(WPCrashedSignal(6));
  EXPECT_EQ(scan.fake->crashes, (std::vector<std::pair<std::int32_t, bool>>{{6, true}}));
  scan.fake->crashes.clear();
  manager->ProcessTaskEvent(std::make_shared<Events::TaskStateEvent>(scan.rtid, scan.ptid, kTaskStateRecovering,
                                                                     kTaskStateRunning, L"", 0));
  manager->Handle(WPCrashedSignal(7));
  EXPECT_EQ(scan.fake->crashes, (std::vector<std::pair<std::int32_t, bool>>{{7, false}}));
}

// The service settings: the attempts of both kinds are rewritten when
// either changed; the real-time count and the attempts new instances get.
TEST_F(TaskManagerLifecycleTest, ServiceSettingsRearmRecoveryAttempts) {
  manager->SetManagerState(TaskManagerImpl::kRunning);
  auto scan = Add(kOds, kTaskStateRunning);
  auto oas = Add(kOas, kTaskStateRunning);
  auto update = Add(kUpdateBases, kTaskStateRunning);
  Settings::BLSettings settings;
  settings.SelfRecoveryAttempts = {3};
  settings.UseRtpSelfRecovery = {false};
  director.blSettings = settings;
  manager->LoadBLSettings(false);
  EXPECT_EQ(manager->GetRecoveryAttempts(kOds), 3);
  EXPECT_EQ(manager->GetRecoveryAttempts(kOas), 0);
  manager->Handle(WPCrashedSignal(1));
  EXPECT_EQ(scan.fake->crashes.back().second, true);
  EXPECT_EQ(oas.fake->crashes.back().second, false);
  EXPECT_EQ(update.fake->crashes.back().second, false);

  // A second load without force keeps the cache.
  settings.UseSelfRecovery = {false};
  director.blSettings = settings;
  manager->LoadBLSettings(false);
  EXPECT_EQ(manager->GetRecoveryAttempts(kOds), 3);
  manager->Handle(AppSettingsChangedSignal(kBLSettingsSection));
  EXPECT_EQ(manager->GetRecoveryAttempts(kOds), 0);
  manager->Handle(WPCrashedSignal(2));
  EXPECT_EQ(scan.fake->crashes.back().second, false);

  // The refill gives the real-time instances the real-time limit only.
  settings.UseRtpSelfRecovery = {true};
  settings.UseSelfRecovery = {true};
  director.blSettings = settings;
  manager->LoadBLSettings(true);
  manager->ProcessTaskEvent(std::make_shared<Events::TaskStateEvent>(oas.rtid, oas.ptid, kTaskStateRecovering,
                                                                     kTaskStateRunning, L"", 0));
  for (int i = 0; i < 10; ++i) {
    manager->ProcessTaskEvent(std::make_shared<Events::TaskStateEvent>(oas.rtid, oas.ptid, kTaskStateRecovering,
                                                                       kTaskStateRunning, L"", 0));
  }
  manager->Handle(WPCrashedSignal(3));
  EXPECT_EQ(oas.fake->crashes.back().second, false);  // 10 attempts used up
  manager->RefillRtpRecoveryAttempts();
  manager->Handle(WPCrashedSignal(4));
  EXPECT_EQ(oas.fake->crashes.back().second, true);
}

// ---- Task events ---------------------------------------------------------------------------------------

TEST_F(TaskManagerLifecycleTest, TaskEvents) {
  const platform::Uuid rtid = MakeId(55);
  auto state = [&](TaskState s) {
    auto event = std::make_shared<Events::TaskStateEvent>(rtid, MakeId(56), s, kTaskStateRunning, L"", 0);
    event->taskType = kOds;
    return event;
  };
  for (TaskState s : {kTaskStateRunning, kTaskStateSuspended, kTaskStateStopping}) manager->ProcessTaskEvent(state(s));
  EXPECT_EQ(Drained(), Strings{});
  for (TaskState s : {kTaskStateStopped, kTaskStateFailed, kTaskStateCompleted}) {
    manager->ProcessTaskEvent(state(s));
    EXPECT_EQ(Drained(), (Strings{"Finalize 55", "Dispose 55"}));
  }
  EXPECT_EQ(director.PostedTypes(), std::vector<std::int32_t>(6, 8193));

  // The on-access run telling that its protection was interrupted (its state
  // as it was, reason 12) is posted, but is no change: no audit row, no end.
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  const std::wstring audit = director.reportManager->GetAuditReportPath();
  manager->ProcessTaskEvent(state(kTaskStateRunning));  // a change is audited
  ASSERT_EQ(Rpt::AuditReportController::Count(audit, L""), 1);
  const std::int32_t audited = Rpt::AuditReportController::Count(audit, L"");
  for (TaskState s : {kTaskStateRunning, kTaskStateRecovering}) {
    auto told = std::make_shared<Events::TaskStateEvent>(rtid, MakeId(56), s, s, L"",
                                                         state_change_reason::kProtectionInterrupted);
    told->taskType = kOas;
    told->deniedAccesses = 3;
    manager->ProcessTaskEvent(told);
  }
  EXPECT_EQ(Drained(), Strings{});
  EXPECT_EQ(Rpt::AuditReportController::Count(audit, L""), audited);
  EXPECT_EQ(director.PostedTypes(), std::vector<std::int32_t>(9, 8193));

  // An access to an infected object blocks its host and is not posted.
  auto infected = std::make_shared<Events::InfectedAccessDetectedEvent>(rtid);
  infected->SetHostName(L"WORKSTATION7");
  manager->ProcessTaskEvent(infected);
  EXPECT_EQ(director.blockedHosts, (std::vector<std::wstring>{L"WORKSTATION7"}));
  manager->ProcessTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(rtid, ProductError(104, "bl/test", 1)));
  EXPECT_EQ(director.PostedTypes().size(), 10u);
  EXPECT_EQ(director.PostedTypes().back(), 8210);
}

// ---- Real-time protection level -------------------------------------------------------------------------

TEST_F(TaskManagerLifecycleTest, ProtectionLevelsCombine) {
  struct Case {
    std::int32_t a, b, level;
  };
  const Case cases[] = {
      {3, 3, 3}, {1, 1, 1}, {6, 7, 7}, {7, 6, 7}, {1, 7, 7}, {7, 1, 7}, {5, 2, 5}, {2, 5, 5}, {3, 2, 3},
      {3, 4, 5}, {3, 6, 5}, {2, 3, 5}, {2, 6, 5}, {4, 6, 5}, {6, 2, 5}, {6, 3, 5}, {6, 4, 5}, {1, 6, 6},
      {6, 1, 6}, {7, 3, 5}, {1, 3, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaskManagerImpl::CombineProtectionLevels(c.a, c.b), c.level) << c.a << " " << c.b;
  }
}

// The level each state of the file protection gives (script checking not
// running), and the event of a change, once.
TEST_F(TaskManagerLifecycleTest, ProtectionLevelByState) {
  EXPECT_EQ(manager->GetRealTimeProtectionLevel(), TaskManagerImpl::kProtectionNotRunning);
  struct Case {
    TaskState state, previous;
    std::int32_t level;
  };
  const Case cases[] = {
      {kTaskStateStarting, kTaskStatePreparedToStart, 6},  // starting (1) with script checking off reads as off
      {kTaskStateSuspended, kTaskStateSuspending, 7},
      {kTaskStateRecovering, kTaskStateStarting, 6},
      {kTaskStateRunning, kTaskStateStarting, 5},  // a task that tells no level: custom
      {kTaskStateStopped, kTaskStateStopping, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    MakeManager();
    AddWithId(Predefined(1), kOas, c.state, c.previous);
    EXPECT_EQ(manager->GetRealTimeProtectionLevel(), c.level);
  }

  // Both tasks starting: 1; script checking then suspended as well: 7.
  MakeManager();
  auto oas = AddWithId(Predefined(1), kOas, kTaskStateStarting);
  auto sc = AddWithId(Predefined(2), kScriptChecker, kTaskStateRecovering, kTaskStateRunning);
  EXPECT_EQ(manager->GetRealTimeProtectionLevel(), TaskManagerImpl::kProtectionStarting);
  manager->CheckRtpProtectionLevel();
  manager->CheckRtpProtectionLevel();
  oas.fake->Report(kTaskStateSuspended);
  sc.fake->Report(kTaskStateSuspended);
  manager->CheckRtpProtectionLevel();
  std::vector<std::pair<std::int32_t, std::int32_t>> changes;
  for (const auto& e : director.posted) {
    if (auto c = std::dynamic_pointer_cast<Events::RealTimeProtectionLevelChangedEvent>(e)) {
      changes.emplace_back(c->level, c->previousLevel);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 6}, {7, 1}}));
}

// ---- Predefined tasks policy ------------------------------------------------------------------------------

TEST_F(TaskManagerLifecycleTest, PolicyControlsThePredefinedTasks) {
  using Options = Settings::PredefinedTasksPolicy::TaskStartOptions;
  auto policyWith = [](std::int32_t oasMode, std::int32_t scMode, bool keepCurrent) {
    Settings::PredefinedTasksPolicy policy;
    policy.OasTaskStartOptions = Settings::PolicyField<Options>(Options{oasMode, {}}, keepCurrent, true);
    policy.SCTaskStartOptions = Settings::PolicyField<Options>(Options{scMode, {}}, keepCurrent, true);
    return policy;
  };
  director.productInfo.Components = {1, 3};
  struct Case {
    const char* name;
    std::optional<Settings::PredefinedTasksPolicy> policy;
    std::vector<std::int32_t> components;
    Strings queued;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, {1, 3}, {}},
      {"stop file protection, leave script checking", policyWith(1, 0, false), {1, 3},
       {"StopGroupOfTasks cause 6 mask 0 type 4097"}},
      {"start both", policyWith(2, 2, false), {1, 3}, {"ImmediateStartPersistent p1", "ImmediateStartPersistent p2"}},
      {"start what is installed", policyWith(2, 2, false), {3}, {"ImmediateStartPersistent p2"}},
      {"kept as they are", policyWith(1, 2, true), {1, 3}, {}},
      {"scheduled by the policy", policyWith(3, 3, false), {1, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    director.productInfo.Components = c.components;
    manager->SetPredefinedTasksPolicy(c.policy);
    manager->Handle(AppSettingsChangedSignal(kPredefinedTasksSettingsSection));
    EXPECT_EQ(Drained(), c.queued);
  }

  // A suspended file protection is resumed, later, by the deferred actions.
  director.productInfo.Components = {1};
  auto oas = AddWithId(Predefined(1), kOas, kTaskStateSuspended, kTaskStateSuspending);
  manager->SetPredefinedTasksPolicy(policyWith(2, 0, false));
  manager->PerformPolicyControlledTaskAction();
  EXPECT_EQ(Drained(), Strings{});
  manager->QueueDeferredActions();
  EXPECT_EQ(Drained(), (Strings{"Resume " + Id(oas.rtid)}));
  EXPECT_EQ(oas.fake->resumes, 1);
}

// ---- Health check ----------------------------------------------------------------------------------------

// A preparation forgotten for more than 30 s is cancelled; instances stuck
// for more than 150 s in a transition have the workers of their instances
// in that state (in Starting for a recovery) terminated, each once.
TEST_F(TaskManagerLifecycleTest, HealthCheckThresholds) {
  auto prepared = Add(kOds, kTaskStatePreparedToStart);
  auto stopping = Add(kOds, kTaskStateStopping);
  stopping.fake->instances = {{11, kTaskStateStopping}, {12, kTaskStateStopping}};
  auto sharing = Add(kOas, kTaskStateStopping);
  sharing.fake->instances = {{12, kTaskStateStopping}, {13, kTaskStateRunning}};
  auto recovering = Add(kOas, kTaskStateRecovering);
  recovering.fake->instances = {{14, kTaskStateStarting}, {15, kTaskStateRunning}};
  auto running = Add(kOds, kTaskStateRunning);
  running.fake->instances = {{16, kTaskStateRunning}};
  now += 2;
  auto younger = Add(kOds, kTaskStateSuspending);
  younger.fake->instances = {{17, kTaskStateSuspending}};

  now += 29 - 2;
  manager->PerformHealthChecking();
  EXPECT_EQ(Drained(), Strings{});
  now += 2;  // 31 s
  manager->PerformHealthChecking();
  EXPECT_EQ(Drained(), (Strings{"CancelPrepare " + Id(prepared.rtid)}));
  EXPECT_FALSE(InTable(prepared.rtid));

  now += 150 - 31;  // 150 s: not yet
  manager->PerformHealthChecking();
  EXPECT_TRUE(director.Terminated().empty());
  now += 1;
  manager->PerformHealthChecking();
  EXPECT_EQ(director.Terminated(), (std::vector<std::int32_t>{11, 12, 14}));
  now += 2;
  manager->PerformHealthChecking();
  EXPECT_EQ(director.Terminated(), (std::vector<std::int32_t>{11, 12, 14, 11, 12, 14, 17}));
  EXPECT_EQ(Drained(), Strings{});  // the check itself changes nothing
}

// ---- Start-up --------------------------------------------------------------------------------------------

namespace {

// A run's report as the service opens it, in `state`.
void MakeRunReport(Rpt::ReportManager& reports, const platform::Uuid& rtid, TaskState state) {
  auto report = reports.CreateTaskReportController();
  Rpt::TaskRecord record;
  record.ptid = Quenta::uuid_to_wstring(MakeId(1));
  record.rtid = Quenta::uuid_to_wstring(rtid);
  record.type = kOds;
  record.state = state;
  report->Create(record);
}

// The state the report of a run holds; -1 without one.
std::int32_t RunReportState(Rpt::ReportManager& reports, const platform::Uuid& rtid) {
  auto records =
      Rpt::QueryTaskRecords(reports.GetTaskReportPath(), L"(rtid == s'" + Quenta::uuid_to_wstring(rtid) + L"')", 0, -1);
  Rpt::TaskRecord record;
  if (records->IsEof()) return -1;
  records->Read(record);
  return record.state;
}

}  // namespace

// Start-up reads the power state, the service settings and the history,
// and closes the reports of runs that no instance survived.
TEST_F(TaskManagerLifecycleTest, StartUpClosesZombieReports) {
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  auto makeReport = [&](const platform::Uuid& rtid, TaskState state) {
    MakeRunReport(*director.reportManager, rtid, state);
  };
  const platform::Uuid zombie = MakeId(300), neverStarted = MakeId(301), finished = MakeId(302);
  makeReport(zombie, kTaskStateRunning);
  makeReport(neverStarted, kTaskStatePreparedToStart);
  makeReport(finished, kTaskStateCompleted);
  Settings::BLSettings settings;
  settings.SelfRecoveryAttempts = {4};
  director.blSettings = settings;
  director.acLineOffline = true;
  ASSERT_TRUE(manager->UpdateHistoricalInfo(TaskHistoricalInfo(MakeId(5), MakeId(6), kTaskStateCompleted, 1, 2, 2, 100)));

  MakeManager();
  auto survivor = Add(kOds, kTaskStateRunning);  // as the restart binding leaves it
  makeReport(survivor.rtid, kTaskStateRunning);
  manager->InitComplete();
  EXPECT_EQ(manager->GetManagerState(), TaskManagerImpl::kRunning);
  EXPECT_EQ(manager->GetRecoveryAttempts(kOds), 4);
  TaskHistoricalInfo history;
  EXPECT_TRUE(manager->GetHistoricalInfo(MakeId(5), history));

  auto stateOf = [&](const platform::Uuid& rtid) { return RunReportState(*director.reportManager, rtid); };
  EXPECT_TRUE(platform::testing::Eventually([&] { return stateOf(zombie) == kTaskStateFailed; }));
  // A run prepared but never started is closed too, with a completion time
  // the purge can go by.
  EXPECT_TRUE(platform::testing::Eventually([&] { return stateOf(neverStarted) == kTaskStateFailed; }));
  auto closedRecords = Rpt::QueryTaskRecords(director.reportManager->GetTaskReportPath(),
                                             L"(rtid == s'" + Quenta::uuid_to_wstring(neverStarted) + L"')", 0, -1);
  ASSERT_FALSE(closedRecords->IsEof());
  Rpt::TaskRecord closed;
  closedRecords->Read(closed);
  EXPECT_NE(closed.completion_time, Rpt::kNotCompleted);
  EXPECT_EQ(stateOf(survivor.rtid), kTaskStateRunning);
  EXPECT_EQ(stateOf(finished), kTaskStateCompleted);
  auto details = Rpt::QueryDetailRecords(director.reportManager->GetReportPath(zombie), L"", 0, -1);
  ASSERT_FALSE(details->IsEof());
  Rpt::TaskDetailRecord detail;
  details->Read(detail);
  EXPECT_EQ(detail.evttype, 8210);

  // On battery since start-up: a second report of it is no transition.
  Settings::BLSettings both;
  director.blSettings = both;
  manager->LoadBLSettings(true);
  SystemPowerStatus offline;
  offline.ACLineStatus = 0;
  manager->Handle(SystemPowerStatusChangedSignal(offline));
  EXPECT_EQ(Drained(), Strings{});
}

// A scan run that ended with its worker: its report is closed failed, and
// its internal-error row says how many of the objects its last restore point
// names lack a row (and how many of those are gone from their place); the
// run's record goes once the report is closed. A service that closes it
// again (killed before it set the state) writes no second row.
TEST_F(TaskManagerLifecycleTest, AZombieScansLostRowsAreCountedOnce) {
  namespace SR = Events::ScanRestore;
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  const platform::Uuid rtid = MakeId(310);
  const std::filesystem::path folder = std::filesystem::path(platform::text::ToUtf8(ReportsFolder())) / "objects";
  std::filesystem::create_directories(folder);
  const std::string kept = (folder / "kept.com").string();
  std::ofstream(kept) << "x";
  struct stat keptStat {};
  ASSERT_EQ(::stat(kept.c_str(), &keptStat), 0);
  const std::string whole = (folder / "whole.com").string(), lacking = (folder / "lacking.com").string(),
                    foundOnly = (folder / "found.com").string();
  // Each object: its action in the point, whether it is still in place, the
  // rows its report holds.
  struct Case {
    std::string path;
    std::uint32_t action;
    bool inPlace;
    std::vector<std::int32_t> rows;
  };
  const std::vector<Case> cases = {
      {whole, 4, false, {8194, 8205, 8195}},  // deleted, every row: not counted
      {lacking, 4, false, {8194, 8205}},      // deleted, its "deleted" row lost
      {kept, 0, true, {}},                    // found, its detection row lost
      {foundOnly, 0, false, {8194, 8205}},    // deleted after the point, its "deleted" row lost
  };
  SR::RestorePoint point;
  {
    MakeRunReport(*director.reportManager, rtid, kTaskStateRunning);
    auto report = director.reportManager->OpenTaskReportController(rtid);
    for (const Case& c : cases) {
      SR::StoredObject object;
      object.path = c.path;
      object.action = c.action;
      object.device = c.inPlace ? keptStat.st_dev : 1;
      object.inode = c.inPlace ? keptStat.st_ino : 1;
      point.stored.push_back(object);
      const std::wstring name = platform::text::FromUtf8(c.path);
      for (const std::int32_t type : c.rows) {
        if (type == 8194) {
          Events::ThreatDetectedEvent e(rtid, 1, name, L"EICAR", 1, 1, 1);
          report->AddEvent(e);
        } else if (type == 8205) {
          Events::ObjectBackedUpEvent e(rtid, 1, name, 7);
          report->AddEvent(e);
        } else {
          Events::ObjectProcessedEvent e(rtid, 1, name, 1);
          report->AddEvent(e);
        }
      }
    }
    report->FlushEvents(true);
  }
  TaskRuntimeInfo runtime;
  runtime.PersistentTaskId = MakeId(1);
  runtime.RuntimeTaskId = rtid;
  runtime.CurrentState = kTaskStateRunning;
  ASSERT_TRUE(manager->GetPersistentData().SaveActiveTaskInfo(
      rtid, TaskPersistentInfo(MakeId(1), kOds, kTaskCategoryUser, L"Scan", L"")));
  ASSERT_TRUE(manager->GetPersistentData().SaveActiveTaskRuntimeInfo(runtime, L"", 0));
  ASSERT_TRUE(manager->GetPersistentData().SaveActiveTaskRestoreContext(
      rtid, SR::StampRestoreContext({3, 1765000000}, SR::EncodeRestorePoint(point))));

  const auto internalErrors = [&] {
    std::vector<std::wstring> texts;
    for (auto rows = Rpt::QueryDetailRecords(director.reportManager->GetReportPath(rtid), L"", 0, -1); !rows->IsEof();
         rows->Next()) {
      Rpt::TaskDetailRecord row;
      rows->Read(row);
      if (row.evttype == 8210) texts.push_back(row.kbid);
    }
    return texts;
  };
  const auto stateOf = [&] { return RunReportState(*director.reportManager, rtid); };
  MakeManager();
  manager->InitComplete();
  ASSERT_TRUE(platform::testing::Eventually([&] { return stateOf() == kTaskStateFailed; }));
  auto texts = internalErrors();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(L"rows of 3 objects were lost when the service and its worker ended together (2 of them "
                          L"removed from their place)"),
            std::wstring::npos)
      << platform::text::ToUtf8(texts[0]);
  TaskManagerPersistentData::ActiveTaskMap stored;
  ASSERT_TRUE(platform::testing::Eventually([&] {
    stored.clear();
    return manager->GetPersistentData().LoadActiveTasks(stored) && stored.empty();
  }));

  // Killed after the row, before the state: the next service finds the run
  // open with its row and the record still there.
  ASSERT_TRUE(manager->GetPersistentData().SaveActiveTaskInfo(
      rtid, TaskPersistentInfo(MakeId(1), kOds, kTaskCategoryUser, L"Scan", L"")));
  ASSERT_TRUE(manager->GetPersistentData().SaveActiveTaskRuntimeInfo(runtime, L"", 0));
  ASSERT_TRUE(manager->GetPersistentData().SaveActiveTaskRestoreContext(
      rtid, SR::StampRestoreContext({3, 1765000000}, SR::EncodeRestorePoint(point))));
  director.reportManager->OpenTaskReportController(rtid)->SetState(kTaskStateRunning);
  ASSERT_EQ(stateOf(), kTaskStateRunning);
  MakeManager();
  manager->InitComplete();
  ASSERT_TRUE(platform::testing::Eventually([&] { return stateOf() == kTaskStateFailed; }));
  EXPECT_EQ(internalErrors().size(), 1u);
}

// ---- Shutdown ---------------------------------------------------------------------------------------------

// Every instance is stopped or cancelled and leaves the table; then the
// queues stop in order and the signals are let go.
TEST_F(TaskManagerLifecycleTest, ShutdownStopsEveryInstance) {
  platform::testing::LogCapture log;
  options_.shutdownPollInterval = 5;
  StartInitialized();
  auto stopsCleanly = [](FakeTask& t) {
    t.Report(kTaskStateStopping);
    t.Report(kTaskStateStopped);
  };
  auto prepared = Add(kOds, kTaskStatePreparedToStart);
  auto running = Add(kOds, kTaskStateRunning);
  auto suspended = Add(kOas, kTaskStateSuspended);
  // Its live instances reported their protection interrupted: stopped as a
  // running one, not waited for until the deadline.
  auto interrupted = Add(kOas, kTaskStateRecovering);
  interrupted.fake->interrupted = true;
  running.fake->onStop = suspended.fake->onStop = interrupted.fake->onStop = stopsCleanly;

  manager->Shutdown();
  TaskRuntimeInfoList left;
  EXPECT_EQ(manager->GetTasksRuntimeInfo(TaskFilter(), left), 0u);
  std::int32_t reason = -1;
  auto stopping = PostedStates(director, kTaskStateStopping, &reason);
  std::sort(stopping.begin(), stopping.end());
  std::vector<std::int32_t> stopped{static_cast<std::int32_t>(running.rtid.Data1),
                                    static_cast<std::int32_t>(suspended.rtid.Data1),
                                    static_cast<std::int32_t>(interrupted.rtid.Data1)};
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopping, stopped);
  EXPECT_EQ(reason, 2);
  EXPECT_EQ(prepared.fake->starts, 0);
  EXPECT_EQ(director.unsubscribed, 1);
  EXPECT_TRUE(director.Terminated().empty());

  const std::string text = log.Text();
  const auto events = text.find("task events queue processing cancelled");
  const auto health = text.find("health checking operation cancelled");
  const auto actions = text.find("task actions queue processing cancelled");
  ASSERT_NE(events, std::string::npos);
  EXPECT_LT(events, health);
  EXPECT_LT(health, actions);
  EXPECT_NE(actions, std::string::npos);

  // Late requests are answered, never left waiting.
  EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, MakeId(1), nullptr)), kTaskActionApplicationShutdown);
  manager->Shutdown();  // once only
  EXPECT_EQ(director.unsubscribed, 1);
}

// An instance that never stops: after the deadline its workers are
// terminated, it is dropped (and logged), and shutdown goes on.
TEST_F(TaskManagerLifecycleTest, ShutdownDeadline) {
  platform::testing::LogCapture log;
  options_.shutdownPollInterval = 5;
  StartInitialized();
  auto hanging = Add(kOds, kTaskStateRunning);
  hanging.fake->onStop = [](FakeTask& t) { t.Report(kTaskStateStopping); };
  hanging.fake->instances = {{21, kTaskStateStopping}, {22, kTaskStateRunning}};

  std::thread shutdown([&] { manager->Shutdown(); });
  EXPECT_TRUE(platform::testing::Eventually([&] { return hanging.controller->GetCurrentState() == kTaskStateStopping; }));
  now += 179;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(InTable(hanging.rtid));  // within the deadline it waits
  now += 1;
  shutdown.join();

  EXPECT_FALSE(InTable(hanging.rtid));
  EXPECT_EQ(director.Terminated(), (std::vector<std::int32_t>{21, 22}));
  EXPECT_EQ(hanging.fake->stops, 1);
  EXPECT_EQ(hanging.fake->beforeDisposes, 1);
  EXPECT_EQ(hanging.fake->disposes, 0);  // not in a final state
  EXPECT_NE(log.Text().find("dropping task that did not stop, rtid=" + platform::text::ToUtf8(
                                Quenta::uuid_to_wstring(hanging.rtid))),
            std::string::npos);
  EXPECT_EQ(director.unsubscribed, 1);
}

TEST_F(TaskManagerLifecycleTest, ShutdownWithoutInstances) {
  platform::testing::LogCapture log;
  StartInitialized();
  manager->Shutdown();
  EXPECT_NE(log.Text().find("task queue is empty"), std::string::npos);
  EXPECT_EQ(manager->GetManagerState(), TaskManagerImpl::kShuttingDown);
}

}  // namespace
}  // namespace Tarsk::BL::Testing
