// The commands a worker task passes to every instance, and its disposal.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "wptask_internal.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;
using detail::OneOf;

}  // namespace

// ---- Commands to every instance ---------------------------------------------------------------

namespace {

// Runs `call` on every instance `qualifies` lets through, in table order;
// false when one refused or failed (each logged, the loop goes on).
template <typename Table, typename Qualifies, typename Call>
bool RunOnInstances(const char* operation, const platform::Uuid& runtimeTaskId, Table& instances,
                    Qualifies&& qualifies, Call&& call) {
  bool allAccepted = true;
  for (auto& [pid, entry] : instances) {
    // An instance that is passed over does not count as a refusal, so the answer is true when none
    // qualifies. With pid 10 Running and pid 11 Suspended, a suspend calls only 10 and returns its
    // answer.
    if (!qualifies(entry.instance->GetState())) continue;
    try {
      if (!call(*entry.instance, pid)) allAccepted = false;
    } catch (...) {
      NORVA_LOG(GetServiceLogger(), 200, std::string("WPTask::") + operation,
                "task instance failed, rtid=" << IdText(runtimeTaskId) << ", pid=" << pid
                                              << ", error: " << CurrentErrorText());
      allAccepted = false;
    }
  }
  return allAccepted;
}

// The predicate copies the states into its own vector, because the array behind an
// initializer_list is temporary and must not be relied on by a returned lambda.
auto InStates(std::initializer_list<TaskState> states) {
  return [v = std::vector<TaskState>(states)](TaskState s) { return std::find(v.begin(), v.end(), s) != v.end(); };
}

auto Every() {
  return [](TaskState) { return true; };
}

}  // namespace

// Expects the lock to be held. An empty table is reported first, whatever the state. The line
// number comes from the caller so that the error points at the command and not at this helper.
void WPTask::CheckCommand(std::initializer_list<TaskState> allowed, std::uint32_t line) const {
  if (instances_.empty()) throw NoInstancesError(kSource, line);
  if (!OneOf(GetState(), allowed)) throw InvalidOperationError(kSource, line);
}

// The task's state moves only if every instance called has accepted. After a refusal or failure it
// stays as it was and the caller gets InstanceFailedError, while the instances that did accept
// have already been given the command and are not called back.
template <typename Qualifies, typename Call>
void WPTask::CommandInstances(const char* operation, TaskState next, Qualifies&& qualifies, Call&& call) {
  // The caller holds the lock and has prepared what the command sends.
  if (!RunOnInstances(operation, GetRuntimeTaskId(), instances_, qualifies, call)) {
    throw InstanceFailedError(kSource, __LINE__);
  }
  // Unknown stands for "leave the state alone", which ReloadContext uses. The other commands set a
  // state of transition here, and the instances' later reports decide what follows it.
  if (next != kTaskStateUnknown) SetState(next);
}

void WPTask::Suspend() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning}, __LINE__);
  CommandInstances("Suspend", kTaskStateSuspending, InStates({kTaskStateRunning}),
                   [](WPTaskInstance& instance, std::int32_t) { return instance.Suspend(); });
}

void WPTask::Resume() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateSuspended}, __LINE__);
  CommandInstances("Resume", kTaskStateResuming, InStates({kTaskStateSuspended}),
                   [](WPTaskInstance& instance, std::int32_t) { return instance.Resume(); });
}

void WPTask::Stop() {
  std::lock_guard lock(*GetSyncObject());
  // Recovering is let through here and narrowed just below. InterruptedByItsInstances locks the
  // same sync object again, so that object has to allow repeated locking by one thread.
  CheckCommand({kTaskStateRunning, kTaskStateSuspended, kTaskStateRecovering}, __LINE__);
  // A crash recovery is not stopped; a task whose live instances reported
  // their protection interrupted is.
  if (GetState() == kTaskStateRecovering && !InterruptedByItsInstances())
    throw InvalidOperationError(kSource, __LINE__);
  // Recovering is among the instance states because live instances whose protection is interrupted
  // are in it; without it such a task would turn to Stopping with those instances never told.
  CommandInstances("Stop", kTaskStateStopping, InStates({kTaskStateRunning, kTaskStateSuspended, kTaskStateRecovering}),
                   [](WPTaskInstance& instance, std::int32_t pid) {
                     const bool accepted = instance.Stop();
                     if (!accepted) NORVA_WPT_LOG(200, "Stop", "WP refused to stop task instance, pid=" << pid);
                     return accepted;
                   });
}

void WPTask::ReloadSettings() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning, kTaskStateSuspended}, __LINE__);
  std::vector<std::uint8_t> settings;
  // Serializing comes before the first instance is called, so a failure here leaves the instances
  // and the task's state unchanged.
  try {
    GetSettingsData(settings);
  } catch (const BasicError& e) {
    NORVA_WPT_LOG(200, "ReloadSettings",
                  "failed to serialize task settings, rtid=" << IdText(GetRuntimeTaskId())
                                                             << ", error: " << e.GetFullDescription());
    throw InstanceFailedError(kSource, __LINE__, &e);
  }
  // Every instance is asked: one that cannot reload in its state refuses.
  CommandInstances("ReloadSettings", kTaskStateReloading, Every(),
                   [&](WPTaskInstance& instance, std::int32_t) { return instance.ReloadSettings(settings); });
}

// Unlike ReloadSettings, this leaves the task in its state: a Suspended task stays Suspended while
// its instances take the new context.
void WPTask::ReloadContext() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning, kTaskStateSuspended}, __LINE__);
  std::vector<std::uint8_t> context;
  try {
    PrepareContext(context);
  } catch (const BasicError& e) {
    NORVA_WPT_LOG(200, "ReloadContext",
                  "failed to prepare context, rtid=" << IdText(GetRuntimeTaskId())
                                                     << ", error: " << e.GetFullDescription());
    throw InstanceFailedError(kSource, __LINE__, &e);
  }
  const std::wstring rtid = IdText(GetRuntimeTaskId());
  CommandInstances("ReloadContext", kTaskStateUnknown, Every(),
                   [&](WPTaskInstance& instance, std::int32_t pid) {
                     // One vector serves all instances in table order, and a change made for one
                     // pid is still in it for the next. An override must therefore write its
                     // special part anew for each pid and not count on the context as
                     // PrepareContext left it.
                     if (AssignInstanceContext(pid, context)) {
                       NORVA_WPT_LOG(500, "ReloadContext", "special context assigned to the task instance, pid=" << pid);
                     }
                     const bool accepted = instance.ReloadContext(context);
                     if (!accepted) {
                       NORVA_WPT_LOG(200, "ReloadContext",
                                     "working process, pid=" << pid << ", refused to reload task context, rtid=" << rtid);
                     }
                     return accepted;
                   });
}

// ---- Dispose -----------------------------------------------------------------------------------

void WPTask::OnBeforeDispose() {
  // The destructor unregisters the same sink again, so the event source has to accept a sink it no
  // longer holds.
  if (!eventSource_) return;
  NORVA_WPT_LOG(500, "OnBeforeDispose", "unregistering event sink, rtid=" << IdText(GetRuntimeTaskId()));
  eventSource_->UnregisterTaskEventSink(this);
  NORVA_WPT_LOG(500, "OnBeforeDispose", "event sink unregistered, rtid=" << IdText(GetRuntimeTaskId()));
}

// A call in an unsuitable state is logged and ignored instead of throwing, unlike the commands
// above. Only a Stopped, Failed or Completed task gets past the checks, so a Running one must be
// stopped first.
void WPTask::Dispose() {
  std::lock_guard lock(*GetSyncObject());
  const std::wstring rtid = IdText(GetRuntimeTaskId());
  const TaskState state = GetState();
  if (state == kTaskStateDisposed) {
    NORVA_WPT_LOG(200, "Dispose", "task has been already disposed, rtid=" << rtid);
    return;
  }
  if (!OneOf(state, {kTaskStateStopped, kTaskStateFailed, kTaskStateCompleted})) {
    NORVA_WPT_LOG(300, "Dispose", "can't dispose task in such state, rtid=" << rtid << ", state=" << state);
    return;
  }
  // Disposal goes on past refusals and exceptions: one worker that does not answer must not keep
  // the others, or the task itself, from being disposed.
  for (auto& [pid, entry] : instances_) {
    try {
      if (entry.instance->Dispose()) {
        NORVA_WPT_LOG(500, "Dispose", "task instance disposed, rtid=" << rtid << ", pid=" << pid);
      } else {
        NORVA_WPT_LOG(300, "Dispose", "WP refused to dispose task instance, rtid=" << rtid << ", pid=" << pid);
      }
    } catch (...) {
      NORVA_WPT_LOG(200, "Dispose",
                    "failed to dispose task instance, rtid=" << rtid << ", pid=" << pid
                                                             << ", because of error:" << CurrentErrorText());
    }
  }
  // The instances are dropped whatever they answered. From here on, commands and statistics
  // queries end in NoInstancesError and QueryTaskResult returns null.
  instances_.clear();
  SetState(kTaskStateDisposed);
}

}  // namespace Tarsk::BL
