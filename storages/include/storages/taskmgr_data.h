// The task manager's store "taskmgr.dat": active task instances with their
// runtime information and restore context, the scheduler's last start of
// every persistent task, the completion times of the important actions and
// the last-run summary of every persistent task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quenta/opl/schema.h"
#include "quenta/util/uuid_helpers.h"
#include "tarsk/datastruct/task_info.h"

namespace Tarsk::BL {

// One row per active task instance.
struct ActiveTaskRecord {
  std::int64_t rowid = -1;
  std::string rtid;
  std::string ptid;
  std::int32_t category = 0;
  std::int32_t type = 0;
  std::wstring name;
  std::wstring alias;
  std::wstring desc;

  ActiveTaskRecord() = default;
  ActiveTaskRecord(const Quenta::UUID& runtime_id, const TaskPersistentInfo& info);
  explicit ActiveTaskRecord(const Quenta::UUID& runtime_id);
  // The persistent identifier parsed from ptid; CreationTime is now.
  TaskPersistentInfo ToPersistentInfo() const;
};

struct ActiveTaskRuntimeInfoRecord {
  std::int64_t rowid = -1;
  std::string rtid;
  std::int32_t currentState = 0;
  std::int32_t previousState = 0;
  unsigned char completePercent = 0;
  std::int64_t startTime = -1;
  std::int64_t estimatedFinishTime = -1;
  std::wstring stateChangeUser;
  std::int32_t stateChangeReason = 0;

  ActiveTaskRuntimeInfoRecord() = default;
  ActiveTaskRuntimeInfoRecord(const TaskRuntimeInfo& info, std::wstring user, std::int32_t reason);
  explicit ActiveTaskRuntimeInfoRecord(const Quenta::UUID& runtime_id);
  // PersistentTaskId is the nil UUID: the table does not hold it.
  TaskRuntimeInfo ToRuntimeInfo() const;
};

struct ActiveTaskRestoreContextRecord {
  std::int64_t rowid = -1;
  std::string rtid;
  std::vector<unsigned char> restoreContext;

  ActiveTaskRestoreContextRecord() = default;
  ActiveTaskRestoreContextRecord(const Quenta::UUID& runtime_id, std::vector<unsigned char> context);
};

struct SchedulingHistoryRecord {
  std::int64_t rowid = -1;
  std::wstring ptid;
  std::int64_t last_scheduled_time = -1;

  SchedulingHistoryRecord() = default;
  SchedulingHistoryRecord(std::wstring id, std::int64_t time) : ptid(std::move(id)), last_scheduled_time(time) {}
};

struct ImpotantActionCompletionRecord {
  std::int64_t rowid = -1;
  std::int32_t action = 0;
  std::int64_t completion_time = -1;
  std::vector<unsigned char> additional_data;

  ImpotantActionCompletionRecord() = default;
  ImpotantActionCompletionRecord(std::int32_t a, std::int64_t t, std::vector<unsigned char> d)
      : action(a), completion_time(t), additional_data(std::move(d)) {}
};

struct TaskHistoricalInfoRecord {
  std::int64_t rowid = -1;
  std::string PersistentTaskId;
  std::string LastRuntimeTaskId;
  std::int32_t LastFinalState = 0;
  std::int64_t LastStartTime = -1;
  std::int64_t LastFinishTime = -1;
  std::int64_t LastCompletedTime = -1;
  unsigned char LastCompletePercent = 0;

  TaskHistoricalInfoRecord() = default;
  explicit TaskHistoricalInfoRecord(const TaskHistoricalInfo& info);
  TaskHistoricalInfo ToHistoricalInfo() const;
};

// The six tables of "taskmgr.dat", in this order.
struct Schema {
  static void declare(Quenta::opl::schema<Schema>& s);
};

enum ImportantAction : std::int32_t {
  FullScan = 1,
  BasesUpdate = 2,
  CriticalAreasScan = 3,
  BasesUpdateAttempt = 4,
};

class TaskManagerPersistentDataImpl;

// Copies share one store. Bool operations give false on any failure and
// then leave their outputs untouched; getters give -1 on any failure.
class TaskManagerPersistentData {
 public:
  using ActiveTaskMap = std::map<Quenta::UUID, TaskPersistentInfo, Quenta::uuid_less_t>;
  using HistoricalInfoMap = std::map<Quenta::UUID, TaskHistoricalInfo, Quenta::uuid_less_t>;

  // The store of "<data folder>/Data/taskmgr.dat", the path taken at Open.
  TaskManagerPersistentData();
  // The store of the given file.
  explicit TaskManagerPersistentData(std::wstring path);

  // Opens the file (created, owner only, when missing), creates the tables
  // it lacks and loads the important actions, recording the time of this
  // open for the full scan and the bases update when the file has none.
  bool Open();

  bool SaveActiveTaskInfo(const Quenta::UUID& runtime_id, const TaskPersistentInfo& info);
  bool RemoveActiveTask(const Quenta::UUID& runtime_id);
  bool SaveActiveTaskRuntimeInfo(const TaskRuntimeInfo& info, const std::wstring& user, std::int32_t reason);
  bool SaveActiveTaskRestoreContext(const Quenta::UUID& runtime_id, const std::vector<unsigned char>& context);
  // Rows that cannot be read (a bad identifier text) are logged and skipped.
  bool LoadActiveTasks(ActiveTaskMap& tasks);
  bool LoadActiveTaskRuntimeInfo(const Quenta::UUID& runtime_id, TaskRuntimeInfo& info, std::wstring& user,
                                 std::int32_t& reason);
  bool LoadActiveTaskRestoreContext(const Quenta::UUID& runtime_id, std::vector<unsigned char>& context);

  void UpdateLastScheduledTime(const Quenta::UUID& persistent_id, std::int64_t time);
  std::int64_t GetLastScheduledTime(const Quenta::UUID& persistent_id);
  void RemoveSchedulingHistory(const Quenta::UUID& persistent_id);

  bool SaveTaskHistoricalInfo(const TaskHistoricalInfo& info);
  bool RemoveTaskHistoricalInfo(const Quenta::UUID& persistent_id);
  // Rows that cannot be read are logged and skipped.
  bool LoadTaskHistoricalInfo(HistoricalInfoMap& infos);

  void UpdateImportantActionCompletion(std::int32_t action, std::int64_t time, const std::vector<unsigned char>& data);
  std::int64_t GetImportantActionCompletion(std::int32_t action, std::vector<unsigned char>& data);
  std::int64_t GetImportantActionCompletionTime(std::int32_t action);

  void UpdateLastFullScanTime(std::int64_t time);
  void UpdateLastBasesUpdateTime(std::int64_t time);
  void UpdateLastCriticalAreasScanTime(std::int64_t time);
  void UpdateLastBasesUpdateAttemptTime(std::int64_t time, const TaskRuntimeInfo& info);
  std::int64_t GetLastBasesUpdateTime();
  std::int64_t GetLastCriticalAreasScanTime();
  std::int64_t GetLastBasesUpdateAttemptTime(TaskRuntimeInfo& info);

 private:
  std::shared_ptr<TaskManagerPersistentDataImpl> impl_;
};

}  // namespace Tarsk::BL
