// Recovery: a new worker for the instance of one that ended, and the task's
// instances bound again after a restart of the service.
#include <optional>
#include <string>
#include <vector>

#include "tarsk/events/task_events.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "wptask_internal.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;
using detail::InstanceStates;
using detail::IsTransitional;
using detail::OneOf;

}  // namespace

// ---- A worker ended ----------------------------------------------------------------------------

bool WPTask::OnWPCrashed(std::int32_t pid, bool recoveryAllowed) {
  // Returns false only when the process id is not in this task's table; in every other case the
  // task has dealt with the ended worker. The lock is held throughout, so a recovery started below
  // cannot touch the table until this call returns.
  std::lock_guard lock(*GetSyncObject());
  auto it = instances_.find(pid);
  if (it == instances_.end()) return false;
  // The states are read once, before SetState below changes them, because the later decisions
  // depend on what the task was doing when the worker ended.
  const TaskState current = GetState();
  const TaskState previous = GetPreviousState();
  const TaskType type = GetType();
  NORVA_WPT_LOG(500, "OnWPCrashed",
                "process task, ptid=" << IdText(GetPersistentTaskId()) << ", rtid=" << IdText(GetRuntimeTaskId())
                                      << ", type=" << type << ", currentState=" << current
                                      << ", previousState=" << previous);
  const bool recoverableType = (type & kProtectionTaskClass) != 0 || type == Settings::task_type::kOds;
  // Reloading and Recovering count only if the task came to them from Running. A task reloading
  // from Suspended is not recovered: its instance is failed and removed instead.
  const bool recoverableState =
      OneOf(current, {kTaskStateStarting, kTaskStateRunning, kTaskStateResuming}) ||
      (OneOf(current, {kTaskStateReloading, kTaskStateRecovering}) && previous == kTaskStateRunning);
  if (recoveryAllowed && recoverableType && recoverableState) {
    // From now on InterruptedByItsInstances answers false, so Stop is refused while the worker is
    // being replaced.
    it->second.lost = true;
    if (current != kTaskStateRecovering) {
      SetState(kTaskStateRecovering);
    } else if (TaskObserver* observer = GetObserver()) {
      // A task whose protection was interrupted recovers from a crash now:
      // told again, it is recorded and counted as a crash recovery.
      observer->OnTaskStateChanged(kTaskStateRecovering);
    }
    NORVA_WPT_LOG(500, "OnWPCrashed", "try to restore task instance, pid=" << pid);
    // Its worker is gone: until it runs again or fails, the instance counts
    // for nothing in the task's state.
    it->second.instance->SetState(kTaskStateRecovering);
    // The recovery is detached because getting a worker must happen without the task lock, which
    // is held here. If it cannot be launched, the instance fails at once, as nothing else would
    // take it out of Recovering.
    if (!RunDetached("RecoverInstance", &WPTask::RecoverInstance, pid)) ForceInstanceFailed(pid);
    return true;
  }
  if (OneOf(current, {kTaskStateStopped, kTaskStateFailed, kTaskStateCompleted})) {
    NORVA_WPT_LOG(500, "OnWPCrashed", "task has already finished in some way, instance simply removed, pid=" << pid);
  } else {
    NORVA_WPT_LOG(500, "OnWPCrashed", "force task state to Failed, pid=" << pid);
    const WorkerCrashedError crashed(kSource, __LINE__);
    if (TaskObserver* observer = GetObserver()) {
      observer->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), crashed));
    }
    // The failure is reported while the entry is still in the table, since after the erase the
    // process id no longer names an instance. The check that follows gets true because the
    // observer has already received the crash event.
    OnWPTaskInstanceStateChange({pid, QueryPerformanceCounterValue(), kTaskStateFailed});
    instances_.erase(pid);
    FailWhenInstancesLeftDoNotSuffice(true);
    return true;
  }
  instances_.erase(pid);
  return true;
}

// Tells an interruption reported by live instances from a crash recovery. Two instances, one
// Recovering and one Running with neither lost, give true; as soon as one of them is lost or
// Starting, the answer is false.
bool WPTask::InterruptedByItsInstances() const {
  std::lock_guard lock(*GetSyncObject());
  if (GetState() != kTaskStateRecovering || instances_.empty()) return false;
  // A worker that ended, or the new instance that takes its place, is a
  // crash recovery.
  for (const auto& [pid, entry] : instances_) {
    if (entry.lost || entry.instance->GetState() == kTaskStateStarting) return false;
  }
  return true;
}

// Alternates between locked and unlocked phases: copy what the worker needs, get the worker
// unlocked, put the new instance in the table, call it unlocked, then settle the outcome. Whatever
// was known before an unlocked phase has to be checked again after it.
void WPTask::RecoverInstance(std::int32_t pid) {
  TaskType type = 0;
  bool lowPriority = false;
  platform::security::Token runAs;
  {
    std::lock_guard lock(*GetSyncObject());
    type = GetType();
    lowPriority = UseLowPriorityProcess();
    runAs = GetRunAsToken();
  }
  // As at the start: no task lock while a worker is had.
  Worker worker = AcquireWorker(type, lowPriority, runAs);

  std::unique_lock lock(*GetSyncObject());
  // While the worker was being had, the entry may have been removed or the task may have left
  // Recovering, so both are checked before the new worker is used.
  auto it = instances_.find(pid);
  if (it == instances_.end()) {
    NORVA_WPT_LOG(300, "OnWPCrashed", "task instance gone before its recovery, pid=" << pid);
    return;
  }
  if (GetState() != kTaskStateRecovering) {
    NORVA_WPT_LOG(300, "OnWPCrashed", "task is not recovering any more, pid=" << pid << ", state=" << GetState());
    ForceInstanceFailed(pid);
    return;
  }
  if (!worker) {
    NORVA_WPT_LOG(200, "OnWPCrashed", "failed to prepare process for new instance");
    ForceInstanceFailed(pid);
    return;
  }
  // The new instance takes the lost one's place, Starting, before its worker
  // is called: the call is made without the task lock (as at the start), and
  // the new worker's reports are heard meanwhile.
  std::int32_t newPid = 0;
  WPTaskInstancePtr instance;
  std::vector<std::uint8_t> settings, context;
  std::uint64_t stamp = 0;
  try {
    // The process id is read first because the worker is moved into the instance a few lines below
    // and can't be asked through this variable afterwards.
    newPid = worker->GetProcessId();
    NORVA_WPT_LOG(500, "OnWPCrashed", "process for new instance was prepared, pid=" << newPid);
    // The emplace below does not replace an existing entry, so without this check the new instance
    // would silently be missing from the table.
    if (instances_.count(newPid) != 0) throw InstanceBoundError(kSource, __LINE__);
    instance = std::make_shared<WPTaskInstance>(type, GetPersistentTaskId(), GetRuntimeTaskId());
    instance->AttachProxy(std::move(worker));
    // Both helpers have already logged the reason when they return false, so only the instance is
    // left to be failed.
    if (!PrepareBinarySettings(settings) || !PrepareBinaryContext(context)) {
      ForceInstanceFailed(pid);
      return;
    }
    if (AssignInstanceContext(newPid, context)) {
      NORVA_WPT_LOG(500, "OnWPCrashed", "special context assigned to the task instance, pid=" << newPid);
    }
    stamp = instance->BeginStart();
  } catch (...) {
    NORVA_WPT_LOG(200, "OnWPCrashed", "error occured while task recovering: " << CurrentErrorText());
    ForceInstanceFailed(pid);
    return;
  }
  // The swap comes after the steps that may fail, so the handlers above still find the lost
  // instance under the old pid. From here on, a failure concerns newPid.
  instances_.erase(it);
  instances_.emplace(newPid, InstanceEntry{instance, 0});
  // Copied under the lock, since a worker's save may replace the member while the unlocked call is
  // still reading it.
  const std::vector<std::uint8_t> restoreContext = restoreContext_;

  lock.unlock();
  bool accepted = false;
  // Keeps a refusal (not accepted, no text) apart from a call that threw. The text is taken inside
  // the handler because the exception is gone by the time the lock is held again.
  std::optional<std::string> error;  // the call failed: why
  try {
    accepted = instance->CallStart(settings, context, restoreContext);
  } catch (...) {
    error = CurrentErrorText();
  }
  lock.lock();

  instance->EndStart(stamp, accepted);
  // Looked up afresh, as the table may have changed during the call. Comparing the pointers as
  // well keeps another instance bound under the same pid from being taken for this one.
  const auto mine = instances_.find(newPid);
  // The new worker may have ended meanwhile too: its own crash handling took
  // the instance over.
  const bool present = mine != instances_.end() && mine->second.instance == instance;
  if (accepted) {
    if (present) NORVA_WPT_LOG(400, "OnWPCrashed", "task instance restored, pid=" << pid << ", new pid=" << newPid);
    return;
  }
  if (!error) {
    NORVA_WPT_LOG(200, "OnWPCrashed", "working process refused to start task instance, pid=" << newPid);
  } else {
    NORVA_WPT_LOG(200, "OnWPCrashed", "error occured while task recovering: " << *error);
  }
  // If the instance is no longer in the table, its failure has been handled elsewhere, and failing
  // the pid again could hit an entry that isn't this one.
  if (present) ForceInstanceFailed(newPid);
}

// Expects the lock to be held. It erases the entry, so an iterator or reference to it is invalid
// afterwards; the callers here return without using theirs.
void WPTask::ForceInstanceFailed(std::int32_t pid) {
  NORVA_WPT_LOG(500, "OnWPCrashed", "force task instance state to Failed, pid=" << pid);
  OnWPTaskInstanceStateChange({pid, QueryPerformanceCounterValue(), kTaskStateFailed});
  instances_.erase(pid);
  FailWhenInstancesLeftDoNotSuffice(false);
}

// `told` says whether the observer has already received the crash event, so that one crash isn't
// announced twice.
void WPTask::FailWhenInstancesLeftDoNotSuffice(bool told) {
  // Read after the instance's failure was reported, because that report may already have moved the
  // task to an end state, and then nothing is left to do.
  const TaskState state = GetState();
  // A task on its way to an end ends as it goes.
  if (OneOf(state, {kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateStopping, kTaskStateStopped,
                    kTaskStateFailed, kTaskStateCompleted, kTaskStateDisposed}) ||
      InstancesLeftSuffice()) {
    return;
  }
  NORVA_WPT_LOG(200, "OnWPCrashed",
                "the instances left cannot do the task's work, force task state to Failed, rtid="
                    << IdText(GetRuntimeTaskId()) << ", state=" << state);
  if (!told) {
    const WorkerCrashedError crashed(kSource, __LINE__);
    if (TaskObserver* observer = GetObserver()) {
      observer->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), crashed));
    }
  }
  // The remaining instances are marked Failed before the task, so that the two agree once the new
  // state is announced. They stay in the table, where Dispose can still reach them.
  FailInstances();
  SetState(kTaskStateFailed);
}

void WPTask::FailInstances() {
  for (auto& [pid, entry] : instances_) entry.instance->SetState(kTaskStateFailed);
}

// ---- After a restart of the service ------------------------------------------------------------

void WPTask::BindInstance(std::int32_t pid, std::int64_t timestamp, WPTaskInstancePtr instance) {
  std::lock_guard lock(*GetSyncObject());
  // emplace would ignore a second instance for the same pid without a word, so a duplicate is
  // turned into an error first.
  if (instances_.count(pid) != 0) throw InstanceBoundError(kSource, __LINE__);
  instances_.emplace(pid, InstanceEntry{std::move(instance), timestamp});
}

void WPTask::RestoreState() {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.empty()) throw NoInstancesError(kSource, __LINE__);
  // An instance in the middle of a transition decides for the whole task, and its previous state
  // comes along. The first one in table order wins.
  for (const auto& [pid, entry] : instances_) {
    const TaskState state = entry.instance->GetState();
    if (IsTransitional(state)) {
      RestoreStates(state, entry.instance->GetPreviousState());
      return;
    }
  }
  // With no transition under way, the mix of settled states decides. Stopped with Running gives
  // Stopping, a stop that reached only some instances; Stopped with Failed gives Failed; Running
  // with Failed gives Running.
  InstanceStates s;
  for (const auto& [pid, entry] : instances_) s.Add(entry.instance->GetState());
  TaskState derived = kTaskStateUnknown;
  if (s.Has(kTaskStateStopped)) {
    derived = s.Has(kTaskStateRunning) ? kTaskStateStopping
              : s.Has(kTaskStateFailed) ? kTaskStateFailed
                                        : kTaskStateStopped;
  } else if (s.Has(kTaskStateSuspended)) {
    derived = s.Has(kTaskStateRunning) ? kTaskStateSuspending : kTaskStateSuspended;
  } else if (s.Has(kTaskStateRunning)) {
    derived = kTaskStateRunning;
  } else if (s.Has(kTaskStateFailed)) {
    derived = kTaskStateFailed;
  } else if (s.Has(kTaskStateCompleted)) {
    derived = kTaskStateCompleted;
  } else if (s.Has(kTaskStateRecovering)) {
    // Live instances whose protection is interrupted: they say when it is
    // back, so their reports are heard.
    derived = kTaskStateRecovering;
  } else {
    throw StateNotDerivedError(kSource, __LINE__);
  }
  // Running is recorded as the state before Recovering because OnWPCrashed recovers a Recovering
  // task only if it came from Running.
  RestoreStates(derived, derived == kTaskStateRecovering ? kTaskStateRunning : kTaskStateUnknown);
  if (OneOf(derived,
            {kTaskStateRunning, kTaskStateStopping, kTaskStateSuspending, kTaskStateSuspended, kTaskStateRecovering})) {
    RegisterEventSink();
  }
}

// Meant to follow RestoreState: a task derived as Stopping or Suspending may still have Running
// instances that never got the command. A refusal or failure is only logged, and the task's state
// stays as it is.
void WPTask::ResendMissedCommandsToInstances() {
  std::lock_guard lock(*GetSyncObject());
  const TaskState state = GetState();
  if (state != kTaskStateStopping && state != kTaskStateSuspending) return;
  const bool stop = state == kTaskStateStopping;
  for (auto& [pid, entry] : instances_) {
    // Instances that have already left Running are passed over. With pid 10 Stopped and pid 11
    // Running, only 11 is told to stop.
    if (entry.instance->GetState() != kTaskStateRunning) continue;
    try {
      if (!(stop ? entry.instance->Stop() : entry.instance->Suspend())) {
        NORVA_LOG(GetServiceLogger(), 200, "Task::ResendMissedCommandsToInstances",
                  "WP refused " << (stop ? "to stop task instance" : "to suspend task instance") << ", pid=" << pid);
      }
    } catch (...) {
      NORVA_LOG(GetServiceLogger(), 200, "Task::ResendMissedCommandsToInstances",
                (stop ? "failed to stop task instance" : "failed to suspend task instance")
                    << ", pid=" << pid << ", because of error:" << CurrentErrorText());
    }
  }
}

}  // namespace Tarsk::BL
