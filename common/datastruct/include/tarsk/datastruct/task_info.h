// Records through which the main service describes tasks to its clients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "quenta/serialization/stldtree.h"
#include "tool/error.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk {

// A stored task.
struct TaskPersistentInfo {
  platform::Uuid PersistentTaskId;
  TaskType Type = 0;
  TaskCategory Category = kTaskCategoryUnknown;
  std::wstring Name;
  std::wstring Alias;
  std::wstring Description;
  std::int64_t CreationTime;  // the construction time unless given

  TaskPersistentInfo();
  TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category);
  TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category, std::wstring name,
                     std::wstring description);
  TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category, std::wstring name,
                     std::wstring alias, std::wstring description);
  TaskPersistentInfo(const platform::Uuid& id, TaskType type, TaskCategory category, std::wstring name,
                     std::wstring alias, std::wstring description, std::int64_t creationTime);

  friend bool operator==(const TaskPersistentInfo&, const TaskPersistentInfo&) = default;
};

// One running or finished instance.
struct TaskRuntimeInfo {
  platform::Uuid PersistentTaskId;
  platform::Uuid RuntimeTaskId;
  TaskState CurrentState = kTaskStateUnknown;
  TaskState PreviousState = kTaskStateUnknown;
  std::uint8_t CompletePercent = 0;
  std::int64_t StartTime = kTimeNotSet;
  std::int64_t EstimatedFinishTime = kTimeNotSet;

  TaskRuntimeInfo() = default;
  TaskRuntimeInfo(const platform::Uuid& persistentId, const platform::Uuid& runtimeId, TaskState current,
                  TaskState previous, std::uint8_t completePercent, std::int64_t startTime,
                  std::int64_t estimatedFinishTime);

  friend bool operator==(const TaskRuntimeInfo&, const TaskRuntimeInfo&) = default;
};

// The last completed run of a stored task.
struct TaskHistoricalInfo {
  platform::Uuid PersistentTaskId;
  platform::Uuid LastRuntimeTaskId;
  TaskState LastFinalState = kTaskStateUnknown;
  std::int64_t LastStartTime = kTimeNotSet;
  std::int64_t LastFinishTime = kTimeNotSet;
  std::int64_t LastCompletedTime = kTimeNotSet;
  std::uint8_t LastCompletePercent = 0;

  TaskHistoricalInfo() = default;
  TaskHistoricalInfo(const platform::Uuid& persistentId, const platform::Uuid& lastRuntimeId, TaskState lastFinal,
                     std::int64_t lastStart, std::int64_t lastFinish, std::int64_t lastCompleted,
                     std::uint8_t lastCompletePercent);

  friend bool operator==(const TaskHistoricalInfo&, const TaskHistoricalInfo&) = default;
};

struct TaskInfo {
  TaskPersistentInfo PersistentInfo;
  TaskRuntimeInfo RuntimeInfo;
  TaskHistoricalInfo HistoricalInfo;
  Settings::TaskSchedule ActualSchedule;

  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

using TaskInfoList = std::vector<std::shared_ptr<TaskInfo>>;
using TaskRuntimeInfoList = std::vector<std::shared_ptr<TaskRuntimeInfo>>;

// Each Load reads into a copy of the record and assigns it only when every
// key was read, so a failed read leaves the caller's record as it was. A list
// is read into new default-constructed elements and replaces the caller's
// vector only after every element was read. A list with a null element
// cannot be saved (InvalidDataError).
void Save(Quenta::Serialization::IContainer& container, const TaskPersistentInfo& info);
void Load(const Quenta::Serialization::IContainer& container, TaskPersistentInfo& info);
void Save(Quenta::Serialization::IContainer& container, const TaskRuntimeInfo& info);
void Load(const Quenta::Serialization::IContainer& container, TaskRuntimeInfo& info);
void Save(Quenta::Serialization::IContainer& container, const TaskHistoricalInfo& info);
void Load(const Quenta::Serialization::IContainer& container, TaskHistoricalInfo& info);
void Save(Quenta::Serialization::IContainer& container, const TaskInfo& info);
void Load(const Quenta::Serialization::IContainer& container, TaskInfo& info);
void Save(Quenta::Serialization::IContainer& container, const TaskInfoList& list);
void Load(const Quenta::Serialization::IContainer& container, TaskInfoList& list);
void Save(Quenta::Serialization::IContainer& container, const TaskRuntimeInfoList& list);
void Load(const Quenta::Serialization::IContainer& container, TaskRuntimeInfoList& list);

// A UUID as a child container at `tag` holding key 1 "UUID" with the 11-slot array.
void WriteUuidField(Quenta::Serialization::IContainer& container, const Quenta::Serialization::Tag& tag,
                    const platform::Uuid& id);
void ReadUuidField(const Quenta::Serialization::IContainer& container, const Quenta::Serialization::Tag& tag,
                   platform::Uuid& id);

// Decodes a record returned by the control interface as `size` bytes of
// binary form at `bytes` (the task information of a task, for one). Returns 0
// and sets `record` on success; -1 for a null buffer or any failure other
// than a ProductError; for a ProductError, the low 16 bits of its code as a
// signed value, or -1 when it carries no record or those bits are 0, so that
// a failure is never reported as success. When `release` is given it is
// called on the non-null buffer in every case.
template <typename Record>
std::int32_t DecodeRpcBlob(std::uint32_t size, std::uint8_t* bytes, Record& record,
                           void (*release)(void*) = nullptr) {
  if (!bytes) return -1;
  std::int32_t status = -1;
  try {
    auto container = Quenta::Serialization::StlDTree::CreateContainer(bytes, size);
    Record decoded;
    Load(*container, decoded);
    record = std::move(decoded);
    status = 0;
  } catch (const ProductError& e) {
    const auto code = static_cast<std::int16_t>(e.code() & 0xFFFFu);
    status = (e.record() && code != 0) ? code : -1;
  } catch (const std::exception&) {
    status = -1;
  }
  if (release) release(bytes);
  return status;
}

}  // namespace Tarsk
