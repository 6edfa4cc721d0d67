/*
 * Drives one task instance between the manager, which gives commands, and the task, which carries
 * them out. A command checks the current state, keeps its cause in pendingCause_ and calls the
 * task; the task answers through OnTaskStateChanged, and ChangeState then brings the stored
 * record, the report and the observer up to date. SetTask has to come before StartTask, and
 * Dispose reaches the task's own Dispose only in a final state. Shared state is guarded by *sync_,
 * which some methods take again while already holding it, so the lock must let the same thread
 * re-enter.
 */
#include "tarsk/bl/task_controller.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <utility>

#include "log_text.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::Log;
using detail::IdText;
using detail::ErrorText;

// Completions of an operation already recorded: they keep its user.
bool IsCompletionPair(TaskState from, TaskState to) {
  // Each pair is (from, to). A suspend asked for by one user stores that user with Suspending, and
  // the later step to Suspended keeps the name. Running to Reloading is listed as well, so a
  // reload leaves the recorded user as it was.
  static constexpr std::pair<TaskState, TaskState> kPairs[] = {
      {kTaskStateStarting, kTaskStateRunning},     {kTaskStateStopping, kTaskStateStopped},
      {kTaskStateSuspending, kTaskStateSuspended}, {kTaskStateResuming, kTaskStateRunning},
      {kTaskStateRunning, kTaskStateReloading},    {kTaskStateSuspended, kTaskStateReloading},
      {kTaskStateReloading, kTaskStateRunning},    {kTaskStateReloading, kTaskStateSuspended},
  };
  for (const auto& [a, b] : kPairs) {
    if (a == from && b == to) return true;
  }
  return false;
}

// The other states keep the reason of the step that led to them: Stopping recorded with reason 4
// is followed by Stopped, still with reason 4.
bool TakesNewReason(TaskState state) {
  switch (state) {
    case kTaskStateStarting:
    case kTaskStateStopping:
    case kTaskStateSuspending:
    case kTaskStateResuming:
    case kTaskStateReloading:
    case kTaskStateRecovering:
    case kTaskStateFailed:
      return true;
    default:
      return false;
  }
}

bool IsFinal(TaskState state) {
  return state == kTaskStateStopped || state == kTaskStateFailed || state == kTaskStateCompleted;
}

// A time the report keeps as a packed local time (tool/system/local_time.h)
// in seconds since 1970 again; -1 when it holds none.
std::int64_t FromPackedLocalTime(std::int64_t packed) {
  // Zero, negative values and the report's own mark for a run not completed all count as no time.
  if (packed <= 0 || packed == Rpt::kNotCompleted) return kTimeNotSet;
  const auto p = static_cast<std::uint64_t>(packed);
  std::tm local{};
  // The year sits in the bits from 48 up, then one byte each for month, day, hour, minute and
  // second; the lowest byte is ignored. std::tm counts years from 1900 and months from 0, so 2024
  // becomes 124 and March, stored as 3, becomes 2.
  local.tm_year = static_cast<int>(p >> 48) - 1900;
  local.tm_mon = static_cast<int>((p >> 40) & 0xFF) - 1;
  local.tm_mday = static_cast<int>((p >> 32) & 0xFF);
  local.tm_hour = static_cast<int>((p >> 24) & 0xFF);
  local.tm_min = static_cast<int>((p >> 16) & 0xFF);
  local.tm_sec = static_cast<int>((p >> 8) & 0xFF);
  // A negative value lets mktime work out whether daylight saving time applied at that date.
  local.tm_isdst = -1;
  const std::time_t time = std::mktime(&local);
  return time == static_cast<std::time_t>(-1) ? kTimeNotSet : static_cast<std::int64_t>(time);
}

}  // namespace

std::int64_t SystemClockNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// For an instance with no history: the runtime info is built from the ids and states, with zero
// and two unset times. The other constructor takes runtime info that is already filled in.
TaskController::TaskController(TaskSyncPtr sync, TaskControllerObserver* observer,
                               std::shared_ptr<TaskControllerPersistentDataHolder> persistentData,
                               const TaskPersistentInfo& taskInfo, const platform::Uuid& runtimeTaskId, TaskState state,
                               TaskState previousState, Statistics::TaskStatisticsHolderPtr statistics,
                               TaskControllerServices services)
    : TaskController(
          std::move(sync), observer, std::move(persistentData), taskInfo,
          TaskRuntimeInfo(taskInfo.PersistentTaskId, runtimeTaskId, state, previousState, 0, kTimeNotSet, kTimeNotSet),
          std::move(statistics), std::move(services)) {}

// Leaves the instance without task and report; SetTask and AttachReport supply them. Until then
// StartTask throws and state changes skip the report.
TaskController::TaskController(TaskSyncPtr sync, TaskControllerObserver* observer,
                               std::shared_ptr<TaskControllerPersistentDataHolder> persistentData,
                               const TaskPersistentInfo& taskInfo, const TaskRuntimeInfo& runtimeInfo,
                               Statistics::TaskStatisticsHolderPtr statistics, TaskControllerServices services)
    : sync_(std::move(sync)),
      observer_(observer),
      persistentData_(std::move(persistentData)),
      taskInfo_(taskInfo),
      runtimeInfo_(runtimeInfo),
      statistics_(std::move(statistics)),
      services_(std::move(services)) {
  // Gives GetStateChange a valid time even before the first change.
  lastChange_.time = Now();
}

TaskController::~TaskController() {
  // The task may outlive its controller (a worker's event sink holds it):
  // it must not report to a controller that is gone.
  if (task_) task_->SetObserver(nullptr);
}

std::int64_t TaskController::Now() const { return services_.clock ? services_.clock() : SystemClockNow(); }

// ---- State changes ----------------------------------------------------------------

void TaskController::ChangeState(TaskState state, const std::wstring& user, std::int32_t reason) {
  // Callers hold the lock. The order matters: the new state is set first, then the statistics, the
  // stored record and the report follow, and the observer is told last, when the others already
  // carry the new state.
  const TaskState current = runtimeInfo_.CurrentState;
  lastChange_.time = Now();
  if (!IsCompletionPair(current, state)) lastChange_.stateChangeUser = user;
  if (TakesNewReason(state)) {
    lastChange_.stateChangeReason = reason;
  } else if (state == kTaskStateCompleted && taskInfo_.Type == Settings::task_type::kUpdateComponents) {
    // Completed takes no new reason in general, so without this branch a finished component update
    // would still show the reason it was started for.
    lastChange_.stateChangeReason = state_change_reason::kModuleUpdateCompleted;
  }
  // A state told again keeps the one it came from.
  if (state != current) runtimeInfo_.PreviousState = current;
  runtimeInfo_.CurrentState = state;

  // The last figures are fetched before the report and the observer hear of the final state. This
  // needs CurrentState to be set already, because the update checks it.
  if (IsFinal(state)) UpdateTaskStatisticsLocked();

  if (persistentData_) {
    // Nothing is stored before the start, so an instance that was only prepared leaves no record
    // through this method.
    if (state == kTaskStatePreparedToStart) {
    } else if (state == kTaskStateStarting) {
      // The task's info is written once, with Starting; the later states rewrite just the runtime
      // part of the record.
      persistentData_->SaveActiveTaskInfo(taskInfo_);
      persistentData_->SaveActiveTaskRuntimeInfo(runtimeInfo_, lastChange_.stateChangeUser,
                                                 lastChange_.stateChangeReason);
    } else if (IsFinal(state) || state == kTaskStateDisposed) {
      // The record exists for active runs only. An instance that is stopped and then disposed
      // comes through here twice.
      persistentData_->RemoveActiveTask();
    } else {
      persistentData_->SaveActiveTaskRuntimeInfo(runtimeInfo_, lastChange_.stateChangeUser,
                                                 lastChange_.stateChangeReason);
    }
  }

  // Disposal goes to the stored record alone: neither the report nor the observer is told.
  if (state == kTaskStateDisposed) return;

  if (report_) {
    try {
      report_->SetState(state);
    } catch (const std::exception& e) {
      NORVA_LOG(Log(), 200, "TaskController::OnTaskStateChanged",
                "failed to change task (rtid=" << IdText(runtimeInfo_.RuntimeTaskId) << ") state in report "
                                               << "because of error: " << ErrorText(e));
      // The run's last word did not reach its report: those who follow the
      // run learn it from the report's error, just before the final state.
      if (IsFinal(state)) OnTaskEvent(ReportFailureEvent(e));
    }
  }

  // Built after both states were updated, so it carries the new state and the one before it, with
  // the user and reason kept for this change.
  auto event = std::make_shared<Events::TaskStateEvent>(runtimeInfo_.RuntimeTaskId, taskInfo_.PersistentTaskId,
                                                        runtimeInfo_.CurrentState, runtimeInfo_.PreviousState,
                                                        lastChange_.stateChangeUser, lastChange_.stateChangeReason);
  StampTaskEvent(*event);
  if (observer_) observer_->OnTaskEvent(event);
}

// The task calls this when its state changes. It decides whose user and reason belong to the
// change: those of the pending command, or none when the change came from the task itself.
void TaskController::OnTaskStateChanged(TaskState state) {
  Lock lock(*sync_);
  if (state == runtimeInfo_.CurrentState) {
    // A worker of a task whose protection was interrupted ended: the task
    // recovers from a crash now, and says so (a recovery attempt is taken).
    if (state == kTaskStateRecovering && lastChange_.stateChangeReason == state_change_reason::kProtectionInterrupted &&
        task_ && !task_->InterruptedByItsInstances()) {
      // The state stays Recovering but the reason drops from kProtectionInterrupted to 0, so the
      // record, the report and the observer are told again. A further repeat finds reason 0 and
      // takes the other branch.
      ChangeState(state, std::wstring(), 0);
    } else {
      // A plain repeat refreshes the time and nothing else: no event, no write to the record.
      lastChange_.time = Now();
    }
    return;
  }
  if (state == kTaskStateRecovering && task_ && task_->InterruptedByItsInstances()) {
    // The check for a repeated Recovering above relies on this reason to tell an interruption from
    // a crash.
    ChangeState(state, std::wstring(), state_change_reason::kProtectionInterrupted);
  } else if (state == kTaskStateRecovering || state == kTaskStateFailed || state == kTaskStateCompleted) {
    // No command asked for these states, so the pending cause must not be blamed for them: a run
    // that fails after a user resumed it is recorded with an empty user and reason 0.
    ChangeState(state, std::wstring(), 0);
  } else {
    // The cause stays pending after use, because one command leads to several changes, such as
    // Stopping and then Stopped.
    ChangeState(state, pendingCause_.stateChangeUser, pendingCause_.stateChangeReason);
  }
}

Events::EventPtr TaskController::ReportFailureEvent(const std::exception& error) const {
  // A Quenta::Error goes into the event whole; from another exception only its text is kept, under
  // the report's subsystem and general failure code.
  if (const auto* known = dynamic_cast<const Quenta::Error*>(&error)) {
    return std::make_shared<Events::TaskInternalErrorEvent>(runtimeInfo_.RuntimeTaskId, *known);
  }
  return std::make_shared<Events::TaskInternalErrorEvent>(runtimeInfo_.RuntimeTaskId, Rpt::kReportErrorSubsystem,
                                                          static_cast<std::uint32_t>(Rpt::report_code::kFailed),
                                                          error.what(), std::string());
}

void TaskController::StampTaskEvent(Events::Event& event) const {
  // Events that are not task events pass through unstamped.
  if (auto* taskEvent = dynamic_cast<Events::TaskEvent*>(&event)) {
    taskEvent->taskType = taskInfo_.Type;
    taskEvent->taskName = taskInfo_.Name;
  }
}

void TaskController::OnTaskEvent(const Events::EventPtr& event) {
  if (!event) return;
  Lock lock(*sync_);
  // Stamped first, so that the repeat check, the report and the observer all see the event with
  // its task type and name. A repeat reaches neither the report nor the observer.
  StampTaskEvent(*event);
  // Sent again by a worker of a run taken over, and already reported.
  if (report_ && report_->IsRepeat(*event)) return;
  if (report_) report_->AddEvent(*event);
  if (observer_) observer_->OnTaskEvent(event);
}

// ---- Operations -----------------------------------------------------------------

void TaskController::StartTask(const TaskStateChangeCause& cause, const std::wstring& runAsUser,
                               const std::vector<std::uint8_t>& password) {
  // Throws InvalidOperationError when the instance is not prepared or has no task. A refused logon
  // or an error from the task's Start does not throw; it ends in kTaskStateFailed, so callers must
  // look at the state as well.
  Lock lock(*sync_);
  if (runtimeInfo_.CurrentState != kTaskStatePreparedToStart || !task_) throw InvalidOperationError(kSource, 156);

  // Set before the task runs, since the state changes it reports are attributed to this cause.
  pendingCause_ = cause;
  // Starting comes before the logon, so a refused logon is recorded as a step from Starting to
  // Failed and not from PreparedToStart.
  ChangeState(kTaskStateStarting, cause.stateChangeUser, cause.stateChangeReason);

  // Trouble with writing the start time or the user into the report is logged and does not hold up
  // the start.
  runtimeInfo_.StartTime = Now();
  if (report_) {
    try {
      report_->SetStartTime(runtimeInfo_.StartTime);
    } catch (const std::exception& e) {
      NORVA_LOG(Log(), 200, "TaskController::StartTask",
                "failed to update start time in the task report: " << ErrorText(e));
    }
  }
  auto writeRunAsUser = [this](const std::wstring& user) {
    if (!report_) return;
    try {
      report_->SetRunAsUser(user);
    } catch (const std::exception& e) {
      NORVA_LOG(Log(), 200, "TaskController::StartTask",
                "failed to update run-as-user in the task report: " << ErrorText(e));
    }
  };

  if (!runAsUser.empty()) {
    // Written before the logon, so the report names the requested user even when the logon fails.
    // After a successful one the name found for the token replaces it.
    writeRunAsUser(runAsUser);
    runAsAccount_ = runAsUser;
    defaultAccount_ = false;
    platform::security::Token token;
    bool loggedOn = false;
    try {
      loggedOn = CreateTaskRunAsToken(runAsUser, password, token);
    } catch (const std::exception& e) {
      NORVA_LOG(Log(), 200, "TaskController::StartTask", "failed to create runas token: " << ErrorText(e));
    }
    if (!loggedOn) {
      // The event goes out before the final state, so those who follow the run learn the cause
      // before its end.
      OnTaskEvent(std::make_shared<Events::TaskImpersonationErrorEvent>(runtimeInfo_.RuntimeTaskId, runAsUser));
      ChangeState(kTaskStateFailed, std::wstring(), state_change_reason::kRunAsLogonFailed);
      return;
    }
    // accounts is set at this point, because CreateTaskRunAsToken returns false without it. An
    // empty name leaves the account as the caller wrote it.
    const std::wstring name = services_.accounts->AccountName(token);
    if (!name.empty()) runAsAccount_ = name;
    // The task hands the identity to the worker processes it starts; the
    // service itself never takes it.
    task_->SetRunAsToken(std::move(token));
  } else {
    runAsAccount_ = services_.accounts ? services_.accounts->AccountName(nullptr) : std::wstring();
    // Tells that no user was asked for, even when the account's name could not be found and is
    // empty.
    defaultAccount_ = true;
  }
  writeRunAsUser(runAsAccount_);

  try {
    task_->Start();
  } catch (...) {
    const std::string text = CurrentErrorText();
    NORVA_LOG(Log(), 200, "TaskController::StartTask", "call to Task failed: " << text);
    std::shared_ptr<Events::TaskInternalErrorEvent> event;
    try {
      // Throws the exception being handled once more to sort it by type: a Quenta::Error keeps its
      // details, anything else is reported with its text and the code 0xFFFFFFFF.
      throw;
    } catch (const Quenta::Error& e) {
      event = std::make_shared<Events::TaskInternalErrorEvent>(runtimeInfo_.RuntimeTaskId, e);
    } catch (...) {
      event = std::make_shared<Events::TaskInternalErrorEvent>(runtimeInfo_.RuntimeTaskId, 0, 0xFFFFFFFFu, text,
                                                               std::string());
    }
    // The failure goes to the report only; the manager learns of it from
    // the state change.
    StampTaskEvent(*event);
    if (report_) report_->AddEvent(*event);
    ChangeState(kTaskStateFailed, std::wstring(), state_change_reason::kStartFailed);
  }
}

// Calls back with the outcome of the start. The task is copied under the lock and asked after it
// is released, so this method does not hold the lock around the callback. With no task, or a start
// that already failed, settled(false) is called at once on the caller's thread.
void TaskController::WhenStartSettled(std::function<void(bool)> settled) {
  TaskPtr task;
  {
    Lock lock(*sync_);
    if (runtimeInfo_.CurrentState != kTaskStateFailed) task = task_;
  }
  if (task) {
    task->WhenStartSettled(std::move(settled));
  } else {
    settled(false);
  }
}

bool TaskController::CreateTaskRunAsToken(const std::wstring& user, const std::vector<std::uint8_t>& password,
                                          platform::security::Token& token) {
  // The token is emptied first and again after a refused logon, so the caller's token is empty
  // whenever this returns false.
  token.reset();
  // An empty password is never tried: a password that could not be read or
  // decrypted must not turn into a logon without one.
  if (password.empty() || !services_.accounts) {
    NORVA_LOG(Log(), 500, "TaskController::CreateTaskRunAsToken", "unable to logon user: no password");
    return false;
  }
  platform::Status error = 0;
  if (!services_.accounts->Logon(user, password, token, error)) {
    NORVA_LOG(Log(), 500, "TaskController::CreateTaskRunAsToken",
              "unable to logon user: error=0x" << std::hex << static_cast<std::uint32_t>(error));
    token.reset();
    return false;
  }
  // A logon that reports success but yields no token counts as failed.
  return static_cast<bool>(token);
}

// Runs one command on the task with its cause in place. The cause is set before the call because
// the task may report a change while the call is still running, and it stays after success because
// completions can come later. When the call throws, the former cause returns, so a refused stop is
// not named as the reason for a later change.
template <class Call>
void TaskController::RunCommand(const char* name, const TaskStateChangeCause& cause, std::uint32_t refusedLine,
                                Call&& call) {
  TaskStateChangeCause previous = std::exchange(pendingCause_, cause);
  try {
    call();
  } catch (const Task::InvalidOperationError& e) {
    NORVA_LOG(Log(), 200, "TaskController::" << name, "invalid operation: " << e.GetFullDescription());
    pendingCause_ = std::move(previous);
    // The task's own refusal becomes the controller's error with the original attached; other
    // exceptions go on unchanged.
    throw InvalidOperationError(kSource, refusedLine, &e);
  } catch (const BasicError& e) {
    NORVA_LOG(Log(), 200, "TaskController::" << name, "failed: " << e.GetFullDescription());
    pendingCause_ = std::move(previous);
    throw;
  } catch (...) {
    NORVA_LOG(Log(), 200, "TaskController::" << name, "failed: " << CurrentErrorText());
    pendingCause_ = std::move(previous);
    throw;
  }
}

void TaskController::SuspendTask(const TaskStateChangeCause& cause) {
  Lock lock(*sync_);
  // The number tells who refused: 304 is the state check here, 319 the task itself through
  // RunCommand. Resume and stop have number pairs of their own.
  if (runtimeInfo_.CurrentState != kTaskStateRunning || !task_) throw InvalidOperationError(kSource, 304);
  RunCommand("SuspendTask", cause, 319, [this] { task_->Suspend(); });
}

void TaskController::ResumeTask(const TaskStateChangeCause& cause) {
  Lock lock(*sync_);
  if (runtimeInfo_.CurrentState != kTaskStateSuspended || !task_) throw InvalidOperationError(kSource, 337);
  RunCommand("ResumeTask", cause, 352, [this] { task_->Resume(); });
}

bool TaskController::ProtectionInterrupted() const {
  Lock lock(*sync_);
  // StopTask calls this with the lock already held.
  return runtimeInfo_.CurrentState == kTaskStateRecovering && task_ && task_->InterruptedByItsInstances();
}

void TaskController::StopTask(const TaskStateChangeCause& cause) {
  Lock lock(*sync_);
  const TaskState state = runtimeInfo_.CurrentState;
  // A task recovering from a worker's crash is not stopped; one whose
  // protection is interrupted (its workers run) is.
  const bool interrupted = ProtectionInterrupted();
  // So Recovering passes when the instances themselves interrupted the protection, and throws
  // after a worker's crash.
  if ((state != kTaskStateRunning && state != kTaskStateSuspended && !interrupted) || !task_) {
    throw InvalidOperationError(kSource, 371);
  }
  RunCommand("StopTask", cause, 386, [this] { task_->Stop(); });
}

// Disposes of the task in two steps. OnBeforeDispose runs without the lock, so other threads can
// still reach this controller during it, and the local pointer keeps the task alive meanwhile. The
// state is read only afterwards, since it may have changed by then.
void TaskController::Dispose() {
  TaskPtr task;
  {
    Lock lock(*sync_);
    task = task_;
  }
  if (!task) return;
  task->OnBeforeDispose();
  Lock lock(*sync_);
  if (!IsFinal(runtimeInfo_.CurrentState)) {
    NORVA_LOG(
        Log(), 200, "TaskController::Dispose",
        "incorrect task state, rtid=" << IdText(runtimeInfo_.RuntimeTaskId) << ", state=" << runtimeInfo_.CurrentState);
    return;
  }
  task_->Dispose();
}

TaskController::SettingsReset TaskController::ResetTaskSettings(const TaskStateChangeCause& cause,
                                                               const Settings::TaskSettingsHolderBase& settings) {
  Lock lock(*sync_);
  const TaskState state = runtimeInfo_.CurrentState;
  // Three outcomes: these states take the settings at once, the next group takes them later, and
  // the rest, such as Stopping and the final states, refuse them.
  const bool now = state == kTaskStatePreparedToStart || state == kTaskStateRunning || state == kTaskStateSuspended;
  const bool later = state == kTaskStateRecovering || state == kTaskStateStarting || state == kTaskStateResuming ||
                     state == kTaskStateSuspending || state == kTaskStateReloading;
  if ((!now && !later) || !task_) {
    NORVA_LOG(Log(), 200, "TaskController::ResetTaskSettings",
              "invalid task state, rtid=" << IdText(runtimeInfo_.RuntimeTaskId) << ", state=" << state);
    return SettingsReset::kRefused;
  }
  // The task gets the settings in the later case too, but is not told to reload; the caller has to
  // ask again on kLater.
  task_->SetSettings(settings);
  if (later) {
    // The report gets them with the reload.
    NORVA_LOG(Log(), 500, "TaskController::ResetTaskSettings",
              "task cannot reload settings in its state now, rtid=" << IdText(runtimeInfo_.RuntimeTaskId)
                                                                    << ", state=" << state);
    return SettingsReset::kLater;
  }
  // Before the start there is no run to reload, so handing over the settings is enough.
  if (state != kTaskStatePreparedToStart) {
    // Reloading takes its reason from this cause. Its user is not recorded, because Running to
    // Reloading counts as a completion pair.
    pendingCause_ = cause;
    task_->ReloadSettings();
  }
  ForceTaskSettingsUpdateInReportLocked();
  return SettingsReset::kApplied;
}

void TaskController::UpdateTaskStatistics() {
  Lock lock(*sync_);
  UpdateTaskStatisticsLocked();
}

// Expects the lock to be held. Asks the task for its figures and passes them to the report;
// failures are logged and not thrown, so a state change that calls this goes on.
void TaskController::UpdateTaskStatisticsLocked() {
  const std::wstring rtid = IdText(runtimeInfo_.RuntimeTaskId);
  NORVA_LOG(Log(), 500, "TaskController::UpdateTaskStatistics", "begin, rtid=" << rtid);
  const TaskState state = runtimeInfo_.CurrentState;
  // Final states are let through on purpose: ChangeState calls this just after setting one, to
  // catch the run's last figures.
  if (state == kTaskStatePreparedToStart || state == kTaskStateStarting || state == kTaskStateDisposed) {
    NORVA_LOG(Log(), 200, "TaskController::UpdateTaskStatistics",
              "incorrect task state, rtid=" << rtid << ", state=" << state);
    return;
  }
  if (!task_ || !statistics_) {
    NORVA_LOG(Log(), 200, "TaskController::UpdateTaskStatistics", "no statistics, rtid=" << rtid);
    return;
  }
  try {
    // A task that could not ask its workers leaves these as they are (it
    // logs why): the last figures stand rather than none.
    std::uint8_t percent = runtimeInfo_.CompletePercent;
    std::int64_t finish = runtimeInfo_.EstimatedFinishTime;
    task_->QueryStatistics(percent, finish, *statistics_);
    // A run's progress never falls back: an instance started again after
    // its worker died (or resumed) counts its figures up again from its
    // restore context, and says less meanwhile.
    runtimeInfo_.CompletePercent = std::max(runtimeInfo_.CompletePercent, percent);
    // The estimate may move either way, unlike the percentage: with 60 stored, an answer of 20
    // leaves 60 and an answer of 75 raises it.
    runtimeInfo_.EstimatedFinishTime = finish;
    if (report_) {
      // The figures reach the report as a serialized tree, not as the statistics object itself.
      auto container = Quenta::Serialization::StlDTree::CreateContainer();
      statistics_->Serialize(*container);
      report_->UpdateStatistics(*container);
    }
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "TaskController::UpdateTaskStatistics",
              "failed to query Task, rtid=" << rtid << ", error=" << ErrorText(e));
  }
  NORVA_LOG(Log(), 500, "TaskController::UpdateTaskStatistics", "end, rtid=" << rtid);
}

void TaskController::SaveTaskRestoreContext(const std::vector<std::uint8_t>& context) {
  Lock lock(*sync_);
  const std::wstring rtid = IdText(runtimeInfo_.RuntimeTaskId);
  NORVA_LOG(Log(), 500, "TaskController::SaveTaskRestoreContext", "begin, rtid=" << rtid);
  const TaskState state = runtimeInfo_.CurrentState;
  if ((state != kTaskStateRunning && state != kTaskStateSuspended) || !task_) {
    NORVA_LOG(Log(), 200, "TaskController::SaveTaskRestoreContext",
              "incorrect task state, rtid=" << rtid << ", state=" << state);
    return;
  }
  // An empty context stores nothing, so the restore point saved before it stays in force.
  if (!context.empty()) {
    // The rows reported before the point go to the report's file first: a
    // service killed with the worker then loses at most the rows of the
    // objects the point names.
    if (report_) report_->FlushEvents(true);
    try {
      // A BasicError here does not stop the storing below: the record can still get the context
      // when the task did not take it.
      task_->SetRestoreContext(context);
    } catch (const BasicError& e) {
      NORVA_LOG(Log(), 200, "TaskController::SaveTaskRestoreContext",
                "failed to query Task, rtid=" << rtid << ", error=" << e.GetFullDescription());
    }
    // In the instance's stored record too: the service that starts after a
    // kill hands it to the instance it binds again.
    if (persistentData_ && !persistentData_->SaveRestoreContext(context)) {
      NORVA_LOG(Log(), 200, "TaskController::SaveTaskRestoreContext", "failed to store the context, rtid=" << rtid);
    }
  }
  NORVA_LOG(Log(), 500, "TaskController::SaveTaskRestoreContext", "end, rtid=" << rtid);
}

void TaskController::ForceTaskSettingsUpdateInReport() {
  Lock lock(*sync_);
  ForceTaskSettingsUpdateInReportLocked();
}

void TaskController::ForceTaskSettingsUpdateInReportLocked() {
  if (!report_ || !task_) return;
  try {
    // Without settings for the report, what it already holds is left as it is.
    if (auto settings = task_->GetSettingsForReport()) report_->WriteTaskSettings(*settings);
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "TaskController::ForceTaskSettingsUpdateInReport",
              "failed write task settings to the report, rtid=" << IdText(runtimeInfo_.RuntimeTaskId)
                                                                << ", error: " << ErrorText(e));
  }
}

// ---- Set-up ---------------------------------------------------------------------------

void TaskController::SetTask(TaskPtr task) {
  Lock lock(*sync_);
  // A replaced task must stop reporting to this controller. Setting the same task again skips this
  // and only renews the observer.
  if (task_ && task_ != task) task_->SetObserver(nullptr);
  task_ = std::move(task);
  if (task_) task_->SetObserver(this);
  // The account belongs to a start, so a new task begins without one until StartTask fills it in.
  runAsAccount_.clear();
  defaultAccount_ = true;
}

void TaskController::AttachReport(Rpt::TaskReportControllerPtr report) {
  Lock lock(*sync_);
  AttachReportLocked(std::move(report));
}

void TaskController::AttachReportLocked(Rpt::TaskReportControllerPtr report) {
  report_ = std::move(report);
  // A null report detaches the old one; later changes then go to the record and the observer only.
  if (!report_) return;
  Rpt::TaskRecord record;
  record.ptid = IdText(taskInfo_.PersistentTaskId);
  record.rtid = IdText(runtimeInfo_.RuntimeTaskId);
  record.name = taskInfo_.Name;
  record.state = runtimeInfo_.CurrentState;
  record.type = taskInfo_.Type;
  record.category = taskInfo_.Category;
  try {
    // A failed bind is logged and the report stays attached, so later events are still sent to it.
    report_->Bind(record);
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "TaskController::AttachReport",
              "failed to write the task into its report, rtid=" << record.rtid << ", error: " << ErrorText(e));
  }
}

// Moves a run to another report. The old controller is held until its user and times are copied;
// settings and statistics are not copied but written anew from the task.
void TaskController::SwitchReport(Rpt::TaskReportControllerPtr report) {
  Lock lock(*sync_);
  Rpt::TaskReportControllerPtr old = report_;
  if (old) old->SetCompletePercent(1);
  // Attached before the copying, because the steps below write into report_.
  AttachReportLocked(std::move(report));
  if (old && report_) {
    // Each step is guarded on its own, so a user that cannot be copied does not cost the new
    // report its start time.
    auto copy = [this](const char* what, auto&& step) {
      try {
        step();
      } catch (const std::exception& e) {
        NORVA_LOG(Log(), 200, "TaskController::SwitchReport",
                  "failed to copy the " << what << " into the new report, rtid=" << IdText(runtimeInfo_.RuntimeTaskId)
                                        << ", error: " << ErrorText(e));
      }
    };
    copy("run-as user", [&] { report_->SetRunAsUser(old->GetRunAsUser()); });
    copy("start time", [&] {
      // The old report gives back a packed local time while SetStartTime takes seconds since 1970,
      // so the value must be converted. A time that was not set is left out.
      const std::int64_t time = FromPackedLocalTime(old->GetStartTime());
      if (time != kTimeNotSet) report_->SetStartTime(time);
    });
    copy("completion time", [&] {
      const std::int64_t time = FromPackedLocalTime(old->GetCompletionTime());
      if (time != kTimeNotSet) report_->SetCompletionTime(time);
    });
  }
  ForceTaskSettingsUpdateInReportLocked();
  UpdateTaskStatisticsLocked();
}

void TaskController::UpdateTaskInfo(const TaskPersistentInfo& info) {
  Lock lock(*sync_);
  taskInfo_ = info;
  if (persistentData_) persistentData_->SaveActiveTaskInfo(taskInfo_);
}

void TaskController::ApplyReportingSettings(const Settings::ReportingSettings& settings) {
  Lock lock(*sync_);
  const TaskState state = runtimeInfo_.CurrentState;
  // The range test rests on the numeric order of TaskState: reordering the enum would change which
  // states take new reporting settings.
  if (state < kTaskStatePreparedToStart || state > kTaskStateRecovering || !report_) return;
  report_->ApplyReportingSettings(settings);
}

// ---- Reads ------------------------------------------------------------------------------

std::wstring TaskController::GetRunAsAccount() const {
  Lock lock(*sync_);
  return runAsAccount_;
}

bool TaskController::IsDefaultAccount() const {
  Lock lock(*sync_);
  return defaultAccount_;
}

TaskPersistentInfo TaskController::GetTaskInfo() const {
  Lock lock(*sync_);
  return taskInfo_;
}

platform::Uuid TaskController::GetPersistentTaskId() const {
  Lock lock(*sync_);
  return taskInfo_.PersistentTaskId;
}

TaskType TaskController::GetType() const {
  Lock lock(*sync_);
  return taskInfo_.Type;
}

platform::Uuid TaskController::GetRuntimeTaskId() const {
  Lock lock(*sync_);
  return runtimeInfo_.RuntimeTaskId;
}

TaskState TaskController::GetCurrentState() const {
  Lock lock(*sync_);
  return runtimeInfo_.CurrentState;
}

TaskRuntimeInfo TaskController::GetRuntimeInfo() const {
  Lock lock(*sync_);
  return runtimeInfo_;
}

// Both copies are taken under one lock, so they belong together; two separate reads could straddle
// a change.
std::pair<TaskPersistentInfo, TaskRuntimeInfo> TaskController::GetTaskInfoAndRuntimeInfo() const {
  Lock lock(*sync_);
  return {taskInfo_, runtimeInfo_};
}

std::pair<TaskState, TaskStateChange> TaskController::GetStateChange() const {
  Lock lock(*sync_);
  return {runtimeInfo_.CurrentState, lastChange_};
}

Rpt::TaskReportControllerPtr TaskController::GetReport() const {
  Lock lock(*sync_);
  // The caller shares this object with the controller, and SwitchReport may replace it here at any
  // moment afterwards.
  return report_;
}

Statistics::TaskStatisticsHolderPtr TaskController::GetStatistics() const {
  Lock lock(*sync_);
  // A clone, so the caller can read it without the lock while the next update rewrites the
  // original.
  return statistics_ ? statistics_->Clone() : nullptr;
}

// ---- Passed to the task ----------------------------------------------------------------------

void TaskController::Accept(TaskVisitorBase& visitor) {
  // The visitor runs under the lock. Without a task it is not called, so whoever reads a result
  // from it must give that result a sensible starting value.
  Lock lock(*sync_);
  if (task_) task_->Accept(visitor);
}

void TaskController::GetTaskSettingsData(std::vector<std::uint8_t>& data) {
  Lock lock(*sync_);
  // Throws where the other calls passed to the task do nothing, so the caller can tell a missing
  // task from empty data.
  if (!task_) throw InvalidOperationError(kSource, 0);
  task_->GetSettingsData(data);
}

void TaskController::OnWPCrashed(std::int32_t pid, bool recoveryAllowed) {
  Lock lock(*sync_);
  if (task_) task_->OnWPCrashed(pid, recoveryAllowed);
}

void TaskController::OnFilterStandInEnded() {
  Lock lock(*sync_);
  if (task_) task_->OnFilterStandInEnded();
}

void TaskController::EnumerateInstances(WPTaskInstanceVisitor& visitor) {
  Lock lock(*sync_);
  // The visitor works with the lock held, so it must not wait for another thread that needs this
  // controller.
  if (task_) task_->EnumerateInstances(visitor);
}

}  // namespace Tarsk::BL
