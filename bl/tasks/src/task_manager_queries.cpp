// The task manager's lookups and the queries of the control interface and
// the director.
#include <cstdio>
#include <sstream>

#include "log_text.h"
#include "platform/fenn.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"

namespace Tarsk::BL {

namespace {

// Answers questions about task instances, mostly by finding a controller in the task table and
// copying data out while the table is locked, so callers do not work on live objects. Most lookups
// report an unknown id as false, while the statistics queries throw a ProductError. Statistics can
// also come from recently finished runs or from the report on disk. Historical information lives
// in a map under its own lock and is written to the store after each merge. The holder methods tie
// one instance's runtime id to the store's calls.
constexpr char kSource[] = "bl/taskmanager";

}  // namespace

// ---- Store rows of one instance ------------------------------------------------------------

bool RealTaskControllerPersistentDataHolder::RemoveActiveTask() { return store_.RemoveActiveTask(runtimeTaskId_); }

// The holder passes its own runtime id, so a caller cannot reach another instance's row by
// mistake.
bool RealTaskControllerPersistentDataHolder::SaveActiveTaskInfo(const TaskPersistentInfo& info) {
  return store_.SaveActiveTaskInfo(runtimeTaskId_, info);
}

// The one method here that does not pass runtimeTaskId_: the store receives just the runtime info
// and the change's user and reason, so info has to belong to this instance.
bool RealTaskControllerPersistentDataHolder::SaveActiveTaskRuntimeInfo(const TaskRuntimeInfo& info,
                                                                       const std::wstring& stateChangeUser,
                                                                       std::int32_t stateChangeReason) {
  return store_.SaveActiveTaskRuntimeInfo(info, stateChangeUser, stateChangeReason);
}

bool RealTaskControllerPersistentDataHolder::SaveRestoreContext(const std::vector<std::uint8_t>& context) {
  return store_.SaveActiveTaskRestoreContext(runtimeTaskId_, context);
}

bool RealTaskControllerPersistentDataHolder::ReadRestoreContext(std::vector<std::uint8_t>& context) {
  return store_.LoadActiveTaskRestoreContext(runtimeTaskId_, context);
}

// ---- Schedules in the log ------------------------------------------------------------------------

std::string FormatSchedule(const Settings::TaskSchedule& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // DaysOfWeek is cast below because a stream prints a char-sized value as a character and not as
  // a number.
  std::ostringstream out;
  out << "enable=" << flag(s.Enable) << "; activate_datetime=" << s.ActivateTime
      << "; deactivate_enable=" << flag(s.EnableDeactivate) << "; deactivate_datetime=" << s.DeactivateTime
      << "; frequency=" << s.Frequency << "; unit_count=" << s.UnitCount
      << "; days_of_week=" << static_cast<unsigned>(s.DaysOfWeek) << "; start_time=" << s.StartTime
      << "; duration_enable=" << flag(s.EnableDurationLimit) << "; duration=" << s.DurationLimit
      << "; suspend_enable=" << flag(s.EnableSuspend) << "; suspend_from_time=" << s.SuspendFrom
      << "; suspend_till_time=" << s.SuspendTill << "; run_missed_tasks=" << flag(s.RunMissedTasks)
      << "; randomization_enable=" << flag(s.EnableRandomizationPeriod)
      << "; randomization_period=" << s.RandomizationPeriod;
  return out.str();
}

// ---- Instances ----------------------------------------------------------------------------------------

bool TaskManagerImpl::GetRuntimeInfoByPtid(const platform::Uuid& persistentTaskId, TaskRuntimeInfo& info) {
  // The first function finds the entry, the second copies from its controller. Since info is
  // written only in the second, it keeps its old content when that one does not run.
  return taskTable_.Read([&](TaskTable& table) { return table.FindByPersistentId(persistentTaskId); },
                         [&](TaskController& c) { info = c.GetRuntimeInfo(); });
}

bool TaskManagerImpl::GetRuntimeInfo(const platform::Uuid& runtimeTaskId, TaskRuntimeInfo& info) {
  return taskTable_.Read([&](TaskTable& table) { return table.FindByRuntimeId(runtimeTaskId); },
                         [&](TaskController& c) { info = c.GetRuntimeInfo(); });
}

bool TaskManagerImpl::GetTaskInfoAndRuntimeInfo(const platform::Uuid& runtimeTaskId, TaskPersistentInfo& info,
                                                TaskRuntimeInfo& runtimeInfo) {
  // Both structures come from one controller call; with two calls a state change could fall
  // between them and the pair would not match.
  return taskTable_.Read([&](TaskTable& table) { return table.FindByRuntimeId(runtimeTaskId); },
                         [&](TaskController& c) { std::tie(info, runtimeInfo) = c.GetTaskInfoAndRuntimeInfo(); });
}

// Holds the shared table lock for the whole walk and returns the pairs by value, so the two list
// queries below build their results without the lock.
std::vector<std::pair<TaskPersistentInfo, TaskRuntimeInfo>> TaskManagerImpl::MatchingInstances(
    const TaskFilter& filter) {
  std::vector<std::pair<TaskPersistentInfo, TaskRuntimeInfo>> found;
  TableLock table(taskTable_);
  table.lock_shared();
  for (const auto& entry : taskTable_) {
    auto infos = entry.controller->GetTaskInfoAndRuntimeInfo();
    // The filter must be applied before the move, which empties infos.
    if (FilterMatches(filter, infos.first)) found.push_back(std::move(infos));
  }
  return found;
}

// Builds the list aside and swaps it in at the end. An exception leaves the caller's list
// unchanged, and a success replaces its content instead of adding to it.
std::size_t TaskManagerImpl::GetTasksRuntimeInfo(const TaskFilter& filter, TaskRuntimeInfoList& infos) {
  TaskRuntimeInfoList found;
  for (auto& [info, runtime] : MatchingInstances(filter)) {
    found.push_back(std::make_shared<TaskRuntimeInfo>(std::move(runtime)));
  }
  infos.swap(found);
  return infos.size();
}

std::size_t TaskManagerImpl::GetTasksInfo(const TaskFilter& filter, TaskInfoList& infos) {
  TaskInfoList found;
  for (auto& [info, runtime] : MatchingInstances(filter)) {
    auto item = std::make_shared<TaskInfo>();
    // Moving is fine here, as the pairs belong to the temporary result of MatchingInstances and
    // nobody else reads them.
    item->PersistentInfo = std::move(info);
    item->RuntimeInfo = std::move(runtime);
    found.push_back(std::move(item));
  }
  infos.swap(found);
  return infos.size();
}

// Looks at the table alone: a run that has left it gives error 102, even if its statistics are
// kept elsewhere.
Statistics::TaskStatisticsHolderPtr TaskManagerImpl::GetTaskStatistics(const platform::Uuid& runtimeTaskId) {
  TableLock table(taskTable_);
  table.lock_shared();
  auto it = taskTable_.FindByRuntimeId(runtimeTaskId);
  if (it == taskTable_.end()) throw ProductError(102, kSource, 1211);
  return it->controller->GetStatistics();
}

void TaskManagerImpl::GetTaskStatistics(const platform::Uuid& runtimeTaskId, bool searchReports, TaskType& type,
                                        std::vector<std::uint8_t>& statistics) {
  // Serialises fully before it assigns, so a failure on the way leaves both of the caller's
  // outputs as they were.
  auto answer = [&](const Statistics::TaskStatisticsHolderBase& holder, TaskType holderType) {
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    holder.Serialize(*container);
    statistics = Quenta::Serialization::StlDTree::ToBinary(*container);
    type = holderType;
  };
  {
    TableLock table(taskTable_);
    table.lock_shared();
    auto it = taskTable_.FindByRuntimeId(runtimeTaskId);
    if (it != taskTable_.end()) {
      auto holder = it->controller->GetStatistics();
      // A live instance without statistics is an error. It does not fall through to the report,
      // which belongs to a run still going on.
      if (!holder) throw ProductError(-1, kSource, 1240);
      answer(*holder, it->controller->GetType());
      return;
    }
    // Without searchReports just instances in the table are answered for, and neither finished
    // runs nor reports are tried.
    if (!searchReports) throw ProductError(102, kSource, 1252);
    // A run that finished lately: what the service kept answers even when
    // its report could not be written.
    if (const FinishedRun* kept = taskTable_.FindFinished(runtimeTaskId)) {
      answer(*kept->statistics, kept->type);
      return;
    }
  }
  // The table lock has been released by now, so opening and reading a report does not block the
  // table.
  Rpt::ReportManagerPtr reports = director_.GetReportManager();
  if (!reports) throw ProductError(404, kSource, 1256);
  Rpt::TaskReportControllerPtr report;
  TaskType reportType = 0;
  // Type and data are gathered in locals and handed over only when both were read.
  std::vector<std::uint8_t> data;
  try {
    report = reports->OpenTaskReportController(runtimeTaskId);
    if (report) {
      reportType = report->GetType();
      data = report->GetStatisticsData();
    }
  } catch (const BasicError& e) {
    // A BasicError is passed on as the cause of a 404. The three 404 errors here differ in their
    // last number, which tells a missing report manager, a failed read and a missing report apart.
    throw ProductError(404, kSource, 1265, &e);
  }
  if (!report) throw ProductError(404, kSource, 1268);
  type = reportType;
  statistics = std::move(data);
}

bool TaskManagerImpl::GetTaskLogin(const platform::Uuid& runtimeTaskId, TaskRunAsInfo& login) {
  return taskTable_.Read([&](TaskTable& table) { return table.FindByRuntimeId(runtimeTaskId); },
                         [&](TaskController& c) {
                           login.Enable = !c.IsDefaultAccount();
                           login.ImpersonationLogin = c.GetRunAsAccount();
                           // Cleared explicitly, so that no password leaves through this query,
                           // not even one the caller's structure held before.
                           login.ImpersonationPassword.clear();
                         });
}

bool TaskManagerImpl::GetTaskSettingsData(const platform::Uuid& runtimeTaskId, std::vector<std::uint8_t>& data) {
  return taskTable_.Read([&](TaskTable& table) { return table.FindByRuntimeId(runtimeTaskId); },
                         [&](TaskController& c) { c.GetTaskSettingsData(data); });
}

// Stores a scan's restore point if the instance is in the table, is running and is of type kOds.
// Otherwise the point is dropped without an error, so a late one that arrives while the task stops
// does not replace the last one saved.
void TaskManagerImpl::SaveRestoreContext(const platform::Uuid& runtimeTaskId,
                                         const std::vector<std::uint8_t>& context) {
  platform::fenn::CheckScope fenn;
  TableLock table(taskTable_);
  table.lock_shared();
  auto it = taskTable_.FindByRuntimeId(runtimeTaskId);
  if (it == taskTable_.end()) return;
  TaskController& controller = *it->controller;
  try {
    // State test and save share one hold of the task lock, taken after the table lock as in the
    // statistics timer.
    std::lock_guard<TaskSyncObject> taskLock(*controller.GetSyncObject());
    if (controller.GetCurrentState() == kTaskStateRunning && controller.GetType() == Settings::task_type::kOds) {
      controller.SaveTaskRestoreContext(context);
    }
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 500, "TaskManager::SaveRestoreContext", "error occured: " << e.GetFullDescription());
  }
}

// ---- Historical information ------------------------------------------------------------------------------

bool TaskManagerImpl::GetHistoricalInfo(const platform::Uuid& persistentTaskId, TaskHistoricalInfo& info) {
  std::lock_guard lock(historicalInfoLock_);
  auto it = historicalInfo_.find(persistentTaskId);
  if (it == historicalInfo_.end()) return false;
  info = it->second;
  return true;
}

// Changes the map only and does not write the store; the value gets there with the next
// UpdateHistoricalInfo for the same task. A task without an entry gives false, and none is
// created.
bool TaskManagerImpl::SetLastFinalState(const platform::Uuid& persistentTaskId, TaskState state) {
  std::lock_guard lock(historicalInfoLock_);
  auto it = historicalInfo_.find(persistentTaskId);
  if (it == historicalInfo_.end()) return false;
  it->second.LastFinalState = state;
  return true;
}

// Merges a possibly partial update into the kept entry and saves the merged copy after releasing
// the lock. The result speaks for the store alone: when saving fails, the map has already changed.
bool TaskManagerImpl::UpdateHistoricalInfo(const TaskHistoricalInfo& info) {
  TaskHistoricalInfo merged;
  {
    std::lock_guard lock(historicalInfoLock_);
    // For a task not seen before, info is stored as it is, unset fields included.
    auto [it, inserted] = historicalInfo_.try_emplace(info.PersistentTaskId, info);
    TaskHistoricalInfo& kept = it->second;
    if (!inserted) {
      // A nil id, an unknown state or a negative time means "not given" and keeps the old value.
      // With a kept start time of 5000, an update with start -1 and finish 6000 ends as 5000 and
      // 6000. Zero counts as a given time.
      if (!info.LastRuntimeTaskId.IsNil()) kept.LastRuntimeTaskId = info.LastRuntimeTaskId;
      if (info.LastFinalState != kTaskStateUnknown) kept.LastFinalState = info.LastFinalState;
      if (info.LastStartTime >= 0) kept.LastStartTime = info.LastStartTime;
      if (info.LastFinishTime >= 0) kept.LastFinishTime = info.LastFinishTime;
      if (info.LastCompletedTime >= 0) kept.LastCompletedTime = info.LastCompletedTime;
      // Has no "not given" value and is overwritten each time, so a partial update must carry the
      // right percentage too.
      kept.LastCompletePercent = info.LastCompletePercent;
    }
    merged = kept;
  }
  return persistentData_.SaveTaskHistoricalInfo(merged);
}

// ---- Times of the important actions, settings cache, strong mode --------------------------------------------

std::int64_t TaskManagerImpl::GetLastFullScanTime() {
  return persistentData_.GetImportantActionCompletionTime(ImportantAction::FullScan);
}

std::int64_t TaskManagerImpl::GetLastBasesUpdateTime() { return persistentData_.GetLastBasesUpdateTime(); }

std::int64_t TaskManagerImpl::GetLastCriticalAreasScanTime() { return persistentData_.GetLastCriticalAreasScanTime(); }

std::int64_t TaskManagerImpl::GetLastBasesUpdateAttempt(TaskRuntimeInfo& info) {
  return persistentData_.GetLastBasesUpdateAttemptTime(info);
}

// The class is tested by bits, protection first: a type with both bits gets the protection
// setting, and one with neither gets 0, meaning no attempts.
std::uint16_t TaskManagerImpl::GetRecoveryAttempts(TaskType type) const {
  std::lock_guard lock(blSettingsLock_);
  if (type & kProtectionTaskClass) return rtpRecoveryAttempts_;
  if (type & kScanTaskClass) return odsRecoveryAttempts_;
  return 0;
}

}  // namespace Tarsk::BL
