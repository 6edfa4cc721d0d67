// The task manager's reactions to the service's signals, the handling of
// task events, the real-time protection level and the predefined tasks
// policy.
#include <algorithm>

#include "log_text.h"
#include "platform/fenn.h"
#include "policy_fields.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "task_action_processor.h"
#include "task_scheduler.h"
#include "task_signal_reactions.h"

namespace Tarsk::BL {

// Only the low eight bits of n are kept, in the last byte: 1 gives a last byte of 1, and 257 would
// give the same id. Numbers must therefore stay between 1 and 255 to be distinct.
platform::Uuid PredefinedTaskId(std::uint32_t n) {
  platform::Uuid id;
  id.Data4[7] = static_cast<std::uint8_t>(n);
  return id;
}

namespace {

using detail::CurrentErrorText;
using detail::Log;
using detail::IdText;
using namespace Settings::task_type;

// The stored ids of the two predefined real-time tasks. Both the policy handling and the
// protection level look the tasks up by them, so they must match the ids under which the tasks are
// stored.
const platform::Uuid kOasTaskId = PredefinedTaskId(1);
const platform::Uuid kSCTaskId = PredefinedTaskId(2);

// Installed components of the product information.
constexpr std::int32_t kOasComponent = 1;
// Looked for in the component list of the product information. A task whose component is not in
// the list is passed over by the policy.
constexpr std::int32_t kSCComponent = 3;

using detail::IsImposed;

}  // namespace

// ---- Signals ----------------------------------------------------------------------------------

void TaskSignalReactions::Handle(const AppSettingsChangedSignal& signal) {
  // Runs in the thread that delivers the signal. Reloads of running tasks are queued as actions
  // and not done here. Sections not named below cause no reaction.
  switch (signal.section) {
    case kBLSettingsSection:
      services_.loadSettings(true);
      break;
    case kReportingSettingsSection:
      processor_.Queue(std::make_shared<TaskActionResetReportingSettings>(kInitiatorSystem));
      break;
    case kHostBlockingSettingsSection: {
      Settings::HostBlockingSettings hostBlocking;
      // A failed load leaves the strong mode as it is, but the context reload further down is
      // queued all the same.
      if (!director_.GetAppSettings(hostBlocking)) {
        NORVA_LOG(Log(), 200, "TaskManager::HandleSignal(AppSettingsChanged)", "failed to load host blocking settings");
      } else if (!hostBlocking.Enabled.Effective() || !hostBlocking.IncreaseFileMonitorLevel.Effective()) {
        // Either switch being off is enough. With blocking enabled but the level increase turned
        // off, for instance, the strong mode ends.
        DisableStrongMode();
      }
      processor_.Queue(std::make_shared<TaskActionReloadContextForTaskGroup>(kInitiatorSystem, kOas));
      break;
    }
    case kTrustedZoneSettingsSection:
      // One action for each type, so the three groups are reloaded independently of one another.
      for (TaskType type : {kOas, kScriptChecker, kOds}) {
        processor_.Queue(std::make_shared<TaskActionReloadContextForTaskGroup>(kInitiatorSystem, type));
      }
      break;
    case kPredefinedTasksSettingsSection:
      try {
        // An exception is only logged, and the policy step after it still runs with whatever
        // policy the scheduler then holds.
        scheduler_.Load();
      } catch (...) {
        NORVA_LOG(Log(), 200, "TaskManager::HandleSignal(AppSettingsChanged)",
                  "failed to load task schedule: " << CurrentErrorText());
      }
      // Outside the scheduling lock: it looks for instances in the table.
      PerformPolicyControlledTaskAction();
      break;
    default:
      break;
  }
}

void TaskSignalReactions::Handle(const TaskGroupSettingsChangedSignal& signal) {
  // Group settings reach running instances of protection tasks only; for other types the signal is
  // dropped here.
  if ((signal.taskType & kProtectionTaskClass) == 0) return;
  // The ids are gathered under the shared table lock and queued after its release, so the queue is
  // not entered while the table is locked.
  std::vector<platform::Uuid> reload;
  {
    TaskTable::Lock table(table_);
    table.lock_shared();
    for (auto& entry : table_) {
      const TaskPersistentInfo info = entry.controller->GetTaskInfo();
      // An instance with a nil persistent id has no stored task behind it and is left out.
      if (info.Type == signal.taskType && !info.PersistentTaskId.IsNil()) {
        reload.push_back(entry.controller->GetRuntimeTaskId());
      }
    }
  }
  for (const auto& rtid : reload) processor_.Queue(std::make_shared<TaskActionReloadSettings>(rtid));
}

void TaskSignalReactions::Handle(const TaskRemovedSignal& signal) {
  // The scheduler forgets the task before its stored history goes, so that it no longer plans a
  // task whose records are being removed.
  scheduler_.Forget(signal.taskId);
  store_.RemoveSchedulingHistory(signal.taskId);
  store_.RemoveTaskHistoricalInfo(signal.taskId);
}

void TaskSignalReactions::Handle(const TaskDataChangedSignal& signal) {
  switch (signal.kind) {
    case TaskDataChangedSignal::kTaskInfo:
      // Each kind touches one thing: the description, the settings of a running instance, or the
      // schedule.
      UpdateTaskInfo(signal.taskId);
      break;
    case TaskDataChangedSignal::kTaskSettings:
      ReloadPersistentTaskSettings(signal.taskId);
      break;
    case TaskDataChangedSignal::kSchedule:
      try {
        // The scheduler reads its whole table again, not just the task named in the signal. A
        // failure is logged and does not reach the sender.
        scheduler_.Load();
      } catch (...) {
        NORVA_LOG(Log(), 200, "TaskManager::HandleSignal(TaskDataChanged)",
                  "failed to load task schedule: " << CurrentErrorText());
      }
      break;
    default:
      break;
  }
}

// Passed straight to the processor and not queued as an action.
void TaskSignalReactions::Handle(const WPCrashedSignal& signal) { processor_.WorkerCrashed(signal.pid); }

void TaskSignalReactions::Handle(const FilterStandInEndedSignal&) { processor_.FilterStandInEnded(); }

void TaskSignalReactions::Handle(const NewBasesAttachedSignal& signal) {
  // A rollback attaches bases too, but must not set off the tasks that are due after an update.
  if (signal.origin == NewBasesAttachedSignal::kRolledBack) return;
  scheduler_.CheckAfterBasesUpdate();
}

void TaskSignalReactions::Handle(const BlockedHostsListChangedSignal&) {
  // Only the on-access tasks are told to read the list of blocked hosts again.
  processor_.Queue(std::make_shared<TaskActionReloadContextForTaskGroup>(kInitiatorSystem, kOas));
}

void TaskSignalReactions::Handle(const SystemPowerStatusChangedSignal& signal) {
  // In the Windows power status 0 means offline, 1 online and 255 unknown. An unknown line status
  // therefore counts as mains supply and stops nothing.
  const bool onBattery = signal.status.ACLineStatus == 0;
  bool wasOnBattery = false;
  {
    // Reading the old value and storing the new one under one lock makes a change count once: of
    // two signals in a row with line status 0, only the first goes on. The value is stored even
    // when the setting below forbids stopping scans.
    std::lock_guard lock(onBatteryLock_);
    wasOnBattery = onBattery_;
    onBattery_ = onBattery;
  }
  if (!onBattery || wasOnBattery) return;  // only the loss of the mains supply
  // Asked only after a real loss of mains supply, and outside the battery lock.
  if (!services_.stopScansOnBattery()) return;
  NORVA_LOG(Log(), 400, "TaskManager::HandleSignal(SystemPowerStatusChanged)",
            "AC power lost: stopping on-demand tasks");
  // The filter is the scan class and not a single type, so the real-time tasks keep running.
  processor_.Queue(std::make_shared<TaskActionStopGroupOfTasks>(kInitiatorSystem, task_action_cause::kPowerSupplyLost,
                                                                std::uint32_t{kScanTaskClass}));
}

void TaskSignalReactions::Handle(const JournalsFolderChangedSignal&) {
  // The switch of journals goes through the action queue, in line with other work on the tasks.
  processor_.Queue(std::make_shared<TaskActionSwitchJournalController>(kInitiatorSystem));
}

// ---- What the handlers change -------------------------------------------------------------------

void TaskSignalReactions::SetOnBattery(bool onBattery) {
  // Stores the state without reacting to it. The next power signal is compared with this value, so
  // starting on battery does not look like a loss of supply.
  std::lock_guard lock(onBatteryLock_);
  onBattery_ = onBattery;
}

bool TaskSignalReactions::IsStrongModeOn() const {
  std::lock_guard lock(strongModeLock_);
  return strongMode_;
}

void TaskSignalReactions::SetStrongMode(bool on) {
  // Changes the flag only; no task is told. Of the two ways to turn the mode off,
  // DisableStrongMode is the one that also queues a reload.
  std::lock_guard lock(strongModeLock_);
  strongMode_ = on;
}

void TaskSignalReactions::DisableStrongMode() {
  // Testing and clearing under one lock lets just one of several concurrent callers see true, so
  // the reload is queued once for each time the mode was on.
  bool was = false;
  {
    std::lock_guard lock(strongModeLock_);
    was = strongMode_;
    strongMode_ = false;
  }
  // Queued after the flag is cleared and the lock released, so that a reload asking for the mode
  // already sees it off. If the mode was off before, nothing is queued.
  if (was) {
    processor_.Queue(std::make_shared<TaskActionReloadSettingsForTaskGroup>(kInitiatorSystem,
                                                                            task_action_cause::kStrongModeOff, kOas));
  }
}

void TaskSignalReactions::UpdateTaskInfo(const platform::Uuid& persistentTaskId) {
  TaskPersistentInfo info;
  // A task that cannot be read, for example because it was removed in the meantime, leaves the
  // running instances untouched.
  if (!director_.GetTaskInfo(persistentTaskId, info)) return;
  processor_.UpdateTaskInfo(persistentTaskId, info);
}

void TaskSignalReactions::ReloadPersistentTaskSettings(const platform::Uuid& persistentTaskId) {
  // Only the runtime id leaves the locked block. The action is queued without the table lock and
  // names the instance by that id.
  platform::Uuid rtid;
  {
    TaskTable::Lock table(table_);
    table.lock_shared();
    auto it = table_.FindByPersistentId(persistentTaskId);
    // On-demand and update instances keep the settings they started with.
    if (it == table_.end() || (it->controller->GetType() & kProtectionTaskClass) == 0) return;
    rtid = it->controller->GetRuntimeTaskId();
  }
  processor_.Queue(std::make_shared<TaskActionReloadSettings>(rtid));
}

// ---- Predefined tasks policy -----------------------------------------------------------------------

void TaskSignalReactions::PerformPolicyControlledTaskAction() {
  // A copy: the table is looked into without the scheduler's lock.
  const std::optional<Settings::PredefinedTasksPolicy> defined = scheduler_.PredefinedTasksPolicy();
  // No policy has been loaded, so nothing is imposed and both tasks are left alone.
  if (!defined) return;
  const Settings::PredefinedTasksPolicy& policy = *defined;
  const ProductInfo product = director_.GetProductInfo();
  auto installed = [&](std::int32_t component) {
    return std::find(product.Components.begin(), product.Components.end(), component) != product.Components.end();
  };
  // Holds references, not copies: the ids are constants of this file and the options lie in the
  // local copy of the policy, both of which outlive the table below.
  struct Predefined {
    std::int32_t component;
    const platform::Uuid& ptid;
    TaskType type;
    const Settings::PolicyField<Settings::PredefinedTasksPolicy::TaskStartOptions>& options;
    const char* name;
  };
  const Predefined tasks[] = {
      {kOasComponent, kOasTaskId, kOas, policy.OasTaskStartOptions, "OAS"},
      {kSCComponent, kSCTaskId, kScriptChecker, policy.SCTaskStartOptions, "SC"},
  };
  constexpr char kWhere[] = "TaskSignalReactions::PerformPolicyControlledTaskAction";
  for (const auto& task : tasks) {
    // The policy acts only where the component is installed and the administrator's value is
    // imposed; otherwise the task stays in the user's hands.
    if (!installed(task.component) || !IsImposed(task.options)) continue;
    // Mode 1 stops the task and mode 2 keeps it running. With other values nothing is done.
    switch (task.options.Value.Mode) {
      case 1:
        processor_.Queue(std::make_shared<TaskActionStopGroupOfTasks>(
            kInitiatorSystem, task_action_cause::kPolicy, TaskFilter(task.type, kTaskCategoryUnknown, true, true)));
        break;
      case 2: {
        // The runtime info is copied under the shared lock, so the logging and queueing below work
        // without it. An empty optional means there is no instance in the table.
        std::optional<TaskRuntimeInfo> found;
        {
          TaskTable::Lock table(table_);
          table.lock_shared();
          auto it = table_.FindByPersistentId(task.ptid);
          if (it != table_.end()) found = it->controller->GetRuntimeInfo();
        }
        if (!found) {
          // With no instance there is no runtime id to name, so the start goes by the persistent
          // id.
          processor_.Queue(std::make_shared<TaskActionImmediateStartPersistent>(kInitiatorSystem,
                                                                                task_action_cause::kPolicy, task.ptid));
          break;
        }
        NORVA_LOG(Log(), 400, kWhere,
                  " " << task.name << " task was found: rid = " << IdText(found->RuntimeTaskId)
                      << " Current state = " << found->CurrentState << " Previous state = " << found->PreviousState);
        // The previous state counts as well: a task that is reloading but was suspended before
        // gets a resume. One that is running and was starting before needs nothing and is only
        // logged.
        if (found->CurrentState == kTaskStateSuspended || found->PreviousState == kTaskStateSuspended) {
          NORVA_LOG(Log(), 400, kWhere, " Enqueue deferred task action resume: rid = " << IdText(found->RuntimeTaskId));
          processor_.Defer(std::make_shared<TaskActionResume>(kInitiatorSystem, found->RuntimeTaskId));
        }
        break;
      }
      default:
        break;
    }
  }
}

// ---- The task manager's part ----------------------------------------------------------------

SignalHandlerBase& TaskManagerImpl::SignalHandlers() { return *reactions_; }

// These handlers, like the strong mode and settings calls below, only pass on to reactions_, which
// must therefore exist before the first signal arrives.
void TaskManagerImpl::Handle(const AppSettingsChangedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const TaskGroupSettingsChangedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const TaskRemovedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const TaskDataChangedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const WPCrashedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const NewBasesAttachedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const BlockedHostsListChangedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const SystemPowerStatusChangedSignal& signal) { reactions_->Handle(signal); }
void TaskManagerImpl::Handle(const JournalsFolderChangedSignal& signal) { reactions_->Handle(signal); }

void TaskManagerImpl::DisableStrongMode() { reactions_->DisableStrongMode(); }
void TaskManagerImpl::SetStrongMode(bool on) { reactions_->SetStrongMode(on); }
bool TaskManagerImpl::IsStrongModeOn() const { return reactions_->IsStrongModeOn(); }
void TaskManagerImpl::UpdateTaskInfo(const platform::Uuid& persistentTaskId) {
  reactions_->UpdateTaskInfo(persistentTaskId);
}
void TaskManagerImpl::ReloadPersistentTaskSettings(const platform::Uuid& persistentTaskId) {
  reactions_->ReloadPersistentTaskSettings(persistentTaskId);
}
void TaskManagerImpl::PerformPolicyControlledTaskAction() { reactions_->PerformPolicyControlledTaskAction(); }

void TaskManagerImpl::LoadBLSettings(bool force) {
  {
    std::lock_guard lock(blSettingsLock_);
    // Without force the settings are read once. The lock is given up before the read, so the
    // settings store is not called while it is held.
    if (!force && blSettingsLoaded_) return;
  }
  Settings::BLSettings settings;
  // The loaded flag is set only after a successful read, so after a failure the next call without
  // force tries again. The earlier values stay in use.
  if (!director_.GetAppSettings(settings)) {
    NORVA_LOG(Log(), 200, "TaskManagerImpl::LoadBLSettings", "failed to load service settings");
    return;
  }
  // Recovery switched off is expressed as zero attempts: with UseSelfRecovery off and a stored
  // count of 3 the result is 0. The real-time count below follows the same rule with its own
  // switch.
  const auto odsAttempts =
      static_cast<std::uint16_t>(settings.UseSelfRecovery.Effective() ? settings.SelfRecoveryAttempts.Effective() : 0);
  const auto rtpAttempts = static_cast<std::uint16_t>(
      settings.UseRtpSelfRecovery.Effective() ? settings.RtpSelfRecoveryAttempts.Effective() : 0);
  // Notes the change while the lock is held, so that the processor can be called after its
  // release.
  bool attemptsChanged = false;
  {
    std::lock_guard lock(blSettingsLock_);
    blSettingsLoaded_ = true;
    // Remembering the last counts keeps an unrelated settings change from handing the processor
    // fresh attempts for tasks that have already used some.
    if (odsAttempts != odsRecoveryAttempts_ || rtpAttempts != rtpRecoveryAttempts_) {
      odsRecoveryAttempts_ = odsAttempts;
      rtpRecoveryAttempts_ = rtpAttempts;
      attemptsChanged = true;
    }
    // With automatic scaling the count is computed for this machine and the configured number is
    // ignored.
    rtpProcessCount_ = settings.UseAutoScalability.Effective()
                           ? static_cast<std::uint16_t>(GetAutoScalabilityRtpProcessCount())
                           : settings.ScalabilityProcessCountUsedByRtp.Effective();
    dontStartTasksOnBattery_ = settings.DontStartTasksIfNoSupply.Effective();
    // Stopping running scans depends on the rule against starting them: with
    // DontStartTasksIfNoSupply off the result is false, whatever StopScansIfNoSupply says.
    stopScansOnBattery_ = dontStartTasksOnBattery_ && settings.StopScansIfNoSupply.Effective();
  }
  // The other values are simply read when needed; only the attempt counts have to be handed on.
  if (!attemptsChanged) return;
  // Both kinds are rewritten whenever either changed.
  processor_->SetRecoveryAttempts(rtpAttempts, odsAttempts);
}

// ---- Task events ---------------------------------------------------------------------------------

void TaskManagerImpl::OnTaskEvent(const Events::EventPtr& event) { taskEventsObserver_.OnTaskEvent(event); }

void TaskManagerImpl::TaskEventsObserver::OnTaskEvent(const Events::EventPtr& event) {
  // A null event never enters the queue.
  if (!event) return;
  const auto* taskEvent = dynamic_cast<const Events::TaskEvent*>(event.get());
  // Stays empty for an event that is not about a task; the id is used only for the log.
  const std::wstring rtid = taskEvent ? IdText(taskEvent->runtimeTaskId) : std::wstring();
  NORVA_LOG(Log(), 500, "TaskManager::OnTaskEvent",
            "begin, rtid=" << rtid << ", type=0x" << std::hex << event->GetType());
  // The event is only stored here, so the sender does not wait for the audit, the subscribers or
  // the protection level.
  queue_.Push(event);
  NORVA_LOG(Log(), 500, "TaskManager::OnTaskEvent", "end");
}

void TaskManagerImpl::ProcessTaskEventThunk(void* self, const Events::EventPtr& event) {
  platform::fenn::CheckScope fenn;
  try {
    // The untyped pointer must be the TaskManagerImpl itself, as the cast is not checked.
    // Exceptions end in this function, so a failing event is logged and does not reach the caller.
    static_cast<TaskManagerImpl*>(self)->ProcessTaskEvent(event);
  } catch (...) {
    NORVA_LOG(Log(), 200, "TaskManager::ProcessTaskEvent", "failed: " << CurrentErrorText());
  }
}

void TaskManagerImpl::ProcessTaskEvent(const Events::EventPtr& event) {
  if (!event) return;
  const auto* taskEvent = dynamic_cast<const Events::TaskEvent*>(event.get());
  // An event that is not about a task gets a default id. The state branch below uses the id for
  // its actions, so it relies on state events being task events.
  const platform::Uuid rtid = taskEvent ? taskEvent->runtimeTaskId : platform::Uuid{};
  NORVA_LOG(Log(), 500, "TaskManager::ProcessTaskEvent",
            "begin, rtid=" << IdText(rtid) << ", type=0x" << std::hex << event->GetType());

  if (const auto* state = dynamic_cast<const Events::TaskStateEvent*>(event.get())) {
    // A worker's crash takes a self-recovery attempt; a task that only
    // reported its protection interrupted does not.
    if (state->state == kTaskStateRecovering &&
        state->stateChangeReason != state_change_reason::kProtectionInterrupted) {
      // Counted before the event is posted, so a subscriber reacting to the recovery finds the
      // attempt already used.
      processor_->UseRecoveryAttempt(rtid);
    }
    // The on-access run telling how long its protection was interrupted (its
    // state as it was, reason 12) changes no state: nothing for the audit.
    const bool interruption =
        state->stateChangeReason == state_change_reason::kProtectionInterrupted && state->state == state->previousState;
    // An interruption notice is mapped to the unknown state and lands in the default branch. A
    // running to running event with that reason is thus kept out of the audit, but is still posted
    // below.
    switch (interruption ? kTaskStateUnknown : state->state) {
      case kTaskStateRunning:
      case kTaskStateStopped:
      case kTaskStateSuspended:
      case kTaskStateFailed:
      case kTaskStateCompleted:
        if (Rpt::ReportManagerPtr reports = director_.GetReportManager()) {
          try {
            // There may be no report manager or no audit report; the event is then simply not
            // audited. A write error is logged and holds up neither the posting nor the clean-up
            // below.
            if (auto audit = reports->GetAuditReportController()) audit->AddEvent(*event);
          } catch (...) {
            NORVA_LOG(Log(), 200, "TaskManager::ProcessTaskEvent",
                      "failed to write event into audit because of error: " << CurrentErrorText());
          }
        }
        break;
      default:
        break;
    }
    director_.PostEvent(event);
    if (state->state == kTaskStateStopped || state->state == kTaskStateFailed ||
        state->state == kTaskStateCompleted) {
      // Finalizing is queued before disposing, as the second action takes away the instance the
      // first still has to work on. Both come after the event was posted.
      QueueTaskAction(std::make_shared<TaskActionFinalize>(rtid));
      QueueTaskAction(std::make_shared<TaskActionDispose>(rtid));
    }
    // Other tasks cannot change the real-time level, so their state events skip the table lookups.
    if (state->taskType & kProtectionTaskClass) CheckRtpProtectionLevel();
  } else if (dynamic_cast<const Events::InfectedAccessDetectedEvent*>(event.get())) {
    NORVA_LOG(Log(), 400, "TaskManager::ProcessTaskEvent",
              "host " << event->GetHostName() << " dangerous activity has been detected");
    // This event is turned into a block of the host and is not posted from here.
    director_.BlockHost(event->GetHostName());
  } else {
    director_.PostEvent(event);
  }
  NORVA_LOG(Log(), 500, "TaskManager::ProcessTaskEvent", "end");
}

// ---- Real-time protection level --------------------------------------------------------------------

std::int32_t TaskManagerImpl::ProtectionLevelOf(const platform::Uuid& persistentTaskId) {
  // The lock order is table first, then task. Code that takes both must keep it, or two threads
  // could wait for each other.
  TableLock table(taskTable_);
  table.lock_shared();
  auto it = taskTable_.FindByPersistentId(persistentTaskId);
  // A task with no instance in the table is reported in the same way as one that is not running.
  if (it == taskTable_.end()) return kProtectionNotRunning;
  TaskController& controller = *it->controller;
  // Holds the task still from reading its state to visiting it, so the level found below belongs
  // to the state tested here.
  std::lock_guard<TaskSyncObject> taskLock(*controller.GetSyncObject());
  const TaskRuntimeInfo runtime = controller.GetRuntimeInfo();
  switch (runtime.CurrentState) {
    case kTaskStateStarting:
    case kTaskStateResuming:
      return kProtectionStarting;
    case kTaskStateRecovering:
      // A recovering task counts as starting only if it was running before; one that failed on its
      // way up gives no protection to return to.
      return runtime.PreviousState == kTaskStateRunning ? kProtectionStarting : kProtectionNotRunning;
    case kTaskStateSuspended:
      return kProtectionSuspended;
    case kTaskStateReloading:
      // A reload keeps the level of a running task. If the task was suspended before the reload,
      // the answer is not running.
      if (runtime.PreviousState != kTaskStateRunning) return kProtectionNotRunning;
      [[fallthrough]];
    case kTaskStateRunning:
    case kTaskStateSuspending: {
      detail::RtpTaskProtectionLevelRetriever retriever;
      // The visitor picks the level out of the concrete task type, which the controller does not
      // reveal itself.
      controller.Accept(retriever);
      // Translates the task's own level into the numbers used for the whole protection: 1 becomes
      // 3, 2 stays 2, 3 becomes 4, and anything else becomes 5.
      switch (retriever.level) {
        case 1:
          return 3;
        case 2:
          return 2;
        case 3:
          return 4;
        default:
          return 5;
      }
    }
    default:
      return kProtectionNotRunning;
  }
}

std::int32_t TaskManagerImpl::CombineProtectionLevels(std::int32_t a, std::int32_t b) {
  // Equal levels need no combining. This is also the one way for the combined level to be
  // starting, as the next lines turn a single starting task into one that is not running.
  if (a == b) return a;
  const std::int32_t a6 = a == kProtectionStarting ? kProtectionNotRunning : a;
  const std::int32_t b6 = b == kProtectionStarting ? kProtectionNotRunning : b;
  // With one task starting and the other suspended, the first is treated as not running, this
  // condition holds and the result is suspended.
  if ((a6 == kProtectionNotRunning && b6 == kProtectionSuspended) ||
      (a6 == kProtectionSuspended && b6 == kProtectionNotRunning)) {
    return kProtectionSuspended;
  }
  // Level 5 wins over the other running levels, so it is tested before them.
  if (a == 5 || b == 5) return 5;
  if (a == 3) return b == 2 ? 3 : 5;
  if (a == 2) return b == 2 ? 2 : 5;
  if (a == 4) return b == 4 ? 4 : 5;
  if (b == 2 || b == 3 || b == 4) return 5;
  return kProtectionNotRunning;
}

std::int32_t TaskManagerImpl::GetRealTimeProtectionLevel() {
  // The on-access task is the first argument and the script checker the second. Each lookup takes
  // and releases its own locks, so the two are never held together.
  return CombineProtectionLevels(ProtectionLevelOf(kOasTaskId), ProtectionLevelOf(kSCTaskId));
}

void TaskManagerImpl::CheckRtpProtectionLevel() {
  // Worked out before the level lock is taken, so the table and task locks are not acquired inside
  // it.
  const std::int32_t level = GetRealTimeProtectionLevel();
  std::int32_t previous = 0;
  {
    std::lock_guard lock(protectionLevelLock_);
    // An unchanged level ends here, so subscribers hear of changes only. Going from 2 to 5 posts
    // the pair 5 and 2, and a second event that again gives 5 posts nothing.
    if (level == lastProtectionLevel_) return;
    previous = lastProtectionLevel_;
    lastProtectionLevel_ = level;
  }
  // Posted after the lock is released, so a handler may ask for the level again without blocking
  // on it.
  director_.PostEvent(std::make_shared<Events::RealTimeProtectionLevelChangedEvent>(level, previous));
}

}  // namespace Tarsk::BL
