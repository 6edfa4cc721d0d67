// The task controller: which operations each state allows, who and why a
// state change is recorded with, the rows, the report and the events it
// produces, starts under a run-as account and starts that fail.
#include "tarsk/bl/task_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <tuple>

#include "quenta/util/uuid_wrapper.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_report.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {
namespace {

class TaskControllerTest : public DataFolderTest {
 protected:
  void Make(TaskState state, TaskType type = 8193) {
    rtid = MakeId(100 + runs_++);
    info = TaskPersistentInfo(MakeId(1), type, kTaskCategoryUser, L"Scan", L"");
    sync = std::make_shared<TaskSyncObject>();
    task = std::make_shared<FakeTask>(sync, info.PersistentTaskId, rtid, type, state);
    rows = std::make_shared<RecordingRows>();
    controller = std::make_unique<TaskController>(sync, &observer, rows, info, rtid, state, kTaskStateUnknown,
                                                  std::make_shared<FakeStatistics>(type, 7),
                                                  TaskControllerServices{&accounts, [this] { return now; }});
    controller->SetTask(task);
    observer.Clear();
  }

  // A report of this run in the data folder, with the default reporting
  // settings.
  Rpt::TaskReportControllerPtr AttachReport() {
    auto report = std::make_shared<Rpt::TaskReportController>(ReportsFolder());
    report->ApplyReportingSettings(Settings::ReportingSettings{});
    controller->AttachReport(report);
    return report;
  }

  // Types of the events the run's detail file holds.
  std::vector<std::int32_t> ReportedEventTypes(const Rpt::TaskReportControllerPtr& report) {
    report->FlushEvents(true);
    std::vector<std::int32_t> types;
    auto rows = Rpt::QueryDetailRecords(ReportsFolder() + Quenta::uuid_to_wstring(rtid), L"", 0, -1);
    for (; !rows->IsEof(); rows->Next()) {
      Tarsk::Rpt::TaskDetailRecord row;
      rows->Read(row);
      types.push_back(row.evttype);
    }
    return types;
  }

  platform::Uuid rtid;
  int runs_ = 0;
  std::int64_t now = 1000;
  TaskPersistentInfo info;
  TaskSyncPtr sync;
  std::shared_ptr<FakeTask> task;
  std::shared_ptr<RecordingRows> rows;
  RecordingObserver observer;
  FakeAccounts accounts;
  std::unique_ptr<TaskController> controller;
};

using StateChangeRow = std::tuple<TaskState, TaskState, std::wstring, std::int32_t>;

std::vector<StateChangeRow> Rows(const RecordingObserver& observer) {
  std::vector<StateChangeRow> out;
  for (const auto& e : observer.StateEvents()) {
    out.emplace_back(e->state, e->previousState, e->GetUserName(), e->stateChangeReason);
  }
  return out;
}

// Every operation in every state: the allowed ones reach the task, the
// others raise 103 and change nothing.
TEST_F(TaskControllerTest, OperationsAreRefusedOutsideTheirStates) {
  struct Operation {
    const char* name;
    std::set<TaskState> allowed;
    std::function<void(TaskController&)> call;
    std::function<int(const FakeTask&)> calls;
  };
  const TaskStateChangeCause cause{L"HOST\\admin", 4};
  const std::vector<Operation> operations = {
      {"Start",
       {kTaskStatePreparedToStart},
       [&](TaskController& c) { c.StartTask(cause, L"", {}); },
       [](const FakeTask& t) { return t.starts; }},
      {"Suspend",
       {kTaskStateRunning},
       [&](TaskController& c) { c.SuspendTask(cause); },
       [](const FakeTask& t) { return t.suspends; }},
      {"Resume",
       {kTaskStateSuspended},
       [&](TaskController& c) { c.ResumeTask(cause); },
       [](const FakeTask& t) { return t.resumes; }},
      {"Stop",
       {kTaskStateRunning, kTaskStateSuspended},
       [&](TaskController& c) { c.StopTask(cause); },
       [](const FakeTask& t) { return t.stops; }},
  };
  for (const auto& op : operations) {
    for (int s = kTaskStateUnknown; s <= kTaskStateDisposed; ++s) {
      const auto state = static_cast<TaskState>(s);
      SCOPED_TRACE(std::string(op.name) + " in state " + std::to_string(s));
      Make(state);
      const TaskRuntimeInfo before = controller->GetRuntimeInfo();
      if (op.allowed.count(state)) {
        EXPECT_NO_THROW(op.call(*controller));
        EXPECT_EQ(op.calls(*task), 1);
      } else {
        EXPECT_THROW(op.call(*controller), TaskController::InvalidOperationError);
        EXPECT_EQ(op.calls(*task), 0);
        EXPECT_EQ(controller->GetRuntimeInfo(), before);
        EXPECT_TRUE(observer.Events().empty());
      }
    }
  }
  // Recovering is stopped only when the task's protection is interrupted
  // (its workers run), not while a crashed worker is replaced (above).
  Make(kTaskStateRecovering);
  task->interrupted = true;
  EXPECT_NO_THROW(controller->StopTask(cause));
  EXPECT_EQ(task->stops, 1);
}

// Who asked is kept through the completion of an operation; the reason of
// a new transitional state is taken from its operation.
TEST_F(TaskControllerTest, StateChangesRecordWhoAskedAndWhy) {
  Make(kTaskStatePreparedToStart);
  controller->StartTask({L"HOST\\alice", 4}, L"", {});
  task->Report(kTaskStateRunning);
  controller->SuspendTask({L"HOST\\sched", 5});
  task->Report(kTaskStateSuspended);
  Settings::TaskSettingsHolder<Settings::OdsSettings> settings;
  controller->ResetTaskSettings({L"", 0}, settings);  // the task reports 9
  task->Report(kTaskStateSuspended);
  controller->StopTask({L"HOST\\bob", 1});
  task->Report(kTaskStateStopped);

  const std::vector<StateChangeRow> expected = {
      {kTaskStateStarting, kTaskStatePreparedToStart, L"HOST\\alice", 4},
      {kTaskStateRunning, kTaskStateStarting, L"HOST\\alice", 4},
      {kTaskStateSuspending, kTaskStateRunning, L"HOST\\sched", 5},
      {kTaskStateSuspended, kTaskStateSuspending, L"HOST\\sched", 5},
      {kTaskStateReloading, kTaskStateSuspended, L"HOST\\sched", 0},  // keeps the user, takes the reason
      {kTaskStateSuspended, kTaskStateReloading, L"HOST\\sched", 0},
      {kTaskStateStopping, kTaskStateSuspended, L"HOST\\bob", 1},
      {kTaskStateStopped, kTaskStateStopping, L"HOST\\bob", 1},
  };
  EXPECT_EQ(Rows(observer), expected);

  for (const auto& e : observer.StateEvents()) {
    EXPECT_EQ(e->runtimeTaskId, rtid);
    EXPECT_EQ(e->persistentTaskId, info.PersistentTaskId);
    EXPECT_EQ(e->taskType, 8193);
    EXPECT_EQ(e->taskName, L"Scan");
    EXPECT_EQ(e->GetSeverity(), 3);
  }
}

// States the task reaches by itself carry no user; a completion keeps the
// last reason, except for a module update, which completes with reason 11.
TEST_F(TaskControllerTest, StatesTheTaskReachesByItself) {
  struct Case {
    TaskType type;
    TaskState last;
    StateChangeRow expected;
  };
  const Case cases[] = {
      {8193, kTaskStateRecovering, {kTaskStateRecovering, kTaskStateRunning, L"", 0}},
      {8193, kTaskStateFailed, {kTaskStateFailed, kTaskStateRunning, L"", 0}},
      {8193, kTaskStateCompleted, {kTaskStateCompleted, kTaskStateRunning, L"", 4}},
      {16386, kTaskStateCompleted, {kTaskStateCompleted, kTaskStateRunning, L"", 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " to " + std::to_string(c.last));
    Make(kTaskStatePreparedToStart, c.type);
    controller->StartTask({L"HOST\\alice", 4}, L"", {});
    task->Report(kTaskStateRunning);
    task->Report(c.last);
    EXPECT_EQ(Rows(observer).back(), c.expected);
    EXPECT_EQ(observer.StateEvents().back()->GetSeverity(), c.last == kTaskStateFailed ? 1 : 3);
  }
  // Recovering while the workers run (the task's protection interrupted)
  // says so: the task manager takes no recovery attempt for it.
  Make(kTaskStatePreparedToStart, 4098);
  controller->StartTask({L"HOST\alice", 4}, L"", {});
  task->Report(kTaskStateRunning);
  task->interrupted = true;
  task->Report(kTaskStateRecovering);
  EXPECT_EQ(Rows(observer).back(), (StateChangeRow{kTaskStateRecovering, kTaskStateRunning, L"",
                                                   state_change_reason::kProtectionInterrupted}));
  // Told again while still interrupted: nothing new.
  task->Report(kTaskStateRecovering);
  EXPECT_EQ(observer.StateEvents().size(), 3u);
  // A worker of the interrupted task ends: the recovery is a crash recovery
  // from then on, announced anew, still coming from Running.
  task->interrupted = false;
  task->Report(kTaskStateRecovering);
  ASSERT_EQ(observer.StateEvents().size(), 4u);
  EXPECT_EQ(Rows(observer).back(), (StateChangeRow{kTaskStateRecovering, kTaskStateRunning, L"", 0}));
  EXPECT_EQ(controller->GetRuntimeInfo().PreviousState, kTaskStateRunning);
  // A crash recovery told again is not announced again.
  task->Report(kTaskStateRecovering);
  EXPECT_EQ(observer.StateEvents().size(), 4u);
}

// A run whose last state cannot be written into its report says so to those
// who follow it: a task internal error of the report errors just before that
// state. Earlier states and a report that takes the state say nothing.
TEST_F(TaskControllerTest, AFinalStateTheReportCannotTakeIsAnnouncedFirst) {
  struct Case {
    TaskState last;
    bool writable;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {kTaskStateCompleted, false, {8193, 8193, 8210, 8193}},
      {kTaskStateFailed, false, {8193, 8193, 8210, 8193}},
      {kTaskStateStopped, false, {8193, 8193, 8210, 8193}},
      {kTaskStateCompleted, true, {8193, 8193, 8193}},
      {kTaskStateStopped, true, {8193, 8193, 8193}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + (c.writable ? " writable" : " unwritable"));
    Make(kTaskStatePreparedToStart);
    // A "folder" that is a file: the run's rows can never be written.
    const std::wstring blocked = ReportsFolder() + L"blocked";
    std::ofstream(platform::text::ToUtf8(blocked)) << "no folder";
    auto report = std::make_shared<Rpt::TaskReportController>(c.writable ? ReportsFolder() : blocked + L"/");
    report->ApplyReportingSettings(Settings::ReportingSettings{});
    controller->AttachReport(report);
    controller->StartTask({L"HOST\alice", 4}, L"", {});
    task->Report(kTaskStateRunning);
    task->Report(c.last);
    EXPECT_EQ(observer.Types(), c.expected);
    EXPECT_EQ(observer.StateEvents().back()->state, c.last);
    if (c.writable) continue;
    const auto& events = observer.Events();
    const auto* failure = dynamic_cast<const Events::TaskInternalErrorEvent*>(events[2].get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->runtimeTaskId, rtid);
    EXPECT_EQ(failure->subsystem, Rpt::kReportErrorSubsystem);
    EXPECT_EQ(failure->code, static_cast<std::uint32_t>(Rpt::report_code::kFailed));
    EXPECT_EQ(failure->taskName, L"Scan");
  }
}

// A restore point is taken only once the rows reported before it are in
// the report's file: a service killed with the worker keeps them, and the
// point, which goes to the instance's stored record.
TEST_F(TaskControllerTest, ARestorePointWritesTheRowsBeforeItToTheReportsFile) {
  Make(kTaskStatePreparedToStart);
  auto report = AttachReport();
  controller->StartTask({L"u", 4}, L"", {});
  task->Report(kTaskStateRunning);
  controller->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(rtid, 6, 0x2001u, "a row", "a row"));
  controller->SaveTaskRestoreContext({1, 2, 3});
  const std::wstring file = ReportsFolder() + Quenta::uuid_to_wstring(rtid);
  EXPECT_EQ(Rpt::CountDetailRecords(file, L""), 1);
  EXPECT_EQ(std::count(rows->calls.begin(), rows->calls.end(), "save context"), 1);
}

TEST_F(TaskControllerTest, TheSameStateAgainOnlyRefreshesTheTime) {
  Make(kTaskStatePreparedToStart);
  controller->StartTask({L"HOST\\alice", 4}, L"", {});
  ASSERT_EQ(observer.StateEvents().size(), 1u);
  now = 2000;
  task->Report(kTaskStateStarting);
  EXPECT_EQ(observer.StateEvents().size(), 1u);
  const auto [state, change] = controller->GetStateChange();
  EXPECT_EQ(state, kTaskStateStarting);
  EXPECT_EQ(change.time, 2000);
  EXPECT_EQ(change.stateChangeUser, L"HOST\\alice");
}

// The active-task rows follow the state; Disposed removes them and is
// never published.
TEST_F(TaskControllerTest, RowsFollowTheStateAndDisposedIsNotPublished) {
  Make(kTaskStatePreparedToStart);
  controller->StartTask({L"u", 4}, L"", {});
  task->Report(kTaskStateRunning);
  controller->StopTask({L"u", 4});
  task->Report(kTaskStateStopped);
  controller->Dispose();

  EXPECT_EQ(rows->calls, (std::vector<std::string>{"info", "runtime 2", "runtime 3", "runtime 4", "remove", "remove"}));
  EXPECT_EQ(task->beforeDisposes, 1);
  EXPECT_EQ(task->disposes, 1);
  EXPECT_EQ(controller->GetCurrentState(), kTaskStateDisposed);
  EXPECT_EQ(observer.StateEvents().back()->state, kTaskStateStopped);
}

TEST_F(TaskControllerTest, DisposeOfAnInstanceThatDidNotEndOnlyLogs) {
  Make(kTaskStateRunning);
  EXPECT_NO_THROW(controller->Dispose());
  EXPECT_EQ(task->beforeDisposes, 1);  // always, before the state is looked at
  EXPECT_EQ(task->disposes, 0);
  EXPECT_EQ(controller->GetCurrentState(), kTaskStateRunning);
}

// A run-as account that cannot log on: the impersonation error (to the
// report and the manager), then Failed with reason 6; the task never starts.
// An empty password is never tried.
TEST_F(TaskControllerTest, RunAsAccountThatCannotLogOnFailsTheStart) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> password;
    bool logonSucceeds;
    int logons;
  };
  const Case cases[] = {
      {"wrong password", {'x', 0}, false, 1},
      {"no password", {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(kTaskStatePreparedToStart);
    auto report = AttachReport();
    accounts = FakeAccounts();
    accounts.logonSucceeds = c.logonSucceeds;

    controller->StartTask({L"HOST\\alice", 4}, L"DOM\\bob", c.password);

    EXPECT_EQ(accounts.logons, c.logons);
    EXPECT_EQ(task->starts, 0);
    EXPECT_EQ(task->GetRunAsToken(), nullptr);
    EXPECT_EQ(observer.Types(), (std::vector<std::int32_t>{8193, 8448, 8193}));
    EXPECT_EQ(observer.Events()[1]->GetUserName(), L"DOM\\bob");
    EXPECT_EQ(Rows(observer).back(), (StateChangeRow{kTaskStateFailed, kTaskStateStarting, L"", 6}));
    EXPECT_FALSE(controller->IsDefaultAccount());
    EXPECT_EQ(controller->GetRunAsAccount(), L"DOM\\bob");
    EXPECT_EQ(ReportedEventTypes(report), (std::vector<std::int32_t>{8448}));
    EXPECT_EQ(report->GetRunAsUser(), L"DOM\\bob");
  }
}

// A run-as account that logs on: the task gets the account's identity (for
// the workers it starts) and the report the account's name.
TEST_F(TaskControllerTest, RunAsAccountThatLogsOnIsHandedToTheTask) {
  Make(kTaskStatePreparedToStart);
  auto report = AttachReport();
  controller->StartTask({L"HOST\\alice", 4}, L"bob", {'p', 0, 'w', 0});

  EXPECT_EQ(accounts.lastAccount, L"bob");
  EXPECT_EQ(accounts.lastPassword, (std::vector<std::uint8_t>{'p', 0, 'w', 0}));
  ASSERT_NE(task->GetRunAsToken(), nullptr);
  EXPECT_EQ(task->GetRunAsToken()->uid, 4242u);
  EXPECT_EQ(task->starts, 1);
  EXPECT_FALSE(controller->IsDefaultAccount());
  EXPECT_EQ(controller->GetRunAsAccount(), L"HOST\\runas");
  EXPECT_EQ(report->GetRunAsUser(), L"HOST\\runas");
  EXPECT_EQ(report->GetStartTime() != -1, true);

  // Without an account the service's own is recorded.
  Make(kTaskStatePreparedToStart);
  report = AttachReport();
  controller->StartTask({L"HOST\\alice", 4}, L"", {});
  EXPECT_TRUE(controller->IsDefaultAccount());
  EXPECT_EQ(controller->GetRunAsAccount(), L"HOST\\service");
  EXPECT_EQ(task->GetRunAsToken(), nullptr);
}

// Whatever the task's Start raises: Failed with reason 8, the internal
// error in the report only, and no exception for the caller.
TEST_F(TaskControllerTest, StartThatRaisesFailsTheInstance) {
  const std::vector<std::pair<const char*, FakeTask::Hook>> raisers = {
      {"product error", [](FakeTask&) { throw ProductError(104, "bl/test", 1); }},
      {"standard exception", [](FakeTask&) { throw std::runtime_error("no worker"); }},
  };
  for (const auto& [name, raise] : raisers) {
    SCOPED_TRACE(name);
    Make(kTaskStatePreparedToStart);
    auto report = AttachReport();
    task->onStart = raise;
    EXPECT_NO_THROW(controller->StartTask({L"HOST\\alice", 4}, L"", {}));
    EXPECT_EQ(observer.Types(), (std::vector<std::int32_t>{8193, 8193}));
    EXPECT_EQ(Rows(observer).back(), (StateChangeRow{kTaskStateFailed, kTaskStateStarting, L"", 8}));
    EXPECT_EQ(ReportedEventTypes(report), (std::vector<std::int32_t>{8210}));
  }
}

// The task's own refusal becomes the controller's 103 with it as the cause;
// other errors pass unchanged. Either way the issuer of the failed operation
// is forgotten.
TEST_F(TaskControllerTest, FailedCommandsKeepTheEarlierIssuer) {
  Make(kTaskStatePreparedToStart);
  controller->StartTask({L"HOST\\alice", 4}, L"", {});
  task->Report(kTaskStateRunning);

  task->onStop = [](FakeTask&) { throw Task::InvalidOperationError("bl/test", 7); };
  try {
    controller->StopTask({L"HOST\\bob", 4});
    FAIL() << "no error";
  } catch (const TaskController::InvalidOperationError& e) {
    ASSERT_NE(e.record()->next(), nullptr);
    EXPECT_EQ(e.record()->next()->code(), 103u);
    EXPECT_STREQ(e.record()->next()->file(), "bl/test");
  }
  task->onSuspend = [](FakeTask&) { throw ProductError(104, "bl/test", 8); };
  EXPECT_THROW(controller->SuspendTask({L"HOST\\bob", 4}), ProductError);
  task->onSuspend = [](FakeTask&) { throw std::logic_error("broken"); };
  EXPECT_THROW(controller->SuspendTask({L"HOST\\bob", 4}), std::logic_error);

  EXPECT_EQ(controller->GetCurrentState(), kTaskStateRunning);
  task->Report(kTaskStateSuspending);  // reported late: still alice's operation
  EXPECT_EQ(Rows(observer).back(), (StateChangeRow{kTaskStateSuspending, kTaskStateRunning, L"HOST\\alice", 4}));
}

// Statistics reach the runtime record and the report when the instance
// runs and when it ends; not while it is only prepared or starting.
TEST_F(TaskControllerTest, StatisticsGoToTheRecordAndTheReport) {
  Make(kTaskStatePreparedToStart);
  auto report = AttachReport();
  controller->UpdateTaskStatistics();
  EXPECT_EQ(controller->GetRuntimeInfo().CompletePercent, 0);

  controller->StartTask({L"u", 4}, L"", {});
  task->Report(kTaskStateRunning);
  controller->UpdateTaskStatistics();
  EXPECT_EQ(controller->GetRuntimeInfo().CompletePercent, 42);
  EXPECT_EQ(controller->GetRuntimeInfo().EstimatedFinishTime, 4242);

  // Started again after its worker died, the instance counts up from its
  // restore context: the run's progress does not fall back meanwhile.
  task->Report(kTaskStateRecovering);
  task->Report(kTaskStateRunning);
  task->reportedPercent = 1;
  controller->UpdateTaskStatistics();
  EXPECT_EQ(controller->GetRuntimeInfo().CompletePercent, 42);
  task->reportedPercent = 60;
  controller->UpdateTaskStatistics();
  EXPECT_EQ(controller->GetRuntimeInfo().CompletePercent, 60);

  auto stored = QS::StlDTree::CreateContainer(report->GetStatisticsData());
  std::uint32_t counter = 0;
  stored->Read(QS::Tag{1, L"1"}, counter);
  EXPECT_EQ(counter, 7u);
  auto copy = controller->GetStatistics();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetType(), 8193);
}

// Moving to a report in another folder keeps what the old one held.
TEST_F(TaskControllerTest, SwitchReportCarriesTheRunOver) {
  Make(kTaskStatePreparedToStart);
  auto old = AttachReport();
  now = 5000;
  controller->StartTask({L"u", 4}, L"", {});
  const std::int64_t started = old->GetStartTime();

  std::filesystem::create_directories(data_.path() / "Other");
  auto next = std::make_shared<Rpt::TaskReportController>(platform::text::FromUtf8(data_.File("Other")) + L"/");
  controller->SwitchReport(next);
  EXPECT_EQ(old->GetCompletePercent(), 1) << "the report left behind";
  EXPECT_EQ(controller->GetReport(), next);
  EXPECT_EQ(next->GetRunAsUser(), L"HOST\\service");
  EXPECT_EQ(next->GetStartTime(), started);
  EXPECT_EQ(next->GetName(), L"Scan");
}

}  // namespace
}  // namespace Tarsk::BL::Testing
