// The task manager's operations that are declared but not built yet: the
// restart binding, the scheduler, the integrity check's verdict from its
// statistics, and the visits of the real-time protection and script-checking
// task classes (which no task of this build can be: the factory does not
// make them yet). Each raises ProductError 108 ("not supported") naming
// itself, so that nothing reports a success it did not have; an action
// whose handler is among them completes with result 6, and start-up, the
// timers and the signal handlers log the failure and go on.
#include <string>

#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"

namespace Tarsk::BL {

namespace {

[[noreturn]] void NotBuilt(const char* operation) {
  throw ProductError(108, std::string(operation) + " is not available in this build", "bl/taskmanager", 0);
}

}  // namespace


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

bool TaskManagerImpl::IntegrityCheckFailed(const Statistics::TaskStatisticsHolderBase&) {
  NotBuilt("TaskManagerImpl::IntegrityCheckFailed");
}

namespace detail {

void SCTaskContextAssigner::Visit(SCTask&) { NotBuilt("SCTaskContextAssigner::Visit"); }
void RtpTaskProtectionLevelRetriever::Visit(SCTask&) { NotBuilt("RtpTaskProtectionLevelRetriever::Visit(SCTask)"); }

}  // namespace detail

}  // namespace Tarsk::BL
