#include "tarsk/bl/oas_task.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/events/task_events.h"
#include "wptask_internal.h"

namespace Tarsk::BL {

namespace {

constexpr char kOasSource[] = "bl/oastask";

}  // namespace

OasTask::OasTask(TaskSyncPtr sync, const platform::Uuid& runtimeTaskId, std::uint32_t instanceCount,
                 WPManager* wpManager, WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), kPersistentId, runtimeTaskId, instanceCount, wpManager, eventSource,
                         kOasSource, 21) {}

std::shared_ptr<Quenta::Serialization::IContainer> OasTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::OasTaskPackage{settings_, Settings::MakeOasTaskEnvironment(context_)});
}

void OasTask::PrepareContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  context = WriteOasTaskContext(context_);
}

bool OasTask::AssignInstanceContext(std::int32_t pid, std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  const bool special = special_.Write(context_, static_cast<std::uint32_t>(pid), context);
  if (special) {
    NORVA_LOG(GetServiceLogger(), 400, "OasTask::AssignInstanceContext",
              "special context, rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()) << ", pid=" << pid);
  }
  return special;
}

bool OasTask::OnWPCrashed(std::int32_t pid, bool recoveryAllowed) {
  {
    // special_ learns of the death before the base class handles the crash, so
    // InstancesLeftSuffice no longer goes by the dead holder if it is asked there.
    std::lock_guard lock(*GetSyncObject());
    if (special_.Holder() == static_cast<std::uint32_t>(pid)) {
      NORVA_LOG(GetServiceLogger(), 400, "OasTask::OnWPCrashed",
                "special context released, rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()) << ", pid=" << pid);
      special_.WorkerDied(static_cast<std::uint32_t>(pid));
    }
  }
  return WPTaskWithSettings::OnWPCrashed(pid, recoveryAllowed);
}

void OasTask::OnFilterStandInEnded() {
  std::lock_guard lock(*GetSyncObject());
  const TaskState state = GetState();
  // A run that has not begun, or has ended, took what was its own already.
  if (!GetWPManager() || detail::OneOf(state, {kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateStopped,
                                               kTaskStateFailed, kTaskStateCompleted, kTaskStateDisposed})) {
    return;
  }
  ReportInterruptions(GetWPManager()->TakeEndedFilterStandIns());
}

// SetState calls this before it stores the final state, so the events made here still carry the
// state the run had until now.
void OasTask::OnRunEnding(TaskState finalState) {
  WPManager* manager = GetWPManager();
  if (!manager) return;
  NORVA_LOG(GetServiceLogger(), 400, "OasTask::OnRunEnding",
            "file protection ends, rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()) << ", state=" << finalState);
  ReportInterruptions(manager->ReleaseFileFilter());
}

// Both states of an event are the current one, since an interruption does not change the task's
// state. Without an observer the log line is still written.
void OasTask::ReportInterruptions(const std::vector<FilterStandInCounts>& standIns) {
  TaskObserver* observer = GetObserver();
  const TaskState state = GetState();
  for (const FilterStandInCounts& counts : standIns) {
    NORVA_LOG(GetServiceLogger(), 300, "OasTask::ReportInterruptions",
              "protection was interrupted for " << counts.durationMs << " ms, accesses denied meanwhile "
                                                << counts.denied
                                                << ", rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()));
    if (!observer) continue;
    auto event = std::make_shared<Events::TaskStateEvent>(GetRuntimeTaskId(), kPersistentId, state, state,
                                                          std::wstring(), state_change_reason::kProtectionInterrupted);
    event->deniedAccesses = static_cast<std::uint32_t>(std::min<std::uint64_t>(counts.denied, UINT32_MAX));
    // Rounded up to whole seconds, so a short gap does not show as 0: 1 ms gives 1000 / 1000 = 1,
    // 2500 ms gives 3499 / 1000 = 3.
    event->interruptedSeconds =
        static_cast<std::uint32_t>(std::min<std::int64_t>((counts.durationMs + 999) / 1000, UINT32_MAX));
    observer->OnTaskEvent(event);
  }
}

void OasTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<OasTask>(visitor, *this)) WPTask::Accept(visitor);
}

// The first area proposes a level and the others must match it. An empty list, an empty entry or
// one differing area makes the answer custom.
Settings::ProtectionLevel OasTask::GetProtectionLevel() const {
  std::lock_guard lock(*GetSyncObject());
  const auto& areas = settings_.ScanScope.Effective();
  if (areas.empty() || !areas[0]) return Settings::kProtectionLevelCustom;
  const Settings::ProtectionLevel level = Settings::GetSecurityLevel(areas[0]->ScanSettings);
  if (level == Settings::kProtectionLevelCustom) return level;
  for (const auto& area : areas) {
    if (!area || !Settings::MatchesSecurityLevel(area->ScanSettings, level)) return Settings::kProtectionLevelCustom;
  }
  return level;
}

void OasTask::SetContext(const OasTaskContext& context) {
  std::lock_guard lock(*GetSyncObject());
  context_ = context;
  // The stored copy starts without the handover mark, whatever the caller passed.
  context_.Handover = false;
}

OasTaskContext OasTask::GetContext() const {
  std::lock_guard lock(*GetSyncObject());
  return context_;
}

std::int32_t OasTask::GetSpecialInstance() const {
  std::lock_guard lock(*GetSyncObject());
  // 0 means that no instance holds the special context.
  return static_cast<std::int32_t>(special_.Holder().value_or(0));
}

// What counts is whether the holder is still among the instances, not how many are left: with
// three workers left but the holder gone the answer is false.
bool OasTask::InstancesLeftSuffice() const {
  const std::optional<std::uint32_t> holder = special_.Holder();
  return holder && HasInstance(static_cast<std::int32_t>(*holder));
}

// Finds the instance that already holds the file filter and records it as holder of the special
// context; the first match ends the search. With none, the task is failed and disposed of, and
// false tells the caller that the run was not taken over.
bool OasTask::BindInterceptor(const std::function<bool(std::int32_t)>& holdsFilter) {
  struct Pids : WPTaskInstanceVisitor {
    std::vector<std::int32_t> pids;
    void Visit(std::int32_t pid, TaskState) override { pids.push_back(pid); }
  } instances;
  // Pids are collected first, so holdsFilter is called neither during the enumeration nor under a
  // lock taken here.
  EnumerateInstances(instances);
  const std::wstring rtid = Quenta::uuid_to_wstring(GetRuntimeTaskId());
  for (const std::int32_t pid : instances.pids) {
    if (!holdsFilter(pid)) continue;
    std::lock_guard lock(*GetSyncObject());
    std::vector<std::uint8_t> unused;
    // Called for the record it makes in special_; the bytes it produces are not needed.
    special_.Write(context_, static_cast<std::uint32_t>(pid), unused);
    NORVA_LOG(GetServiceLogger(), 400, "OasTask::BindInterceptor",
              "intercepting instance, rtid=" << rtid << ", pid=" << pid);
    return true;
  }
  NORVA_LOG(GetServiceLogger(), 200, "OasTask::BindInterceptor",
            "no instance of the task holds the file filter: the run is not taken over, rtid="
                << rtid << ", instances=" << instances.pids.size());
  {
    std::lock_guard lock(*GetSyncObject());
    FailInstances();
    // RestoreStates just stores the two values, whereas SetState would also call OnRunEnding,
    // which releases the file filter, and notify the observer.
    RestoreStates(kTaskStateFailed, GetState());
  }
  Dispose();
  return false;
}

}  // namespace Tarsk::BL
