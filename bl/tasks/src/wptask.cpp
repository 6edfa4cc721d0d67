/*
 * Keeps a worker task's instances in a table keyed by process id and answers for the task as a
 * whole from what those instances report. Queries take the task's lock, walk the table and merge
 * the parts into one percentage, one finish time, one statistics record or one result. The restore
 * context lives under the same lock and is read again when an instance is recovered. The
 * serializing helpers report a BasicError as false, so recovery can fail one instance instead of
 * unwinding.
 */
#include "tarsk/bl/wptask.h"

#include <algorithm>
#include <string>

#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/task_events.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "tarsk/statistics/task_statistics_integrator.h"
#include "wptask_internal.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::kWPTaskErrorSubsystem;
using detail::OneOf;

}  // namespace

// The manager and the event source are kept as plain pointers and not deleted by the task. The
// event source may be null; if it is set it must outlive the task, because the destructor still
// calls it.
WPTask::WPTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
               std::uint32_t instanceCount, WPManager* wpManager, WPEventSource* eventSource)
    : StatefulTask(std::move(sync), persistentTaskId, runtimeTaskId),
      instanceCount_(instanceCount),
      wpManager_(wpManager),
      eventSource_(eventSource) {}

WPTask::~WPTask() {
  // A task dropped without its disposal (a restart binding that gave it up)
  // must not stay the receiver of its events.
  if (eventSource_) eventSource_->UnregisterTaskEventSink(this);
  // Nobody waits for a start forever.
  for (auto& settled : startWaiters_) settled(false);
}

// ---- Instances, statistics and results ----------------------------------------------------------

void WPTask::EnumerateInstances(WPTaskInstanceVisitor& visitor) {
  // The lock is held through every Visit call, so a visitor must not change the table or wait for
  // a thread that needs this task.
  std::lock_guard lock(*GetSyncObject());
  for (auto& [pid, entry] : instances_) visitor.Visit(pid, entry.instance->GetState());
}

// The two state checks throw to the caller. A failure after them is only logged, and the caller's
// percentage and finish time then keep the values they came in with.
void WPTask::QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                             Statistics::TaskStatisticsHolderBase& statistics) {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.empty()) throw NoInstancesError(kSource, __LINE__);
  if (OneOf(GetState(), {kTaskStatePreparedToStart, kTaskStateStarting, kTaskStateDisposed})) {
    throw InvalidOperationError(kSource, __LINE__);
  }
  try {
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    // The task is done when its last instance is, so the latest time wins: 500 and 900 give 900.
    // It stays -1 if no instance supplies a larger value.
    std::int64_t latest = -1;
    std::vector<Statistics::TaskStatisticsHolderPtr> records;
    for (auto& [pid, entry] : instances_) {
      // Each instance's record is read into a holder of the task's type.
      Statistics::TaskStatisticsHolderPtr record = statistics.Clone();
      std::uint8_t percent = 0;
      std::int64_t finish = -1;
      entry.instance->QueryStatistics(percent, finish, *record);
      sum += percent;
      ++count;
      latest = std::max(latest, finish);
      records.push_back(std::move(record));
    }
    // Merging into a clone keeps the caller's holder untouched if the integration throws halfway.
    Statistics::TaskStatisticsHolderPtr combined = statistics.Clone();
    IntegrateStatistics(records, *combined);
    statistics.Assign(*combined);
    // A whole-number mean, rounded down: instances at 40 and 75 percent give 115 / 2 = 57.
    completePercent = static_cast<std::uint8_t>(count ? sum / count : 0);
    estimatedFinishTime = latest;
  } catch (...) {
    NORVA_WPT_LOG(500, "QueryStatistics", "failed because of error: " << CurrentErrorText());
  }
}

void WPTask::IntegrateStatistics(const std::vector<Statistics::TaskStatisticsHolderPtr>& instances,
                                 Statistics::TaskStatisticsHolderBase& into) {
  if (instances.size() == 1) {
    into.Assign(*instances.front());
    return;
  }
  // Several instances (real-time protection in two workers): one record by
  // the rules of the task type.
  const auto integrator = Statistics::CreateTaskStatisticsIntegrator(into.GetType());
  for (const auto& record : instances) integrator->Add(*record);
  integrator->IntegrateInto(into);
}

// Null means the task has no instances or is not Completed. An instance that throws BaseError or
// has no result is left out, so the result may cover only some of the instances.
std::shared_ptr<TaskResultHolderBase> WPTask::QueryTaskResult() {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.empty() || GetState() != kTaskStateCompleted) return nullptr;
  std::shared_ptr<TaskResultHolderBase> result = TaskResultHolderBase::Create(GetType());
  for (auto& [pid, entry] : instances_) {
    try {
      if (auto part = entry.instance->QueryTaskResult()) result->Append(*part);
    } catch (const WPTaskInstance::BaseError& e) {
      NORVA_WPT_LOG(200, "QueryTaskResult",
                    "no result of task instance, pid=" << pid << ", error: " << e.GetFullDescription());
    }
  }
  return result;
}

// ---- Restore context and what the task classes supply --------------------------------------------

void WPTask::Accept(TaskVisitorBase& visitor) { OfferTo<WPTask>(visitor, *this); }

void WPTask::GetRestoreContext(std::vector<std::uint8_t>& context) {
  // Under the lock: the workers' saves replace it at any time.
  std::lock_guard lock(*GetSyncObject());
  context = restoreContext_;
}

void WPTask::SetRestoreContext(const std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  restoreContext_ = context;
}

// The caller gets the previous context back in the same vector, and nothing is copied while the
// lock is held.
void WPTask::SwapRestoreContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  restoreContext_.swap(context);
}

void WPTask::PrepareContext(std::vector<std::uint8_t>& context) { context.clear(); }

// False tells the caller that the context was left as it is; true means it was adapted to the
// instance with that process id.
bool WPTask::AssignInstanceContext(std::int32_t, std::vector<std::uint8_t>&) { return false; }

bool WPTask::UseLowPriorityProcess() { return false; }

// Fills a fresh vector first, so on failure `data` keeps its old content. Only BasicError becomes
// false; other exceptions reach the caller.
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
