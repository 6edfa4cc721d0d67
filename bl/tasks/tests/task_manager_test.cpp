// The task manager's processing of actions on live instances (with a double
// standing in for the worker task), its task table queries, the historical
// information and the statistics with their report fallback.
#include "tarsk/bl/task_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/scan_tasks.h"
#include "tarsk/reporting/report_manager.h"
#include "task_manager_fixture.h"

namespace Tarsk::BL::Testing {
namespace {

// The token carries two zeros and an empty list. StartResults passes it as the caller and expects
// the recorded account name to end in \root, so the test depends on the host resolving id 0 to the
// name root.
platform::security::Token RootCaller() {
  return std::make_shared<const platform::security::Credentials>(platform::security::Credentials{0, 0, {}});
}

// ---- Start ------------------------------------------------------------------------------------------------

TEST_F(TaskManagerTest, StartResults) {
  // One instance for each outcome. The system task exists twice because one copy has to stay
  // refused while the other is started, which keeps their start counters apart.
  auto prepared = Add(8193, kTaskStatePreparedToStart);
  auto running = Add(8193, kTaskStateRunning);
  auto systemOas = Add(4097, kTaskStatePreparedToStart, true, kTaskCategorySystem);
  auto systemOas2 = Add(4097, kTaskStatePreparedToStart, true, kTaskCategorySystem);
  // With these flags a user's start of the 4097 system task is refused, while the same user may
  // still start the 8193 task further down.
  manager->SetUserActionsForbidden(true, false);

  EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, MakeId(999), nullptr)), kTaskActionTaskNotFound);
  // A start is accepted from the prepared state. For a running instance the controller refuses
  // before the task is called, so both the start counter and the state have to be unchanged
  // afterwards.
  EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, running.rtid, nullptr)), kTaskActionInvalidTaskState);
  EXPECT_EQ(running.fake->starts, 0);
  EXPECT_EQ(running.controller->GetCurrentState(), kTaskStateRunning);
  EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, systemOas.rtid, nullptr)),
            kTaskActionForbiddenByPolicy);
  EXPECT_EQ(systemOas.fake->starts, 0);
  // Same type, category and state as the refused instance; just the initiator differs. The policy
  // therefore looks at who asks and not at the task alone.
  EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorScheduler, systemOas2.rtid, nullptr)), kTaskActionOk);
  EXPECT_EQ(systemOas2.fake->starts, 1);

  EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, prepared.rtid, RootCaller())), kTaskActionOk);
  EXPECT_EQ(prepared.fake->starts, 1);
  // Reason 4 goes with a start asked for by a user. The scheduler's actions carry 5, as the stop
  // in CommandResults and the start in ImmediateStartPersistent show.
  EXPECT_EQ(StateEvents(prepared.rtid, 1), (std::vector<std::pair<TaskState, std::int32_t>>{{kTaskStateStarting, 4}}));
  // The requester is the caller's account.
  const std::wstring user = prepared.controller->GetStateChange().second.stateChangeUser;
  EXPECT_TRUE(user.ends_with(L"\\root")) << platform::text::ToUtf8(user);
}

// The run-as account of a stored task: its protected password is decrypted
// and the account logged on; an account that cannot log on, or a password
// that cannot be decrypted, fails the start (reason 6) without a logon with
// what the buffer may hold.
TEST_F(TaskManagerTest, StartUnderTheRunAsAccount) {
  // The first four fields set up a case. The last two are expectations: how many logons the
  // accounts double has to see, and whether the task's start is reached at all.
  struct Case {
    const char* name;
    bool haveRunAs;
    // The bytes {'q', 1, 'x', 1} have to arrive at the logon as {'p', 0, 'w', 0}, each one lower
    // than stored. {0xFF, 3} is the input whose decryption fails, and there the logon count has to
    // stay 0 although logonSucceeds is true.
    std::vector<std::uint8_t> cipher;
    bool logonSucceeds;
    int logons;
    bool started;
  };
  const Case cases[] = {
      {"account logs on", true, {'q', 1, 'x', 1}, true, 1, true},
      {"wrong password", true, {'q', 1, 'x', 1}, false, 1, false},
      {"password does not decrypt", true, {0xFF, 3}, true, 0, false},
      {"no run-as record", false, {}, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = Add(8193, kTaskStatePreparedToStart);
    // A new double in each round sets the logon count and the remembered account back. Without it
    // the second case would count 2 logons instead of 1.
    director.accounts = FakeAccounts();
    director.accounts.logonSucceeds = c.logonSucceeds;
    director.accounts.uid = 0;  // root: a name the system knows
    // Run-as records are looked up by the persistent id, not the runtime id. With no entry in the
    // map the start goes ahead without a logon, which is the last case.
    if (c.haveRunAs) director.runAsInfos[i.ptid] = TaskRunAsInfo{true, L"DOM\\bob", c.cipher};

    // Both failures, a refused logon and an undecryptable password, give the same action result;
    // the logon count checked next is what tells them apart.
    EXPECT_EQ(Run(std::make_shared<TaskActionStart>(kInitiatorUser, i.rtid, nullptr)),
              c.started ? kTaskActionOk : kTaskActionInternalError);
    EXPECT_EQ(director.accounts.logons, c.logons);
    EXPECT_EQ(i.fake->starts, c.started ? 1 : 0);
    if (c.logons) {
      EXPECT_EQ(director.accounts.lastAccount, L"DOM\\bob");
      EXPECT_EQ(director.accounts.lastPassword, (std::vector<std::uint8_t>{'p', 0, 'w', 0}));
    }
    // The login can be queried whether or not the start worked. It reports that a run-as account
    // is set, but the password field has to come back empty in all four cases.
    TaskRunAsInfo login;
    ASSERT_TRUE(manager->GetTaskLogin(i.rtid, login));
    EXPECT_EQ(login.Enable, c.haveRunAs);
    EXPECT_TRUE(login.ImpersonationPassword.empty());
    if (c.started) {
      EXPECT_EQ(i.controller->GetCurrentState(), kTaskStateStarting);
      if (c.haveRunAs) {
        // After a successful logon the name is the one resolved from the account's uid, here 0 and
        // so root, and no longer the DOM\bob that was stored.
        EXPECT_TRUE(login.ImpersonationLogin.ends_with(L"\\root"));
      }
    } else {
      // A failed start leaves a trail of three events. Two of them are state events, so the check
      // waits for both and looks at the last one, which has to be Failed with reason 6.
      EXPECT_EQ(EventTypes(i.rtid, 3), (std::vector<std::int32_t>{8193, 8448, 8193}));
      EXPECT_EQ(StateEvents(i.rtid, 2).back(), (std::pair<TaskState, std::int32_t>{kTaskStateFailed, 6}));
    }
  }
}

// ---- Stop, Suspend, Resume -------------------------------------------------------------------------------------

// The controller's and the task's answers become the action's result; an
// exception that is no product error still completes the action (6) and
// the queue goes on.
TEST_F(TaskManagerTest, CommandResults) {
  struct Case {
    const char* name;
    TaskState state;
    // What the double does when the command reaches it. A null hook lets it accept, so in the
    // first two cases the answer depends on the instance's state alone.
    FakeTask::Hook raise;
    std::int32_t result;
  };
  const Case cases[] = {
      {"accepted", kTaskStateRunning, nullptr, kTaskActionOk},
      {"refused in this state", kTaskStateStopped, nullptr, kTaskActionInvalidTaskState},
      {"task refuses", kTaskStateRunning, [](FakeTask&) { throw Task::InvalidOperationError("bl/test", 1); },
       kTaskActionInvalidTaskState},
      {"worker refuses", kTaskStateRunning, [](FakeTask&) { throw ProductError(104, "bl/test", 2); },
       kTaskActionInternalError},
      {"not a product error", kTaskStateRunning, [](FakeTask&) { throw std::logic_error("broken handler"); },
       kTaskActionInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each command gets its own instance, since an accepted command changes the state that the
    // next one would be judged by.
    auto stop = Add(8193, c.state);
    auto suspend = Add(8193, c.state);
    // Resume is accepted from the suspended state, where stop and suspend need a running task. A
    // case with kTaskStateRunning therefore becomes kTaskStateSuspended here, while
    // kTaskStateStopped stays as it is and is refused by all three.
    auto resume = Add(8193, c.state == kTaskStateRunning ? kTaskStateSuspended : c.state);
    stop.fake->onStop = suspend.fake->onSuspend = resume.fake->onResume = c.raise;
    EXPECT_EQ(Run(std::make_shared<TaskActionStop>(kInitiatorUser, stop.rtid, nullptr)), c.result);
    EXPECT_EQ(Run(std::make_shared<TaskActionSuspend>(kInitiatorUser, suspend.rtid, nullptr)), c.result);
    EXPECT_EQ(Run(std::make_shared<TaskActionResume>(kInitiatorUser, resume.rtid, nullptr)), c.result);
  }
  EXPECT_EQ(Run(std::make_shared<TaskActionStop>(kInitiatorUser, MakeId(999), nullptr)), kTaskActionTaskNotFound);

  // A user may not stop the system file monitor while the policy forbids
  // it; the service and the scheduler may.
  manager->SetUserActionsForbidden(true, true);
  auto oas = Add(4097, kTaskStateRunning, true, kTaskCategorySystem);
  EXPECT_EQ(Run(std::make_shared<TaskActionStop>(kInitiatorUser, oas.rtid, nullptr)), kTaskActionForbiddenByPolicy);
  EXPECT_EQ(oas.fake->stops, 0);
  // The refused stop left the monitor running, so the same instance can be stopped now. The
  // event's reason 5 marks the scheduler as the origin.
  EXPECT_EQ(Run(std::make_shared<TaskActionStop>(kInitiatorScheduler, oas.rtid, nullptr)), kTaskActionOk);
  EXPECT_EQ(StateEvents(oas.rtid, 1).back(), (std::pair<TaskState, std::int32_t>{kTaskStateStopping, 5}));
}

// Losing the power supply stops every on-demand instance, stored or
// temporary, of any category, with reason 1; nothing else.
TEST_F(TaskManagerTest, StopGroupOfTasksByFilter) {
  // The class filter has to catch types 8193 and 8194 and pass over 4097 and 16385. The instances
  // differ in stored or temporary, in category and in state to show that none of these narrows the
  // match.
  auto storedScan = Add(8193, kTaskStateRunning);
  auto temporaryScan = Add(8193, kTaskStateSuspended, false);
  auto quarantineScan = Add(8194, kTaskStateRunning, true, kTaskCategorySystem);
  auto preparedScan = Add(8193, kTaskStatePreparedToStart);  // refuses: skipped
  auto oas = Add(4097, kTaskStateRunning, true, kTaskCategorySystem);
  auto update = Add(16385, kTaskStateRunning);
  // The controller turns the stop down because of the prepared state, so this hook must not run.
  // The group action still answers kTaskActionOk: a member that refuses does not fail the group.
  preparedScan.fake->onStop = [](FakeTask&) { throw std::runtime_error("not reached"); };

  EXPECT_EQ(Run(std::make_shared<TaskActionStopGroupOfTasks>(kInitiatorSystem, task_action_cause::kPowerSupplyLost,
                                                             std::uint32_t{kScanTaskClass})),
            kTaskActionOk);
  for (const auto* i : {&storedScan, &temporaryScan, &quarantineScan}) {
    EXPECT_EQ(i->fake->stops, 1);
    EXPECT_EQ(StateEvents(i->rtid, 1).back(), (std::pair<TaskState, std::int32_t>{kTaskStateStopping, 1}));
  }
  for (const auto* i : {&preparedScan, &oas, &update}) EXPECT_EQ(i->fake->stops, 0);

  // Neither stored nor temporary tasks: nothing matches.
  EXPECT_EQ(Run(std::make_shared<TaskActionStopGroupOfTasks>(kInitiatorSystem, 0,
                                                             TaskFilter(0, 0, kTaskCategoryUnknown, false, false))),
            kTaskActionOk);
  EXPECT_EQ(oas.fake->stops, 0);
  EXPECT_EQ(update.fake->stops, 0);
}

// ---- Leaving the table ----------------------------------------------------------------------------------------

TEST_F(TaskManagerTest, CancelPrepareAndDispose) {
  // Two ways out of the table: CancelPrepare takes away an instance that was prepared and never
  // started, Dispose one that has ended.
  auto prepared = Add(8193, kTaskStatePreparedToStart);
  auto running = Add(8193, kTaskStateRunning);
  auto stopped = Add(8193, kTaskStateStopped);
  auto systemOas = Add(4097, kTaskStatePreparedToStart, true, kTaskCategorySystem);
  manager->SetUserActionsForbidden(true, false);

  EXPECT_EQ(Run(std::make_shared<TaskActionCancelPrepare>(kInitiatorUser, prepared.rtid, nullptr)), kTaskActionOk);
  EXPECT_FALSE(InTable(prepared.rtid));
  // Neither counter can go below zero, so a sum of 0 proves that both calls stayed out.
  EXPECT_EQ(prepared.fake->beforeDisposes + prepared.fake->disposes, 0);  // removed, not disposed
  EXPECT_EQ(Run(std::make_shared<TaskActionCancelPrepare>(kInitiatorUser, running.rtid, nullptr)),
            kTaskActionInvalidTaskState);
  // The instance is in the right state for a cancel, so the refusal comes from the policy, which
  // covers a user's cancel as well as a user's start.
  EXPECT_EQ(Run(std::make_shared<TaskActionCancelPrepare>(kInitiatorUser, systemOas.rtid, nullptr)),
            kTaskActionForbiddenByPolicy);
  EXPECT_EQ(Run(std::make_shared<TaskActionCancelPrepare>(kInitiatorSystem, MakeId(999))), kTaskActionTaskNotFound);
  EXPECT_TRUE(InTable(running.rtid));
  EXPECT_TRUE(InTable(systemOas.rtid));

  EXPECT_EQ(Run(std::make_shared<TaskActionDispose>(stopped.rtid)), kTaskActionOk);
  EXPECT_FALSE(InTable(stopped.rtid));
  // Disposing goes through two calls on the task, and each has to come exactly once.
  EXPECT_EQ(stopped.fake->beforeDisposes, 1);
  EXPECT_EQ(stopped.fake->disposes, 1);
  // An id that is not in the table counts as already disposed, so repeating a Dispose does no
  // harm. CancelPrepare answers kTaskActionTaskNotFound for the same id.
  EXPECT_EQ(Run(std::make_shared<TaskActionDispose>(MakeId(999))), kTaskActionOk);
}

// ---- Shutdown ------------------------------------------------------------------------------------------------------

// Once the manager shuts down, the actions that stop or take instances away
// still run; the others answer 4.
TEST_F(TaskManagerTest, ActionsDuringShutdown) {
  auto prepared = Add(8193, kTaskStatePreparedToStart);
  auto running = Add(8193, kTaskStateRunning);
  auto running2 = Add(8193, kTaskStateRunning);
  auto suspended = Add(8193, kTaskStateSuspended);
  auto stopped = Add(8193, kTaskStateStopped);
  auto prepared2 = Add(8193, kTaskStatePreparedToStart);
  // The state changes after the instances are in the table. From here on the answer depends on the
  // kind of action, even where the instance's own state would allow it.
  manager->SetManagerState(TaskManagerImpl::kShuttingDown);

  // Expected results are plain numbers: 4 for an action refused because of the shutdown, 0 for one
  // that ran.
  struct Case {
    const char* name;
    TaskActionPtr action;
    std::int32_t result;
  };
  // The order of the rows matters. Stop comes before StopGroupOfTasks, which must not stop
  // running2 a second time, and Finalize comes before Dispose, as both use the same stopped
  // instance and Dispose removes it.
  const Case cases[] = {
      {"Start", std::make_shared<TaskActionStart>(kInitiatorUser, prepared.rtid, nullptr), 4},
      {"Resume", std::make_shared<TaskActionResume>(kInitiatorUser, suspended.rtid, nullptr), 4},
      {"ReloadSettings", std::make_shared<TaskActionReloadSettings>(running.rtid), 4},
      {"ReloadContext", std::make_shared<TaskActionReloadContext>(running.rtid), 4},
      {"ReloadSettingsForTaskGroup", std::make_shared<TaskActionReloadSettingsForTaskGroup>(0, 0, 8193), 4},
      {"ReloadContextForTaskGroup", std::make_shared<TaskActionReloadContextForTaskGroup>(0, 8193), 4},
      {"SwitchJournalController", std::make_shared<TaskActionSwitchJournalController>(0), 4},
      {"Suspend", std::make_shared<TaskActionSuspend>(kInitiatorSystem, running.rtid), 0},
      {"Stop", std::make_shared<TaskActionStop>(kInitiatorSystem, task_action_cause::kServiceShutdown, running2.rtid),
       0},
      {"StopGroupOfTasks", std::make_shared<TaskActionStopGroupOfTasks>(0, 2, std::uint32_t{kScanTaskClass}), 0},
      {"CancelPrepare", std::make_shared<TaskActionCancelPrepare>(kInitiatorSystem, prepared2.rtid), 0},
      {"Finalize", std::make_shared<TaskActionFinalize>(stopped.rtid), 0},
      {"Dispose", std::make_shared<TaskActionDispose>(stopped.rtid), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.action), c.result) << c.name;
  EXPECT_EQ(prepared.fake->starts, 0);
  EXPECT_EQ(suspended.fake->resumes, 0);
  // Two rows could reach this instance, the single stop and the group stop. One call shows that
  // the group left out a task that was already stopping.
  EXPECT_EQ(running2.fake->stops, 1);
  EXPECT_EQ(StateEvents(running2.rtid, 1).back(), (std::pair<TaskState, std::int32_t>{kTaskStateStopping, 2}));
}

// ---- Finalize -------------------------------------------------------------------------------------------------------

TEST_F(TaskManagerTest, FinalizeOfACompletedFullScan) {
  // A real OdsTask is used instead of the double because the result depends on its settings. The
  // task and its controller get the same sync object.
  auto sync = std::make_shared<TaskSyncObject>();
  auto scan = std::make_shared<OdsTask>(sync, MakeId(77), MakeId(1077), nullptr, nullptr);
  Settings::OdsSettings settings;
  settings.FullScanTaskFlag = {true};
  scan->SetSettings(Settings::TaskSettingsHolder<Settings::OdsSettings>(settings));
  // The clock is set before the instance is made, so the times recorded for this run are 200000.
  now = 200000;
  auto i = Make(8193, kTaskStateCompleted, true, kTaskCategoryUser, scan, sync);
  manager->AddTaskTableEntry(kInitiatorSystem, i.controller, 0);

  EXPECT_EQ(Run(std::make_shared<TaskActionFinalize>(i.rtid)), kTaskActionOk);
  // A completed full scan counts as a scan of the critical areas too, so both alerts are reset and
  // two events are posted, the full scan's first.
  EXPECT_EQ(director.alerts, (std::vector<std::string>{"full scan 0", "critical areas 0"}));
  ASSERT_EQ(director.PostedTypes(), (std::vector<std::int32_t>{4106, 4867}));
  // Both times have to equal those of the posted events, which keeps the remembered time and the
  // event log in agreement.
  EXPECT_EQ(manager->GetLastFullScanTime(), director.posted[0]->GetTime());
  EXPECT_EQ(manager->GetLastCriticalAreasScanTime(), director.posted[1]->GetTime());
  EXPECT_TRUE(InTable(i.rtid));  // Dispose takes it away

  TaskHistoricalInfo history;
  ASSERT_TRUE(manager->GetHistoricalInfo(i.ptid, history));
  // Of the three times in the record the first stays unset and the other two are the clock's
  // 200000. The percentage is 100 for a completed run.
  EXPECT_EQ(history, TaskHistoricalInfo(i.ptid, i.rtid, kTaskStateCompleted, kTimeNotSet, 200000, 200000, 100));
}

// Other scans that end leave only their history; a bases update records its
// attempt, and its success.
TEST_F(TaskManagerTest, FinalizeOfOtherInstances) {
  auto partial = Add(8193, kTaskStateCompleted);  // the double: neither a full nor a critical-areas scan
  auto stoppedScan = Add(8193, kTaskStateStopped);
  auto update = Add(16385, kTaskStateCompleted);
  auto temporary = Add(8193, kTaskStateCompleted, false);
  now = 300000;
  // All four end at the same clock value, and the one update among them is the only source for the
  // bases times checked below.
  for (const auto* i : {&partial, &stoppedScan, &update, &temporary}) {
    EXPECT_EQ(Run(std::make_shared<TaskActionFinalize>(i->rtid)), kTaskActionOk);
  }
  EXPECT_TRUE(director.alerts.empty());
  EXPECT_TRUE(director.PostedTypes().empty());

  TaskHistoricalInfo history;
  ASSERT_TRUE(manager->GetHistoricalInfo(stoppedScan.ptid, history));
  EXPECT_EQ(history.LastFinalState, kTaskStateStopped);
  // A stopped scan keeps its final state but gets no completion time and 0 percent, in contrast to
  // the 100 of a completed one.
  EXPECT_EQ(history.LastCompletedTime, kTimeNotSet);
  EXPECT_EQ(history.LastCompletePercent, 0);
  EXPECT_FALSE(manager->GetHistoricalInfo(temporary.ptid, history));  // a temporary task has none

  TaskRuntimeInfo attempt;
  // The call returns the time of the attempt and fills in the runtime information of that run.
  // Attempt and success carry the same time here because the update completed.
  EXPECT_EQ(manager->GetLastBasesUpdateAttempt(attempt), 300000);
  EXPECT_EQ(attempt.CurrentState, kTaskStateCompleted);
  EXPECT_EQ(manager->GetLastBasesUpdateTime(), 300000);
}

// A new record merges into the kept one field by field and is saved.
TEST_F(TaskManagerTest, HistoricalInfoMerges) {
  const platform::Uuid ptid = MakeId(5);
  ASSERT_TRUE(manager->UpdateHistoricalInfo(TaskHistoricalInfo(ptid, MakeId(6), kTaskStateCompleted, 10, 20, 20, 100)));
  // The empty id, the unknown state and the unset times mean "not given" and leave the kept values
  // alone. The two given values replace the old ones: 10 becomes 30 and 100 becomes 40, so a lower
  // percentage wins over a higher one.
  ASSERT_TRUE(manager->UpdateHistoricalInfo(
      TaskHistoricalInfo(ptid, platform::Uuid{}, kTaskStateUnknown, 30, kTimeNotSet, kTimeNotSet, 40)));
  const TaskHistoricalInfo merged(ptid, MakeId(6), kTaskStateCompleted, 30, 20, 20, 40);
  TaskHistoricalInfo kept;
  ASSERT_TRUE(manager->GetHistoricalInfo(ptid, kept));
  EXPECT_EQ(kept, merged);

  // Read back from storage and not from the manager's memory, to show that the update itself saved
  // the merged record.
  TaskManagerPersistentData::HistoricalInfoMap stored;
  ASSERT_TRUE(manager->GetPersistentData().LoadTaskHistoricalInfo(stored));
  EXPECT_EQ(stored.at(ptid), merged);

  // The final state can be overwritten in memory only.
  EXPECT_TRUE(manager->SetLastFinalState(ptid, kTaskStateFailed));
  ASSERT_TRUE(manager->GetHistoricalInfo(ptid, kept));
  EXPECT_EQ(kept.LastFinalState, kTaskStateFailed);
  // Emptied first, so that the entry checked next can have come from the second load alone.
  stored.clear();
  ASSERT_TRUE(manager->GetPersistentData().LoadTaskHistoricalInfo(stored));
  EXPECT_EQ(stored.at(ptid).LastFinalState, kTaskStateCompleted);
  EXPECT_FALSE(manager->SetLastFinalState(MakeId(99), kTaskStateFailed));
}

// ---- Queries -----------------------------------------------------------------------------------------------------

TEST_F(TaskManagerTest, StatisticsOfLiveInstancesAndFinishedRuns) {
  auto live = Add(8193, kTaskStateRunning);
  TaskType type = 0;
  std::vector<std::uint8_t> data;
  // This overload returns the type and serialized counters through its arguments; the one called
  // further down returns an object. The 7 is what the double's statistics contain.
  manager->GetTaskStatistics(live.rtid, false, type, data);
  EXPECT_EQ(type, 8193);
  std::uint32_t counter = 0;
  QS::StlDTree::CreateContainer(data)->Read(QS::Tag{1, L"1"}, counter);
  EXPECT_EQ(counter, 7u);
  ASSERT_NE(manager->GetTaskStatistics(live.rtid), nullptr);

  // Turns the query into a number: 0 for an answer, otherwise the error's code. The search flag
  // decides whether a run that is not in the table may be looked for elsewhere. Without it the
  // code is 102, with it and no result 404.
  auto code = [&](const platform::Uuid& rtid, bool search) { return StatisticsCode(rtid, search, type, data); };
  const platform::Uuid finished = MakeId(4321);
  EXPECT_EQ(code(finished, false), 102);
  EXPECT_THROW(manager->GetTaskStatistics(finished), ProductError);
  EXPECT_EQ(code(finished, true), 404);  // no report manager

  // A report folder that knows the run, and one that does not.
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  // Same code as without any report manager: the caller cannot tell a missing report from an
  // unknown run.
  EXPECT_EQ(code(finished, true), 404);
  {
    // The block ends the report controller's life before the query below reads the report.
    auto report = director.reportManager->CreateTaskReportController();
    Rpt::TaskRecord record;
    record.rtid = Quenta::uuid_to_wstring(finished);
    record.type = 8194;
    record.state = kTaskStateCompleted;
    report->Create(record);
    // Type 8194 and counter 55 differ from the live instance's 8193 and 7. As type, data and
    // counter are reused, values left over from the first query could not pass for the report's.
    FakeStatistics statistics(8194, 55);
    auto container = QS::StlDTree::CreateContainer();
    statistics.Serialize(*container);
    report->UpdateStatistics(*container);
  }
  EXPECT_EQ(code(finished, true), 0);
  EXPECT_EQ(type, 8194);
  QS::StlDTree::CreateContainer(data)->Read(QS::Tag{1, L"1"}, counter);
  EXPECT_EQ(counter, 55u);
}

// A finished run's statistics are answered once it left the table, even
// when its report cannot give them (the task report is a folder), for the
// last kFinishedRunsKept runs.
TEST_F(TaskManagerTest, FinishedRunsStatisticsOutliveAnUnwrittenReport) {
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  const std::filesystem::path reports = data_.path() / "Reports";
  // The manager is created while the folder is still usable. Then the database and its two side
  // files are removed and a directory takes the database's name, which cannot be opened as a file,
  // so a report lookup has nothing to give.
  for (const char* name : {"tasks.rpt", "tasks.rpt-wal", "tasks.rpt-shm"}) std::filesystem::remove(reports / name);
  std::filesystem::create_directories(reports / "tasks.rpt");
  TaskType type = 0;
  std::vector<std::uint8_t> data;
  auto code = [&](const platform::Uuid& rtid, bool search) { return StatisticsCode(rtid, search, type, data); };
  // Takes a stopped run through Dispose and returns its id. From then on its statistics can come
  // only from what was kept when it left the table.
  auto finish = [&](TaskType runType) {
    auto run = Add(runType, kTaskStateStopped);
    EXPECT_EQ(Run(std::make_shared<TaskActionDispose>(run.rtid)), kTaskActionOk);
    EXPECT_FALSE(InTable(run.rtid));
    return run.rtid;
  };

  // Type 8195 is used for this run alone, so the answer cannot be mistaken for one of the 8193
  // runs that follow.
  const platform::Uuid first = finish(8195);
  ASSERT_EQ(code(first, true), 0);
  EXPECT_EQ(type, 8195);
  std::uint32_t counter = 0;
  QS::StlDTree::CreateContainer(data)->Read(QS::Tag{1, L"1"}, counter);
  EXPECT_EQ(counter, 7u);
  EXPECT_EQ(code(first, false), 102);  // only live instances asked
  EXPECT_EQ(code(first, true), 0);     // asked again: still there

  platform::Uuid last;
  // The first run already holds one place, so this many further runs make one more than can be
  // kept, and the oldest has to give way.
  for (std::size_t i = 0; i < TaskTable::kFinishedRunsKept; ++i) last = finish(8193);
  EXPECT_EQ(code(first, true), 404);  // the oldest went
  // Emptied so that the non-empty check at the end speaks for this query and not for an earlier
  // one.
  data.clear();
  EXPECT_EQ(code(last, true), 0);
  EXPECT_EQ(type, 8193);
  EXPECT_FALSE(data.empty());
}

// Of the four instances two pass the filter: the second is stored and the third has type 8194. The
// results come in the order in which the instances were added.
TEST_F(TaskManagerTest, RuntimeInformationByFilter) {
  auto first = Add(8193, kTaskStateRunning, false);
  Add(8193, kTaskStateRunning, true);
  Add(8194, kTaskStateRunning, false);
  auto second = Add(8193, kTaskStateSuspended, false);

  TaskRuntimeInfoList infos;
  // The arguments ask for type 8193 in any category, stored tasks no, temporary tasks yes.
  EXPECT_EQ(manager->GetTasksRuntimeInfo(TaskFilter(8193, kTaskCategoryUnknown, false, true), infos), 2u);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0]->RuntimeTaskId, first.rtid);
  EXPECT_EQ(infos[1]->RuntimeTaskId, second.rtid);
  EXPECT_EQ(infos[1]->CurrentState, kTaskStateSuspended);

  TaskRuntimeInfo info;
  EXPECT_FALSE(manager->GetRuntimeInfoByPtid(MakeId(999), info));
  std::vector<std::uint8_t> settings;
  EXPECT_TRUE(manager->GetTaskSettingsData(first.rtid, settings));
  EXPECT_EQ(settings, (std::vector<std::uint8_t>{1, 2, 3}));
}

// A worker's restore context is kept only for a running on-demand scan.
TEST_F(TaskManagerTest, RestoreContextOfRunningOnDemandScansOnly) {
  // Both the type and the state have to match exactly. A running 8194 instance gets nothing,
  // although a stop by scan class does include that type.
  auto running = Add(8193, kTaskStateRunning);
  auto suspended = Add(8193, kTaskStateSuspended);
  auto quarantine = Add(8194, kTaskStateRunning);
  // The call gives no result, so a context that is not kept is dropped silently and shows just in
  // the double's list.
  for (const auto* i : {&running, &suspended, &quarantine}) manager->SaveRestoreContext(i->rtid, {4, 5});
  EXPECT_EQ(running.fake->restoreContexts, (std::vector<std::vector<std::uint8_t>>{{4, 5}}));
  EXPECT_TRUE(suspended.fake->restoreContexts.empty());
  EXPECT_TRUE(quarantine.fake->restoreContexts.empty());
}

// ---- Reloads and immediate starts
// -------------------------------------------------------------------------------------

TEST_F(TaskManagerTest, ReloadSettingsOfStoredInstances) {
  auto stored = Add(8193, kTaskStateRunning);
  auto temporary = Add(8193, kTaskStateRunning, false);
  auto withoutSettings = Add(8193, kTaskStateRunning);
  auto failing = Add(8193, kTaskStateRunning);
  // Settings are provided for two of the stored tasks. The third has none to load, and the
  // temporary one is not a stored task, so neither is given any.
  for (const auto* i : {&stored, &failing}) {
    director.taskSettings[i->ptid] = std::make_shared<Settings::TaskSettingsHolder<Settings::OdsSettings>>();
  }
  failing.fake->onReloadSettings = [](FakeTask&) { throw ProductError(104, "bl/test", 3); };

  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(stored.rtid)), kTaskActionOk);
  EXPECT_EQ(stored.fake->settingsReloads, 1);
  EXPECT_EQ(StateEvents(stored.rtid, 1).back(), (std::pair<TaskState, std::int32_t>{kTaskStateReloading, 0}));
  // Having nothing to reload is not an error: both actions answer kTaskActionOk and the task is
  // not touched.
  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(temporary.rtid)), kTaskActionOk);
  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(withoutSettings.rtid)), kTaskActionOk);
  EXPECT_EQ(temporary.fake->settingsSet + withoutSettings.fake->settingsSet, 0);
  // The worker's ProductError becomes an internal error, as it does for stop, suspend and resume.
  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(failing.rtid)), kTaskActionInternalError);
  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(MakeId(999))), kTaskActionTaskNotFound);
}

// New settings for a task on its way back to running (a worker recovering)
// are kept for the worker it starts meanwhile, and its workers reload them
// once it runs again; a stopping task takes none.
TEST_F(TaskManagerTest, ReloadSettingsReachesARecoveringTaskOnceItRunsAgain) {
  auto recovering = Add(4097, kTaskStateRecovering);
  auto stopping = Add(4097, kTaskStateStopping);
  for (const auto* i : {&recovering, &stopping}) {
    director.taskSettings[i->ptid] = std::make_shared<Settings::TaskSettingsHolder<Settings::OdsSettings>>();
  }
  // Runs what was deferred, and waits until the queue ran it.
  const auto runDeferred = [&] {
    manager->QueueDeferredActions();
    Run(std::make_shared<TaskActionResetReportingSettings>(kInitiatorSystem));  // queued after them
  };

  // Two counters separate the two steps: settingsSet counts settings given to the task object,
  // settingsReloads counts those sent on to its workers. During recovery the first happens at once
  // and the second is put off.
  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(recovering.rtid)), kTaskActionOk);
  EXPECT_EQ(recovering.fake->settingsSet, 1);
  EXPECT_EQ(recovering.fake->settingsReloads, 0);
  // A deferred reload that finds the task still recovering must not be lost; it has to wait for a
  // later round.
  runDeferred();  // still recovering
  EXPECT_EQ(recovering.fake->settingsReloads, 0);

  recovering.fake->Report(kTaskStateRunning);
  runDeferred();
  EXPECT_EQ(recovering.fake->settingsReloads, 1);
  // A second report of the running state must not send the settings again: the deferred reload is
  // used up once it has been delivered.
  recovering.fake->Report(kTaskStateRunning);
  runDeferred();  // nothing more to send
  EXPECT_EQ(recovering.fake->settingsReloads, 1);

  // The action succeeds although the settings go nowhere. Nothing is deferred either, which the
  // extra round confirms.
  EXPECT_EQ(Run(std::make_shared<TaskActionReloadSettings>(stopping.rtid)), kTaskActionOk);
  runDeferred();
  EXPECT_EQ(stopping.fake->settingsSet + stopping.fake->settingsReloads, 0);
}

// The immediate start prepares and starts on its own thread; a preparation
// that fails is the answer and nothing starts.
TEST_F(TaskManagerTest, ImmediateStartPersistent) {
  // The hook takes the place of the preparation step. The result it sets is the answer of the
  // whole immediate start unless it is kTaskActionOk.
  manager->prepare = [](TaskActionPrepareStartPersistent& a) { a.SetResult(kTaskActionTaskAlreadyActive); };
  auto refused = std::make_shared<TaskActionImmediateStartPersistent>(kInitiatorScheduler, MakeId(50));
  EXPECT_EQ(Run(refused), kTaskActionTaskAlreadyActive);

  // Filled in by the hook on another thread and read here after Run has returned with the action's
  // result.
  Instance prepared;
  manager->prepare = [&](TaskActionPrepareStartPersistent& a) {
    prepared = Make(8193, kTaskStatePreparedToStart, true, kTaskCategoryUser, nullptr);
    // The start that follows finds its instance by runtime id, so the hook has to put the instance
    // into the table and hand its id back before it reports success.
    manager->AddTaskTableEntry(a.GetInitiator(), prepared.controller, 0);
    a.SetRuntimeTaskId(prepared.rtid);
    a.SetResult(kTaskActionOk);
  };
  auto started = std::make_shared<TaskActionImmediateStartPersistent>(kInitiatorScheduler, MakeId(51));
  EXPECT_EQ(Run(started), kTaskActionOk);
  EXPECT_EQ(started->GetRuntimeTaskId(), prepared.rtid);
  EXPECT_EQ(prepared.fake->starts, 1);
  EXPECT_EQ(StateEvents(prepared.rtid, 1).back(), (std::pair<TaskState, std::int32_t>{kTaskStateStarting, 5}));
}

// A start of the service after one whose workers all ended: the stored
// records of the earlier run go, and only its real-time tasks that are
// stored tasks start again.
TEST_F(TaskManagerTest, RecordsWithoutSurvivingWorkersAreDroppedAndRealTimeTasksStartAgain) {
  struct Old {
    platform::Uuid ptid;
    TaskType type;
  };
  // One record for each outcome. The 4097 task is real-time and stored, so it starts again; 8193
  // is an on-demand scan and does not; 4098 has an empty persistent id, so there is no stored task
  // to start.
  const std::vector<Old> old = {{MakeId(60), 4097}, {MakeId(61), 8193}, {platform::Uuid{}, 4098}};
  for (std::size_t i = 0; i < old.size(); ++i) {
    // The rows are written under runtime ids 2000 to 2002, as an earlier run would have left them.
    // No live instance stands behind them.
    RealTaskControllerPersistentDataHolder rows(manager->GetPersistentData(), MakeId(2000 + static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(rows.SaveActiveTaskInfo(TaskPersistentInfo(old[i].ptid, old[i].type, kTaskCategoryUser, L"Old", L"")));
  }
  // A bases update of the earlier run left its folder; it did not survive,
  // so the folder goes.
  AVBasesManager bases(nullptr, nullptr, platform::text::FromUtf8(data_.str()));
  director.basesManager = &bases;
  // The folder is named after a runtime id, here 2000, which is how the binding can tell whether
  // its owner is still alive.
  const std::filesystem::path leftover =
      data_.path() / "Bases" / "Temp" / platform::text::UuidToString(MakeId(2000)) / "main.ndb";
  std::filesystem::create_directories(leftover.parent_path());
  std::ofstream(leftover) << "copy";
  // The hook runs on a thread other than the test's, so the list is guarded both there and in the
  // final check.
  std::mutex lock;
  std::vector<platform::Uuid> restarted;
  manager->prepare = [&](TaskActionPrepareStartPersistent& a) {
    std::lock_guard guard(lock);
    restarted.push_back(a.GetPersistentTaskId());
    // Any result other than kTaskActionOk ends the immediate start after the preparation. The test
    // can thus record who was asked to start without building instances.
    a.SetResult(kTaskActionTaskAlreadyActive);
  };
  manager->BindExistingTasks();
  director.basesManager = nullptr;
  EXPECT_FALSE(std::filesystem::exists(leftover.parent_path()));

  TaskManagerPersistentData::ActiveTaskMap stored;
  ASSERT_TRUE(manager->GetPersistentData().LoadActiveTasks(stored));
  EXPECT_TRUE(stored.empty());
  // The queue runs its actions in order: once a later one is done, so are
  // those the binding queued.
  Run(std::make_shared<TaskActionImmediateStartPersistent>(kInitiatorSystem, MakeId(99)));
  std::lock_guard guard(lock);
  // Exact equality also rules out the other two records: id 61 and the empty id must not appear,
  // and 60 has to come before the closing 99.
  EXPECT_EQ(restarted, (std::vector<platform::Uuid>{MakeId(60), MakeId(99)}));
}

// The attempts an instance starts with before the service settings are
// read, and a schedule's line in the log.
TEST_F(TaskManagerTest, DefaultsAndScheduleLine) {
  // Real-time and on-demand types start with 65535 attempts, an update with none.
  EXPECT_EQ(manager->GetRecoveryAttempts(4097), 65535);
  EXPECT_EQ(manager->GetRecoveryAttempts(8193), 65535);
  EXPECT_EQ(manager->GetRecoveryAttempts(16385), 0);
  EXPECT_FALSE(manager->IsStrongModeOn());

  // Fields not set here show their defaults in the line, among them days_of_week=2, duration=60
  // and randomization_period=60. A changed default therefore breaks this test too.
  Settings::TaskSchedule schedule;
  schedule.Enable = true;
  schedule.ActivateTime = 1700000000;
  schedule.Frequency = 2;
  schedule.UnitCount = 1;
  schedule.StartTime = 36000;
  schedule.RunMissedTasks = true;
  EXPECT_EQ(FormatSchedule(schedule),
            "enable=true; activate_datetime=1700000000; deactivate_enable=false; deactivate_datetime=0; frequency=2; "
            "unit_count=1; days_of_week=2; start_time=36000; duration_enable=false; duration=60; "
            "suspend_enable=false; suspend_from_time=0; suspend_till_time=0; run_missed_tasks=true; "
            "randomization_enable=false; randomization_period=60");
}

}  // namespace
}  // namespace Tarsk::BL::Testing
