// The task manager's action processor: the actions queue, and the handler
// of each task action (the preparation of instances and the actions on live
// instances), one action at a time on the queue's drain.
#include <optional>
#include <utility>

#include "account_names.h"
#include "log_text.h"
#include "platform/crypto.h"
#include "platform/fenn.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/autoconfigurator.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/task_settings.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "task_action_processor.h"

namespace Tarsk::BL {

namespace {

// Real-time file protection with no area to protect cannot start: its
// component refuses settings without one.
bool LacksScanArea(const Settings::TaskSettingsHolderBase& settings) {
  // The pointer form of dynamic_cast gives null for settings of another task type, so every task
  // that is not of this kind answers false and passes the check.
  const auto* oas = dynamic_cast<const Settings::TaskSettingsHolder<Settings::OasSettings>*>(&settings);
  return oas && oas->GetSettings().ScanScope.Effective().empty();
}

using detail::CurrentErrorText;
using detail::IdText;
using detail::Log;

// Goes into the ProductError of each internal error event posted here, next to a number that
// differs per failure (101, 115, 133), so an event leads back to the branch that raised it.
constexpr char kSource[] = "bl/taskmanager";

using namespace Settings::task_type;

// The run-as password for one start: cleared before it is released.
class PasswordBuffer {
 public:
  PasswordBuffer() = default;
  ~PasswordBuffer() { Clear(); }
  // Copying is deleted so that this type never makes a second copy of the password that its
  // destructor would not reach.
  PasswordBuffer(const PasswordBuffer&) = delete;
  PasswordBuffer& operator=(const PasswordBuffer&) = delete;
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  // The order matters: clear() drops the size to 0 but keeps the allocation, so cleansing
  // afterwards would find no bytes to overwrite while the old ones stayed in memory.
  void Clear() {
    platform::crypto::Cleanse(bytes_);
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The deferred actions' timer: due time and period in milliseconds.
constexpr std::uint32_t kDeferredActionsTimerDue = 5000, kDeferredActionsTimerPeriod = 1500;

}  // namespace

// ---- The actions queue ------------------------------------------------------------------------

TaskActionProcessor::~TaskActionProcessor() {
  // The timer is cancelled before the queue stops, so that a tick which queues deferred actions
  // does not find a queue already stopped. Its callback also uses this object, which is about to
  // go.
  deferredActionsTimer_.Cancel();
  queue_.Stop();
}

// Only parks the action: nothing runs or answers it until QueueDeferred hands it to the queue. The
// list has its own lock, separate from the table's.
void TaskActionProcessor::Defer(TaskActionPtr action) {
  std::lock_guard lock(deferredActionsLock_);
  deferredActions_.push_back(std::move(action));
}

void TaskActionProcessor::QueueDeferred() {
  // The list is swapped out under the lock and queued after it is released, so Queue never runs
  // with the lock held. Order is kept: with A and B parked, A is queued before B, and a C deferred
  // during the loop lands in the emptied list and waits for the next call.
  std::vector<TaskActionPtr> actions;
  {
    std::lock_guard lock(deferredActionsLock_);
    actions.swap(deferredActions_);
  }
  for (auto& action : actions) Queue(std::move(action));
}

void TaskActionProcessor::StartTimer(Quenta::threading::timer_queue& queue,
                                     std::function<void(Quenta::threading::periodic_timer&)> run) {
  // With a due time of 5000 and a period of 1500, ticks come at about 5000, 6500 and 8000 ms after
  // the start. The callback hands run the timer itself, so run can act on it. It captures this, so
  // the processor must outlive the timer.
  deferredActionsTimer_.Start(
      queue, [this, run = std::move(run)] { run(deferredActionsTimer_); }, kDeferredActionsTimerDue,
      kDeferredActionsTimerPeriod);
}

// Every queued action reaches its handler through Execute, which also sees to its answer. The
// result is the queue's own word on whether it started.
bool TaskActionProcessor::Start() {
  return queue_.Start([this](TaskAction& action) { Execute(action); });
}

TaskTable::Entries TaskActionProcessor::TakeAllOut(const std::function<void(TaskTableEntry&)>& each) {
  // Declared ahead of the lock so that the entries outlive it: controllers are not destroyed while
  // the table is locked.
  TaskTable::Entries removed;
  TableLock table(table_);
  table.lock();
  // All entries are visited before any is moved. If the callback throws, the table still holds
  // every entry, and the exception goes to the caller.
  for (auto& entry : table_) each(entry);
  table_.MoveAllOut(removed);
  return removed;
}

// ---- Changes made at once -----------------------------------------------------------------

void TaskActionProcessor::WorkerCrashed(std::int32_t pid) {
  constexpr char kWhere[] = "TaskManager::HandleSignal(WPCrashed)";
  NORVA_LOG(Log(), 500, kWhere, "started");
  NORVA_LOG(Log(), 400, kWhere, "crashed process pid is " << pid);
  NORVA_LOG(Log(), 500, kWhere, "tasks update started");
  // Read once before the loop, so every task is judged by the same answer even if the service
  // state changes meanwhile.
  const bool running = services_.running();
  {
    TableLock table(table_);
    // A shared lock is enough here, as no entry is added or removed and the attempt counters are
    // atomic.
    table.lock_shared();
    for (auto& entry : table_) {
      const std::int32_t attempts = entry.recoveryAttempts.load();
      // Recovery needs a running service and at least one attempt left: 1 attempt while running
      // gives true, 0 attempts or a service not running gives false. The count is only read here;
      // UseRecoveryAttempt is what lowers it.
      const bool enabled = running && attempts >= 1;
      NORVA_LOG(Log(), 400, kWhere,
                "task recovering " << (enabled ? "enabled" : "disabled") << ", remaining attempts " << attempts
                                   << ", rtid=" << IdText(entry.controller->GetRuntimeTaskId()));
      try {
        entry.controller->OnWPCrashed(pid, enabled);
      } catch (...) {
        // One task's failure leaves the others to handle the crash.
        NORVA_LOG(Log(), 200, kWhere, "crash handling of the task failed: " << CurrentErrorText());
      }
    }
  }
  NORVA_LOG(Log(), 500, kWhere, "tasks update finished");
  NORVA_LOG(Log(), 500, kWhere, "finished");
}

void TaskActionProcessor::FilterStandInEnded() {
  TableLock table(table_);
  table.lock_shared();
  for (auto& entry : table_) {
    // The try stands inside the loop so that one controller's exception is logged and the
    // remaining tasks are still told.
    try {
      entry.controller->OnFilterStandInEnded();
    } catch (...) {
      NORVA_LOG(Log(), 200, "TaskManager::HandleSignal(FilterStandInEnded)",
                "the task failed to report the interruption: " << CurrentErrorText());
    }
  }
}

void TaskActionProcessor::UpdateTaskInfo(const platform::Uuid& persistentTaskId, const TaskPersistentInfo& info) {
  TableLock table(table_);
  table.lock_shared();
  auto it = table_.FindByPersistentId(persistentTaskId);
  // A task without a live instance is no error: there is nothing to update and the call ends
  // silently. One look-up is enough for stored tasks, since PrepareStartPersistent refuses a task
  // that is already in the table.
  if (it != table_.end()) it->controller->UpdateTaskInfo(info);
}

void TaskActionProcessor::SetRecoveryAttempts(std::optional<std::int32_t> protection,
                                              std::optional<std::int32_t> scan) {
  // An empty optional means "leave as is". With protection = 3 and scan empty, protection tasks
  // get 3 and scan tasks keep their count. Tasks of neither class are not touched.
  TableLock table(table_);
  table.lock_shared();
  for (auto& entry : table_) {
    const TaskType type = entry.controller->GetType();
    if ((type & kProtectionTaskClass) && protection) {
      // Written under a shared lock, which works because the counter is atomic. The new value
      // replaces what was left, so attempts already used are forgotten.
      entry.recoveryAttempts.store(*protection);
    } else if ((type & kScanTaskClass) && scan) {
      entry.recoveryAttempts.store(*scan);
    }
  }
}

void TaskActionProcessor::UseRecoveryAttempt(const platform::Uuid& runtimeTaskId) {
  TableLock table(table_);
  table.lock_shared();
  auto it = table_.FindByRuntimeId(runtimeTaskId);
  // There is no floor at 0, so the count can become negative. WorkerCrashed tests for at least 1,
  // so -1 disables recovery just as 0 does. An instance that has already left the table is
  // ignored.
  if (it != table_.end()) it->recoveryAttempts.fetch_sub(1);
}

// Joins who asked with why, the reason being derived from the action's initiator and cause.
// Callers resolve the requester's name beforehand, outside the table lock.
TaskStateChangeCause TaskActionProcessor::CauseOf(const TaskAction& action, const std::wstring& requester) {
  return TaskStateChangeCause{requester, ToStateChangeReason(action.GetInitiator(), action.GetCause())};
}

void TaskActionProcessor::Execute(TaskAction& action) {
  platform::fenn::CheckScope fenn;
  try {
    // Accept picks the handler by the action's own type. The visitor passes it to the manager's
    // ProcessTaskAction, which a subclass may replace, and from there it comes back to the
    // matching Process overload here.
    action.Accept(visitor_);
  } catch (...) {
    // Whatever a handler raised, its requester gets an answer.
    NORVA_LOG(Log(), 200, "TaskManager::ExecuteTaskAction", "task action failed: " << CurrentErrorText());
    // The return after this keeps the action from being completed a second time below. Handlers
    // may therefore let an unexpected exception escape: it becomes an internal error for the
    // requester and the queue goes on.
    action.Complete(kTaskActionInternalError);
    return;
  }
  // A deferred action is completed by the work its handler set going.
  if (!action.IsCompletionDeferred()) action.Complete(action.GetResult());
}

// ---- Preparation ---------------------------------------------------------------------

platform::Uuid TaskActionProcessor::AddPreparedInstance(std::int32_t initiator, TaskControllerPtr controller) {
  // The id and the type are read before the controller is moved into the table, as the pointer
  // must not be used after the move. The caller gets the id back for the same reason.
  const platform::Uuid runtimeTaskId = controller->GetRuntimeTaskId();
  const std::int32_t attempts = services_.recoveryAttempts(controller->GetType());
  Add(initiator, std::move(controller), attempts);
  return runtimeTaskId;
}

// Runs its checks from cheap to costly and adds to the table only as the last step, so a refusal
// leaves no trace there. Each refusal sets its own result. Only Quenta::Error is caught here;
// other exceptions travel up to Execute.
void TaskActionProcessor::Process(TaskActionPrepareStartPersistent& action) {
  const platform::Uuid& ptid = action.GetPersistentTaskId();
  NORVA_TM_LOG(500, "PrepareStartPersistent", "begin, ptid=" << IdText(ptid));
  // Checked first, so that no new instance is made once shutdown has begun.
  if (ShuttingDown()) {
    NORVA_TM_LOG(500, "PrepareStartPersistent", "failed because of application shutdown, ptid=" << IdText(ptid));
    action.SetResult(kTaskActionApplicationShutdown);
    return;
  }
  try {
    TaskPersistentInfo info;
    if (!director_.GetTaskInfo(ptid, info)) {
      NORVA_TM_LOG(200, "PrepareStartPersistent", "can't load task info, ptid=" << IdText(ptid));
      director_.PostEvent(std::make_shared<Events::InternalErrorEvent>(ProductError(102, kSource, 101)));
      action.SetResult(kTaskActionTaskNotFound);
      return;
    }
    // The policy binds users only. The same task started by another initiator, such as the system,
    // is not held back here.
    if (action.GetInitiator() == kInitiatorUser && services_.isForbiddenByPolicy(info)) {
      NORVA_TM_LOG(400, "PrepareStartPersistent", "action forbidden by policy, ptid=" << IdText(ptid));
      action.SetResult(kTaskActionForbiddenByPolicy);
      return;
    }
    // Null settings are answered like an unknown task, but the posted event carries 115 instead of
    // 101, which tells the two cases apart.
    Settings::TaskSettingsHolderPtr settings = services_.persistentTaskSettings(ptid);
    if (!settings) {
      NORVA_TM_LOG(200, "PrepareStartPersistent", "can't load task settings, ptid=" << IdText(ptid));
      director_.PostEvent(std::make_shared<Events::InternalErrorEvent>(ProductError(102, kSource, 115)));
      action.SetResult(kTaskActionTaskNotFound);
      return;
    }
    // Tested before an instance is made, so the requester learns the precise reason instead of the
    // general internal error that a failed start would give.
    if (LacksScanArea(*settings)) {
      NORVA_TM_LOG(200, "PrepareStartPersistent", "the task has no scan area, ptid=" << IdText(ptid));
      action.SetResult(kTaskActionNoScanArea);
      return;
    }
    // The shared lock lives only as long as the lambda's call. It must be released by the time
    // AddPreparedInstance runs, which changes the table.
    auto active = [&] {
      TableLock table(table_);
      table.lock_shared();
      return table_.FindByPersistentId(ptid) != table_.end();
    };
    if (active()) {
      NORVA_TM_LOG(400, "PrepareStartPersistent", "task is already active, ptid=" << IdText(ptid));
      action.SetResult(kTaskActionTaskAlreadyActive);
      return;
    }
    // Made outside the table lock (it reads settings and opens a report);
    // only this queue's handlers add instances, one at a time.
    TaskControllerPtr controller = services_.createInstance(info, *settings);
    if (!controller) {
      NORVA_TM_LOG(200, "PrepareStartPersistent", "failed to initialize task, ptid=" << IdText(ptid));
      director_.PostEvent(std::make_shared<Events::InternalErrorEvent>(ProductError(-1, kSource, 133)));
      action.SetResult(kTaskActionInternalError);
      return;
    }
    // The controller pointer is empty from here on, so the log line and the action below use the
    // returned id.
    const platform::Uuid rtid = AddPreparedInstance(action.GetInitiator(), std::move(controller));
    NORVA_TM_LOG(500, "PrepareStartPersistent",
                 "task was prepared successfully, ptid=" << IdText(ptid) << ", rtid=" << IdText(rtid));
    // The runtime id is set only on success. ImmediateStartPersistent relies on this and reads it
    // only after checking for kTaskActionOk.
    action.SetRuntimeTaskId(rtid);
    action.SetResult(kTaskActionOk);
    NORVA_TM_LOG(500, "PrepareStartPersistent", "finished successfully, ptid=" << IdText(ptid));
  } catch (const Quenta::Error& e) {
    NORVA_TM_LOG(200, "PrepareStartPersistent", "failed due following error:\n" << e.GetFullDescription());
    director_.PostEvent(std::make_shared<Events::InternalErrorEvent>(e));
    action.SetResult(kTaskActionInternalError);
  }
}

// Unlike the persistent variant, the settings come with the action, and there is no policy check
// and no check for an instance already active.
void TaskActionProcessor::Process(TaskActionPrepareStartTemporary& action) {
  NORVA_TM_LOG(500, "PrepareStartTemporary", "begin, taskType=" << action.GetTaskInfo().Type);
  if (ShuttingDown()) {
    NORVA_TM_LOG(500, "PrepareStartTemporary", "failed because of application shutdown");
    action.SetResult(kTaskActionApplicationShutdown);
    return;
  }
  try {
    TaskControllerPtr controller;
    // Missing settings leave the controller null, so they end in the same internal error as an
    // instance that could not be created.
    if (action.GetSettings()) {
      controller = services_.createInstance(action.GetTaskInfo(), *action.GetSettings());
    }
    if (!controller) {
      NORVA_TM_LOG(200, "PrepareStartTemporary", "failed to initialize task");
      action.SetResult(kTaskActionInternalError);
      return;
    }
    // The entry is recorded under the system as initiator, whatever initiator the action itself
    // names.
    const platform::Uuid rtid = AddPreparedInstance(kInitiatorSystem, std::move(controller));
    NORVA_TM_LOG(500, "PrepareStartTemporary", "task initialized, rtid=" << IdText(rtid));
    action.SetRuntimeTaskId(rtid);
    action.SetResult(kTaskActionOk);
  } catch (...) {
    NORVA_TM_LOG(200, "PrepareStartTemporary", "failed due following error:\n" << CurrentErrorText());
    action.SetResult(kTaskActionInternalError);
  }
}

void TaskActionProcessor::Process(TaskActionResetReportingSettings& action) {
  NORVA_TM_LOG(500, "ResetReportingSettings", "begin");
  if (ShuttingDown()) {
    NORVA_TM_LOG(500, "ResetReportingSettings", "failed because of application shutdown");
    action.SetResult(kTaskActionApplicationShutdown);
    return;
  }
  Settings::ReportingSettings settings;
  // Loaded once and before the table is locked, so the lock is not held during the read and every
  // instance gets the same settings.
  if (!director_.GetAppSettings(settings)) {
    NORVA_TM_LOG(200, "ResetReportingSettings", " failed to get reporting settings");
    action.SetResult(kTaskActionInternalError);
    return;
  }
  TableLock table(table_);
  table.lock_shared();
  for (auto& entry : table_) {
    try {
      entry.controller->ApplyReportingSettings(settings);
    } catch (...) {
      NORVA_TM_LOG(200, "ResetReportingSettings",
                   "reset report settings failed, rtid=" << IdText(entry.controller->GetRuntimeTaskId())
                                                         << ", failed due error:\n"
                                                         << CurrentErrorText());
    }
  }
  // Ok means that the settings were loaded and offered to every instance. An instance that failed
  // to apply them shows up only in the log.
  action.SetResult(kTaskActionOk);
}

// ---- Handlers on one instance ---------------------------------------------------------------------

TaskTable::iterator TaskActionProcessor::BeginInstanceAction(TaskActionForRunningTasks& action,
                                                             const std::string& where, int shutdownLogLevel,
                                                             TableLock& table, bool exclusive) {
  // Common opening of the handlers that act on one instance. When it returns end(), the action's
  // result is already set and the caller has only to leave. Otherwise the lock is held through the
  // caller's own table object, which keeps the iterator valid after the return.
  const std::wstring rtid = IdText(action.GetRuntimeTaskId());
  NORVA_LOG(Log(), 500, where, "begin, rtid=" << rtid);
  // A level of 0 switches the shutdown check off altogether. Stop, Suspend, CancelPrepare, Dispose
  // and Finalize pass 0 and so still work during shutdown; Start and Resume pass 500 and are
  // refused.
  if (shutdownLogLevel != 0 && ShuttingDown()) {
    NORVA_LOG(Log(), shutdownLogLevel, where, "failed because of application shutdown, rtid=" << rtid);
    action.SetResult(kTaskActionApplicationShutdown);
    return table_.end();
  }
  // Exclusive mode is for the handlers that take the entry out of the table. Those that only call
  // the controller share the lock with other readers.
  if (exclusive) {
    table.lock();
  } else {
    table.lock_shared();
  }
  auto it = table_.FindByRuntimeId(action.GetRuntimeTaskId());
  if (it == table_.end()) {
    NORVA_LOG(Log(), 200, where, "task not found, rtid=" << rtid);
    action.SetResult(kTaskActionTaskNotFound);
  }
  return it;
}

void TaskActionProcessor::Process(TaskActionStart& action) {
  const std::wstring rtid = IdText(action.GetRuntimeTaskId());
  // Account names may take a look-up in a directory: never under the lock.
  const std::wstring requester = services_.requesterName(action.GetCallerToken());
  TableLock table(table_);
  auto it = BeginInstanceAction(action, "TaskManager::ProcessTaskAction(Start)", 500, table);
  if (it == table_.end()) return;
  // The reference stays good because the shared lock is held to the end of the handler, so the
  // entry cannot be moved out meanwhile.
  TaskController& controller = *it->controller;
  // Held across the state check and StartTask, so the state found below cannot be changed in
  // between by code that takes the same lock. It is released before the table lock, being declared
  // later.
  std::lock_guard<TaskSyncObject> taskLock(*controller.GetSyncObject());
  const TaskState state = controller.GetCurrentState();
  // Only an instance fresh from preparation may start. A second Start for the same runtime id
  // therefore ends here with an invalid state instead of starting the task twice.
  if (state != kTaskStatePreparedToStart) {
    NORVA_TM_LOG(200, "Start", "invalid task state, rtid=" << rtid << ", state=" << state);
    action.SetResult(kTaskActionInvalidTaskState);
    return;
  }
  const TaskPersistentInfo info = controller.GetTaskInfo();
  // Asked again although preparation asked already: the two are separate actions, and the policy
  // may have changed between them.
  if (action.GetInitiator() == kInitiatorUser && services_.isForbiddenByPolicy(info)) {
    NORVA_TM_LOG(200, "Start", "action forbidden by policy, rtid=" << rtid);
    action.SetResult(kTaskActionForbiddenByPolicy);
    return;
  }

  std::wstring account;
  // Lives to the end of the handler, so its destructor cleanses the password on every way out,
  // early returns and exceptions included.
  PasswordBuffer password;
  // A nil persistent id marks a task with no stored record, hence no run-as data to load. Such a
  // task, like one with run-as turned off, starts with an empty account and password.
  if (!info.PersistentTaskId.IsNil()) {
    TaskRunAsInfo runAs;
    if (!director_.GetTaskRunAsInfo(info.PersistentTaskId, runAs)) {
      NORVA_TM_LOG(200, "Start", "failed to load task runas info, ptid=" << IdText(info.PersistentTaskId));
    } else if (runAs.Enable) {
      // Set before the decryption, so that a failed decryption leaves the account name with an
      // empty password. The start does not silently fall back to running without the requested
      // account.
      account = runAs.ImpersonationLogin;
      if (!director_.DecryptPassword(runAs.ImpersonationPassword, password.bytes())) {
        // Never go on with what the buffer may hold: the start fails as a
        // logon that failed.
        NORVA_TM_LOG(200, "Start", "failed to decrypt password, ptid=" << IdText(info.PersistentTaskId));
        password.Clear();
      }
    }
  }

  NORVA_TM_LOG(500, "Start", "perform task start, rtid=" << rtid);
  try {
    // A refused operation is reported as an invalid state, any other BasicError as an internal
    // error. InvalidOperationError is caught first to keep the two apart.
    controller.StartTask(CauseOf(action, requester), account, password.bytes());
    action.SetResult(kTaskActionOk);
  } catch (const TaskController::InvalidOperationError& e) {
    NORVA_TM_LOG(200, "Start", "invalid operation called for task instance:\n" << e.GetFullDescription());
    action.SetResult(kTaskActionInvalidTaskState);
  } catch (const BasicError& e) {
    NORVA_TM_LOG(200, "Start", "starting task instance failed due error:\n" << e.GetFullDescription());
    action.SetResult(kTaskActionInternalError);
  }
  // A start that failed at once is answered by Execute with the result set above. Completion must
  // not be deferred in that case, as no later outcome would be awaited.
  if (action.GetResult() != kTaskActionOk) {
    NORVA_TM_LOG(500, "Start", "failed, rtid=" << rtid);
    return;
  }
  // The answer is the start's outcome. A worker task knows it only once its
  // thread handed the instances to workers: the action completes then, and
  // the queue goes on meanwhile. A start that failed is never answered as a
  // success.
  auto complete = action.DeferCompletion();
  if (!complete) {
    // An action of another handler's own (nobody waits for it): answered as
    // far as known now.
    if (controller.GetCurrentState() == kTaskStateFailed) action.SetResult(kTaskActionInternalError);
    NORVA_TM_LOG(500, "Start", "start set going, rtid=" << rtid);
    return;
  }
  // The callback may run after this handler has returned, so it holds the id and the completion
  // function by value. Touching the action or a local through a reference there could reach an
  // object already gone.
  controller.WhenStartSettled([rtid, complete](bool started) {
    if (started) {
      NORVA_TM_LOG(500, "Start", "finished successfully, rtid=" << rtid);
    } else {
      NORVA_TM_LOG(200, "Start", "task instance failed to start, rtid=" << rtid);
    }
    complete(started ? kTaskActionOk : kTaskActionInternalError);
  });
}

// ---- Stop, Suspend, Resume ---------------------------------------------------------------------------

namespace {

// The controller's part of Stop, Suspend and Resume, with the action's result.
template <class Call>
void RunCommandOn(TaskController& controller, TaskActionForRunningTasks& action, const std::string& where, bool stop,
                  const TaskStateChangeCause& cause, Call&& call) {
  // Exceptions of the two caught kinds become results. Anything else passes through to Execute,
  // which answers with an internal error.
  const std::wstring rtid = IdText(action.GetRuntimeTaskId());
  if (stop) NORVA_LOG(Log(), 400, where, "perform task stop, rtid=" << rtid);
  try {
    call(controller, cause);
    action.SetResult(kTaskActionOk);
  } catch (const TaskController::InvalidOperationError& e) {
    // An invalid operation is logged at 200 for Stop but at 400 for Suspend and Resume; the result
    // is the same for all three.
    NORVA_LOG(Log(), stop ? 200 : 400, where,
              "invalid operation called for task instance:\n"
                  << e.GetFullDescription());
    action.SetResult(kTaskActionInvalidTaskState);
  } catch (const BasicError& e) {
    NORVA_LOG(Log(), 200, where, "task instance failed due error:\n" << e.GetFullDescription());
    action.SetResult(kTaskActionInternalError);
  }
}

}  // namespace

// One body for Stop, Suspend and Resume, which differ only in the controller call they pass in and
// in the shutdown check. The result is set on each path: by BeginInstanceAction when no instance
// is found, by the policy branch, or by RunCommandOn.
template <class Call>
void TaskActionProcessor::RunInstanceCommand(TaskActionForRunningTasks& action, const char* name, bool shutdownCheck,
                                             Call&& call) {
  const std::wstring rtid = IdText(action.GetRuntimeTaskId());
  const std::string where = std::string("TaskManager::ProcessTaskAction(") + name + ")";
  // The name is more than log text: comparing equal to "Stop" turns on the extra log lines and the
  // other log level, so changing the string at the call changes behaviour here.
  const bool stop = std::string_view(name) == "Stop";
  // Resolved before the lock is taken, for the same reason as in Start.
  const std::wstring requester = services_.requesterName(action.GetCallerToken());
  {
    TableLock table(table_);
    auto it = BeginInstanceAction(action, where, shutdownCheck ? 500 : 0, table);
    // When nothing was found, neither branch below runs and the result set by BeginInstanceAction
    // stands.
    const bool found = it != table_.end();
    if (found && action.GetInitiator() == kInitiatorUser &&
        services_.isForbiddenByPolicy(it->controller->GetTaskInfo())) {
      NORVA_LOG(Log(), 200, where, "action forbidden by policy, rtid=" << rtid);
      action.SetResult(kTaskActionForbiddenByPolicy);
    } else if (found) {
      RunCommandOn(*it->controller, action, where, stop, CauseOf(action, requester), call);
    }
  }
  if (stop) NORVA_LOG(Log(), 500, where, "end, rtid=" << rtid);
}

void TaskActionProcessor::Process(TaskActionStop& action) {
  // No shutdown check: running tasks must still be stoppable while the application goes down.
  RunInstanceCommand(action, "Stop", false,
                     [](TaskController& c, const TaskStateChangeCause& cause) { c.StopTask(cause); });
}

void TaskActionProcessor::Process(TaskActionSuspend& action) {
  RunInstanceCommand(action, "Suspend", false,
                     [](TaskController& c, const TaskStateChangeCause& cause) { c.SuspendTask(cause); });
}

void TaskActionProcessor::Process(TaskActionResume& action) {
  // The shutdown check is on, because resuming would set work going again in an application that
  // is about to end.
  RunInstanceCommand(action, "Resume", true,
                     [](TaskController& c, const TaskStateChangeCause& cause) { c.ResumeTask(cause); });
}

void TaskActionProcessor::Process(TaskActionStopGroupOfTasks& action) {
  NORVA_TM_LOG(500, "StopGroupOfTasks", "begin");
  // The action has no caller token to offer, so the name is asked for with null. One cause is
  // built ahead of the lock and shared by all the tasks stopped.
  const TaskStateChangeCause cause = CauseOf(action, services_.requesterName(nullptr));
  {
    TableLock table(table_);
    table.lock_shared();
    for (auto& entry : table_) {
      // Both records come from a single call, so the filter and the log lines work on one reading
      // of the instance.
      const auto [info, runtime] = entry.controller->GetTaskInfoAndRuntimeInfo();
      const std::wstring rtid = IdText(runtime.RuntimeTaskId);
      if (!FilterMatches(action.GetFilter(), info)) {
        NORVA_TM_LOG(500, "StopGroupOfTasks",
                     "task ignored because of its properties, rtid=" << rtid << ", taskType=" << info.Type
                                                                     << ", taskCategory=" << info.Category);
        continue;
      }
      NORVA_TM_LOG(
          400, "StopGroupOfTasks",
          "perform task stop, rtid=" << rtid << ", taskType=" << info.Type << ", taskCategory=" << info.Category);
      try {
        // An instance that cannot be stopped in its present state is an expected case in a group,
        // so it is logged at 400, while real failures are logged at 200.
        entry.controller->StopTask(cause);
      } catch (const TaskController::InvalidOperationError& e) {
        NORVA_TM_LOG(400, "StopGroupOfTasks",
                     "invalid operation called for task instance:\n"
                         << e.GetFullDescription());
      } catch (...) {
        // One member's failure does not stop the others.
        NORVA_TM_LOG(200, "StopGroupOfTasks", "stopping task instance failed due error:\n" << CurrentErrorText());
      }
    }
  }
  // Ok is the answer even if no task matched the filter or some failed to stop; the outcome of
  // each is found only in the log.
  action.SetResult(kTaskActionOk);
  NORVA_TM_LOG(500, "StopGroupOfTasks", "end");
}

// ---- CancelPrepare, Dispose ---------------------------------------------------------------------------

void TaskActionProcessor::Process(TaskActionCancelPrepare& action) {
  const std::wstring rtid = IdText(action.GetRuntimeTaskId());
  TaskTable::Entries removed;  // released after the lock
  {
    // Locked exclusively from the look-up on, so the state tested below still belongs to the same
    // entry when it is moved out.
    TableLock table(table_);
    auto it = BeginInstanceAction(action, "TaskManager::ProcessTaskAction(CancelPrepare)", 0, table, true);
    if (it == table_.end()) return;
    const TaskState state = it->controller->GetCurrentState();
    // Only an instance that was never started can be cancelled. One that has gone further is to be
    // ended through Stop and removed through Dispose.
    if (state != kTaskStatePreparedToStart) {
      NORVA_TM_LOG(200, "CancelPrepare", "invalid task state: rtid=" << rtid << ", state=" << state);
      action.SetResult(kTaskActionInvalidTaskState);
      return;
    }
    if (action.GetInitiator() == kInitiatorUser && services_.isForbiddenByPolicy(it->controller->GetTaskInfo())) {
      NORVA_TM_LOG(400, "CancelPrepare", "action forbidden by policy, rtid=" << rtid);
      action.SetResult(kTaskActionForbiddenByPolicy);
      return;
    }
    // The entry moves into the outer list, so the controller's last reference held there is
    // dropped after the inner scope has released the lock. The iterator must not be used after
    // this.
    table_.MoveOut(it, removed);
  }
  action.SetResult(kTaskActionOk);
  NORVA_TM_LOG(500, "CancelPrepare", "finished successfully, rtid=" << rtid);
}

void TaskActionProcessor::Process(TaskActionDispose& action) {
  const std::wstring rtid = IdText(action.GetRuntimeTaskId());
  TaskTable::Entries removed;
  {
    TableLock table(table_);
    auto it = BeginInstanceAction(action, "TaskManager::ProcessTaskAction(Dispose)", 0, table, true);
    if (it != table_.end()) {
      // Done before the entry leaves and under the same exclusive lock, so no reader of the table
      // finds the run neither live nor among the finished ones.
      KeepFinishedStatistics(*it->controller);
      table_.MoveOut(it, removed);
    }
  }
  // Outside the table lock: the task may talk to its workers. The instance
  // has left the table whatever its Dispose says: the action ends with 0
  // and a failure is only logged.
  bool disposed = true;
  // The list holds at most the one entry moved out above, and is empty if the id was not found.
  if (!removed.empty()) {
    try {
      removed.front().controller->Dispose();
    } catch (...) {
      disposed = false;
      NORVA_TM_LOG(200, "Dispose", "call to Dispose failed, rtid=" << rtid << ":\n" << CurrentErrorText());
    }
  }
  // Replaces a "not found" set by BeginInstanceAction, so disposing of the same instance twice is
  // answered with Ok both times.
  action.SetResult(kTaskActionOk);
  NORVA_TM_LOG(500, "Dispose",
               (disposed ? "finished successfully" : "finished, the task not disposed") << ", rtid=" << rtid);
}

// Writes to the table, so the caller must hold its lock exclusively. No exception leaves this
// method: losing the statistics must not keep Dispose from removing the entry.
void TaskActionProcessor::KeepFinishedStatistics(TaskController& controller) {
  try {
    auto statistics = controller.GetStatistics();
    if (!statistics) return;
    table_.KeepFinished(FinishedRun{controller.GetRuntimeTaskId(), controller.GetType(), std::move(statistics)});
  } catch (...) {
    NORVA_TM_LOG(200, "Dispose",
                 "the statistics of rtid=" << IdText(controller.GetRuntimeTaskId()) << " were not kept:\n"
                                           << CurrentErrorText());
  }
}

// ---- Finalize ------------------------------------------------------------------------------------------

void TaskActionProcessor::Process(TaskActionFinalize& action) {
  {
    // A shared lock is enough, since finalizing leaves the entry in the table; it is Dispose that
    // takes it out.
    TableLock table(table_);
    auto it = BeginInstanceAction(action, "TaskManager::ProcessTaskAction(Finalize)", 0, table);
    if (it != table_.end()) FinalizeInstance(*it->controller);
  }
  // Set whether or not the instance was found, so a "not found" from the look-up is replaced here
  // too.
  action.SetResult(kTaskActionOk);
  NORVA_TM_LOG(500, "Finalize", "finished successfully, rtid=" << IdText(action.GetRuntimeTaskId()));
}

bool TaskActionProcessor::IntegrityCheckFailed(const Statistics::TaskStatisticsHolderBase& statistics) {
  const auto* holder = dynamic_cast<const Statistics::TaskStatisticsHolder<kCheckAppIntegrity>*>(&statistics);
  // The second figure counts the failed checks.
  return holder && holder->GetRecord().PluginFigure != 0;
}

void TaskActionProcessor::FinalizeInstance(TaskController& controller) {
  const auto [info, runtime] = controller.GetTaskInfoAndRuntimeInfo();
  const bool completed = runtime.CurrentState == kTaskStateCompleted;
  // Tasks without a persistent id have no history to update, but they still go through the
  // handling by type below.
  if (!info.PersistentTaskId.IsNil()) {
    const std::int64_t finished = controller.GetStateChange().second.time;
    // The last two arguments depend on the outcome. A run completed at time 1000 passes 1000 and
    // 100; a run stopped at 40 percent passes kTimeNotSet and 40, while its end time is handed
    // over in both cases.
    services_.updateHistoricalInfo(
        TaskHistoricalInfo(info.PersistentTaskId, runtime.RuntimeTaskId, runtime.CurrentState, runtime.StartTime,
                           finished, completed ? finished : kTimeNotSet, completed ? 100 : runtime.CompletePercent));
  }
  switch (info.Type) {
    case kCheckAppIntegrity:
      try {
        auto statistics = controller.GetStatistics();
        // The type is tested before the cast in IntegrityCheckFailed, and null statistics count as
        // no failure, so the event is posted only on figures that were really read.
        if (statistics && statistics->GetType() == kCheckAppIntegrity && IntegrityCheckFailed(*statistics)) {
          director_.PostEvent(std::make_shared<Events::ApplicationIntegrityCheckFailedEvent>());
        }
      } catch (const BasicError& e) {
        NORVA_LOG(Log(), 200, "TaskActionProcessor::Process(Finalize)",
                  "failed to check task statistics: " << e.GetFullDescription());
      }
      break;
    case kUpdateBases: {
      // One reading of the clock serves both calls, so after a completed update the attempt time
      // and the success time are equal. A run that did not complete moves only the attempt time.
      const std::int64_t now = services_.now();
      store_.UpdateLastBasesUpdateAttemptTime(now, runtime);
      if (completed) store_.UpdateLastBasesUpdateTime(now);
      break;
    }
    case kOds:
      if (completed) DetectFinishedScans(controller, runtime.RuntimeTaskId);
      break;
    default:
      break;
  }
}

void TaskActionProcessor::DetectFinishedScans(TaskController& controller, const platform::Uuid& runtimeTaskId) {
  // The detector is a visitor: the controller's Accept lets it look at the task, and it leaves its
  // verdict in its detected field.
  auto detect = [&](auto& detector, const char* what) {
    try {
      controller.Accept(detector);
    } catch (const BasicError& e) {
      NORVA_TM_LOG(200, "Finalize",
                   what << "task detect failed, rtid=" << IdText(runtimeTaskId) << ":\n"
                        << e.GetFullDescription());
      // Reset because the detector may have set the field before the exception came. A failed
      // detection must not count as a finished scan.
      detector.detected = false;
    }
    return detector.detected;
  };
  detail::FullScanTaskDetector full;
  // The two detections are independent, not alternatives: a scan that satisfies both detectors
  // updates both alerts and both times.
  if (detect(full, "full scan ")) {
    director_.SetFullScanAlert(0);
    auto event = std::make_shared<Events::FullScanWasPerformedSuccessfullyEvent>();
    director_.PostEvent(event);
    // Takes the time from the posted event instead of reading the clock again, so the stored time
    // and the event agree exactly.
    store_.UpdateLastFullScanTime(event->GetTime());
  }
  detail::ScanCriticalAreasTaskDetector critical;
  if (detect(critical, "scan critical areas ")) {
    director_.SetCriticalAreasScanAlert(0);
    auto event = std::make_shared<Events::ScanCriticalAreasWasPerformedSuccessfullyEvent>();
    director_.PostEvent(event);
    store_.UpdateLastCriticalAreasScanTime(event->GetTime());
  }
}

// ---- Immediate start of a stored task -------------------------------------------------------------------------

void TaskActionProcessor::Process(TaskActionImmediateStartPersistent& action) {
  const std::wstring ptid = IdText(action.GetPersistentTaskId());
  NORVA_TM_LOG(500, "ImmediateStartPersistent", "begin, ptid=" << ptid);
  // Both steps run here, on this thread: waiting for queued actions would
  // wait for this one.
  TaskActionPrepareStartPersistent prepare(action.GetInitiator(), action.GetCause(), action.GetPersistentTaskId(),
                                           action.GetCallerToken());
  // Called through the visitor, not as Process directly, so that a handler replaced in a subclass
  // of the manager is used here as well.
  visitor_.ProcessTaskAction(prepare);
  if (prepare.GetResult() != kTaskActionOk) {
    // The reason for the refusal is passed on unchanged, so an already active task, for example,
    // is reported as such and no start is tried.
    action.SetResult(prepare.GetResult());
  } else {
    // Set before the start is tried, so the requester learns the instance's id even when the start
    // then fails.
    action.SetRuntimeTaskId(prepare.GetRuntimeTaskId());
    TaskActionStart start(action.GetInitiator(), action.GetCause(), prepare.GetRuntimeTaskId(),
                          action.GetCallerToken());
    visitor_.ProcessTaskAction(start);
    // The two inner actions do not pass through Execute; only the outer one is completed there,
    // with the result copied here.
    action.SetResult(start.GetResult());
  }
  NORVA_TM_LOG(500, "ImmediateStartPersistent", "end, ptid=" << ptid);
}

// ---- The task manager's part ------------------------------------------------------------------

void TaskManagerImpl::QueueTaskAction(TaskActionPtr action) { processor_->Queue(std::move(action)); }
// Unlike QueueTaskAction, the action does not reach the queue until QueueDeferredActions is
// called.
void TaskManagerImpl::DeferTaskAction(TaskActionPtr action) { processor_->Defer(std::move(action)); }
void TaskManagerImpl::QueueDeferredActions() { processor_->QueueDeferred(); }
bool TaskManagerImpl::StartTaskActionsQueue() { return processor_->Start(); }
void TaskManagerImpl::StopTaskActionsQueue() { processor_->Stop(); }
// Runs the action on the calling thread, past the queue, so the caller has to keep it from
// overlapping with the queue's own handlers.
void TaskManagerImpl::ExecuteTaskAction(TaskAction& action) { processor_->Execute(action); }

void TaskManagerImpl::AddTaskTableEntry(std::int32_t initiator, TaskControllerPtr controller,
                                        std::int32_t recoveryAttempts) {
  processor_->Add(initiator, std::move(controller), recoveryAttempts);
}

// The manager's entries, each to its handler in the processor, and the
// stand-in the processor is given, each to the manager's entry (which a
// subclass may replace).
#define NORVA_FORWARD_ACTION(Action)                                                       \
  void TaskManagerImpl::ProcessTaskAction(Action& action) { processor_->Process(action); } \
  void TaskManagerImpl::ActionEntries::ProcessTaskAction(Action& action) { manager_.ProcessTaskAction(action); }
// Each line defines two functions, so an action type added here needs a matching Process overload
// in the processor and declarations in both TaskManagerImpl and ActionEntries.
NORVA_FORWARD_ACTION(TaskActionDispose)
NORVA_FORWARD_ACTION(TaskActionFinalize)
NORVA_FORWARD_ACTION(TaskActionSwitchJournalController)
NORVA_FORWARD_ACTION(TaskActionResetReportingSettings)
NORVA_FORWARD_ACTION(TaskActionReloadContextForTaskGroup)
NORVA_FORWARD_ACTION(TaskActionReloadContext)
NORVA_FORWARD_ACTION(TaskActionReloadSettingsForTaskGroup)
NORVA_FORWARD_ACTION(TaskActionReloadSettings)
NORVA_FORWARD_ACTION(TaskActionResume)
NORVA_FORWARD_ACTION(TaskActionSuspend)
NORVA_FORWARD_ACTION(TaskActionStopGroupOfTasks)
NORVA_FORWARD_ACTION(TaskActionStop)
NORVA_FORWARD_ACTION(TaskActionStart)
NORVA_FORWARD_ACTION(TaskActionImmediateStartPersistent)
NORVA_FORWARD_ACTION(TaskActionCancelPrepare)
NORVA_FORWARD_ACTION(TaskActionPrepareStartTemporary)
NORVA_FORWARD_ACTION(TaskActionPrepareStartPersistent)
#undef NORVA_FORWARD_ACTION

}  // namespace Tarsk::BL
