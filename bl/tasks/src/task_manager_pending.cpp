// The task manager's operations that are declared but not built yet: its
// start-up, timers and shutdown, its signal handlers and the handling of task
// events, the task factory and the preparation of instances, the context
// assigners, the protection level, the predefined tasks policy and
// scheduling. Each raises ProductError 108 ("not supported") naming itself,
// so that nothing reports a success it did not have; an action whose handler
// is among them completes with result 6.
#include <string>

#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"

namespace Tarsk::BL {

namespace {

[[noreturn]] void NotBuilt(const char* operation) {
  throw ProductError(108, std::string(operation) + " is not available in this build", "bl/taskmanager", 0);
}

}  // namespace

void TaskManagerImpl::InitComplete() { NotBuilt("TaskManagerImpl::InitComplete"); }
void TaskManagerImpl::Shutdown() { NotBuilt("TaskManager::Shutdown"); }

void TaskManagerImpl::ProcessTaskAction(TaskActionResetReportingSettings&) {
  NotBuilt("TaskManager::ProcessTaskAction(ResetReportingSettings)");
}
void TaskManagerImpl::ProcessTaskAction(TaskActionPrepareStartTemporary&) {
  NotBuilt("TaskManager::ProcessTaskAction(PrepareStartTemporary)");
}
void TaskManagerImpl::ProcessTaskAction(TaskActionPrepareStartPersistent&) {
  NotBuilt("TaskManager::ProcessTaskAction(PrepareStartPersistent)");
}

TaskPtr TaskManagerImpl::CreateTask(TaskType, TaskSyncPtr, const platform::Uuid&, const platform::Uuid&) {
  NotBuilt("TaskManagerImpl::CreateTask");
}
void TaskManagerImpl::AssignTaskContext(Task&) { NotBuilt("TaskManagerImpl::AssignTaskContext"); }
TaskControllerPtr TaskManagerImpl::CreateTaskInstance(const TaskPersistentInfo&,
                                                      const Settings::TaskSettingsHolderBase&) {
  NotBuilt("TaskManagerImpl::CreateTaskInstance");
}

void TaskManagerImpl::Handle(const AppSettingsChangedSignal&) {
  NotBuilt("TaskManager::HandleSignal(AppSettingsChanged)");
}
void TaskManagerImpl::Handle(const TaskGroupSettingsChangedSignal&) {
  NotBuilt("TaskManager::HandleSignal(TaskGroupSettingsChanged)");
}
void TaskManagerImpl::Handle(const TaskRemovedSignal&) { NotBuilt("TaskManager::HandleSignal(TaskRemoved)"); }
void TaskManagerImpl::Handle(const TaskDataChangedSignal&) { NotBuilt("TaskManager::HandleSignal(TaskDataChanged)"); }
void TaskManagerImpl::Handle(const WPCrashedSignal&) { NotBuilt("TaskManager::HandleSignal(WPCrashed)"); }
void TaskManagerImpl::Handle(const NewBasesAttachedSignal&) { NotBuilt("TaskManager::HandleSignal(NewBasesAttached)"); }
void TaskManagerImpl::Handle(const BlockedHostsListChangedSignal&) {
  NotBuilt("TaskManager::HandleSignal(BlockedHostsListChanged)");
}
void TaskManagerImpl::Handle(const SystemPowerStatusChangedSignal&) {
  NotBuilt("TaskManager::HandleSignal(SystemPowerStatusChanged)");
}
void TaskManagerImpl::Handle(const JournalsFolderChangedSignal&) {
  NotBuilt("TaskManager::HandleSignal(JournalsFolderChanged)");
}

void TaskManagerImpl::LoadBLSettings(bool) { NotBuilt("TaskManagerImpl::LoadBLSettings"); }
void TaskManagerImpl::DisableStrongMode() { NotBuilt("TaskManagerImpl::DisableStrongMode"); }
void TaskManagerImpl::UpdateTaskInfo(const platform::Uuid&) { NotBuilt("TaskManagerImpl::UpdateTaskInfo"); }
void TaskManagerImpl::ReloadPersistentTaskSettings(const platform::Uuid&) {
  NotBuilt("TaskManagerImpl::ReloadPersistentTaskSettings");
}

void TaskManagerImpl::ProcessTaskEvent(const Events::EventPtr&) { NotBuilt("TaskManager::ProcessTaskEvent"); }

std::int32_t TaskManagerImpl::GetRealTimeProtectionLevel() { NotBuilt("TaskManagerImpl::GetRealTimeProtectionLevel"); }
void TaskManagerImpl::CheckRtpProtectionLevel() { NotBuilt("TaskManagerImpl::CheckRtpProtectionLevel"); }
void TaskManagerImpl::PerformPolicyControlledTaskAction() {
  NotBuilt("TaskManagerImpl::PerformPolicyControlledTaskAction");
}
void TaskManagerImpl::LoadTaskSchedule() { NotBuilt("TaskManagerImpl::LoadTaskSchedule"); }
void TaskManagerImpl::ProcessScheduling() { NotBuilt("TaskManagerImpl::ProcessScheduling"); }
std::int32_t TaskManagerImpl::EvaluateSchedule(ScheduledTask&, std::int64_t, std::int32_t, std::int32_t, std::int64_t) {
  NotBuilt("TaskManagerImpl::EvaluateSchedule");
}
bool TaskManagerImpl::IsDue(std::int64_t, std::int64_t, std::int64_t, std::int32_t) {
  NotBuilt("TaskManagerImpl::IsDue");
}
bool TaskManagerImpl::IsInActivationWindow(const Settings::TaskSchedule&, std::int64_t) {
  NotBuilt("TaskManagerImpl::IsInActivationWindow");
}
bool TaskManagerImpl::IsInDailyWindow(std::int64_t, std::uint32_t, std::uint32_t) {
  NotBuilt("TaskManagerImpl::IsInDailyWindow");
}
std::int64_t TaskManagerImpl::AdjustForDaylightSaving(std::int64_t, std::int64_t) {
  NotBuilt("TaskManagerImpl::AdjustForDaylightSaving");
}

void TaskManagerImpl::UpdateStatisticsCallback() { NotBuilt("TaskManager::UpdateStatisticsCallback"); }
void TaskManagerImpl::PerformHealthChecking() { NotBuilt("TaskManager::PerformHealthChecking"); }
void TaskManagerImpl::RefillRtpRecoveryAttempts() { NotBuilt("TaskManagerImpl::RefillRtpRecoveryAttempts"); }
void TaskManagerImpl::FlushReports() { NotBuilt("TaskManagerImpl::FlushReports"); }
void TaskManagerImpl::QueueDeferredActions() { NotBuilt("TaskManagerImpl::QueueDeferredActions"); }

std::size_t TaskManagerImpl::GetTasksInfo(const TaskFilter&, TaskInfoList&) {
  NotBuilt("TaskManagerImpl::GetTasksInfo");
}

bool TaskManagerImpl::IntegrityCheckFailed(const Statistics::TaskStatisticsHolderBase&) {
  NotBuilt("TaskManagerImpl::IntegrityCheckFailed");
}

namespace detail {

void OasTaskContextAssigner::Visit(OasTask&) { NotBuilt("OasTaskContextAssigner::Visit"); }
void OdsTaskContextAssigner::Visit(OdsTask&) { NotBuilt("OdsTaskContextAssigner::Visit"); }
void SCTaskContextAssigner::Visit(SCTask&) { NotBuilt("SCTaskContextAssigner::Visit"); }

}  // namespace detail

}  // namespace Tarsk::BL
