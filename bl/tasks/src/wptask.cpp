#include "tarsk/bl/wptask.h"

#include <string>

#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/task_events.h"

namespace Tarsk::BL {

namespace {

// Error subsystem of the internal errors a worker task raises.
constexpr std::int32_t kWPTaskErrorSubsystem = 6;

}  // namespace

WPTask::WPTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
               std::uint32_t instanceCount, WPManager* wpManager, WPEventSource* eventSource)
    : StatefulTask(std::move(sync), persistentTaskId, runtimeTaskId),
      instanceCount_(instanceCount),
      wpManager_(wpManager),
      eventSource_(eventSource) {}

WPTask::~WPTask() = default;

void WPTask::WorkerOperationUnavailable(const char* operation, std::uint32_t line) const {
  throw Task::BaseError(108,
                        std::string("WPTask::") + operation +
                            ": worker task instances are not available: this build has no worker-process management",
                        kSource, line);
}

void WPTask::Start() { WorkerOperationUnavailable("Start", 40); }
void WPTask::Suspend() { WorkerOperationUnavailable("Suspend", 41); }
void WPTask::Resume() { WorkerOperationUnavailable("Resume", 42); }
void WPTask::Stop() { WorkerOperationUnavailable("Stop", 43); }
void WPTask::Dispose() { WorkerOperationUnavailable("Dispose", 44); }
void WPTask::ReloadSettings() { WorkerOperationUnavailable("ReloadSettings", 45); }
void WPTask::ReloadContext() { WorkerOperationUnavailable("ReloadContext", 46); }

bool WPTask::OnWPCrashed(std::int32_t, bool) { WorkerOperationUnavailable("OnWPCrashed", 47); }

void WPTask::EnumerateInstances(WPTaskInstanceVisitor&) { WorkerOperationUnavailable("EnumerateInstances", 48); }

void WPTask::QueryStatistics(std::uint8_t&, std::int64_t&, Statistics::TaskStatisticsHolderBase&) {
  WorkerOperationUnavailable("QueryStatistics", 49);
}

void WPTask::OnWPTaskEvent(std::int32_t pid, const Events::EventPtr& event) {
  NORVA_LOG(GetServiceLogger(), 200, "WPTask::OnWPTaskEvent",
            "event dropped: worker task instances are not available, rtid="
                << Quenta::uuid_to_wstring(GetRuntimeTaskId()) << ", pid=" << pid
                << ", type=" << (event ? event->GetType() : 0));
}

void WPTask::OnBeforeDispose() {
  if (!eventSource_) return;
  NORVA_LOG(GetServiceLogger(), 500, "WPTask::OnBeforeDispose",
            "unregistering event sink, rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()));
  eventSource_->UnregisterTaskEventSink(this);
  NORVA_LOG(GetServiceLogger(), 500, "WPTask::OnBeforeDispose",
            "event sink unregistered, rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()));
}

void WPTask::Accept(TaskVisitorBase& visitor) { OfferTo<WPTask>(visitor, *this); }

void WPTask::GetRestoreContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  context = restoreContext_;
}

void WPTask::SetRestoreContext(const std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  restoreContext_ = context;
}

void WPTask::SwapRestoreContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  restoreContext_.swap(context);
}

void WPTask::PrepareContext(std::vector<std::uint8_t>& context) { context.clear(); }

bool WPTask::AssignInstanceContext(std::int32_t, std::vector<std::uint8_t>&) { return false; }

bool WPTask::UseLowPriorityProcess() { return false; }

bool WPTask::PrepareBinary(const char* where, const char* what, void (WPTask::*fill)(std::vector<std::uint8_t>&),
                           std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> fresh;
  try {
    (this->*fill)(fresh);
  } catch (const BasicError& e) {
    NORVA_LOG(
        GetServiceLogger(), 200, where,
        what << ", rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()) << ", error: " << e.GetFullDescription());
    return false;
  }
  data.swap(fresh);
  return true;
}

bool WPTask::PrepareBinarySettings(std::vector<std::uint8_t>& data) {
  return PrepareBinary("WPTask::PrepareBinarySettings", "failed to serialize task settings", &WPTask::GetSettingsData,
                       data);
}

bool WPTask::PrepareBinaryContext(std::vector<std::uint8_t>& data) {
  return PrepareBinary("WPTask::StartComplete", "failed to prepare task context", &WPTask::PrepareContext, data);
}

void WPTask::RaiseInternalError(std::uint32_t code) {
  auto event = std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), kWPTaskErrorSubsystem, code,
                                                                std::string(), std::string());
  if (TaskObserver* observer = GetObserver()) observer->OnTaskEvent(event);
}

}  // namespace Tarsk::BL
