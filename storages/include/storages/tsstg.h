// "taskset.cfg": the persistent tasks. Every task owns one row in each of
// the tables "info", "settings", "schedule" and "runas", keyed by the text
// of its persistent identifier ("tuid"). Keeps the file's path; every
// operation opens the file and closes it, unless a hold keeps it open
// (storages/store_connection.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "quenta/opl/schema.h"
#include "storages/store_connection.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::Stg {

struct TaskInfo {
  std::int64_t rowid = -1;
  std::wstring tuid;  // a new identifier's text in a record built in memory
  std::int32_t category = 2;
  std::int32_t type = 8193;
  std::wstring name;
  std::wstring desc;
  std::wstring alias;
  std::int64_t creationdate;  // now

  TaskInfo();
  TaskInfo(const platform::Uuid& id, const TaskPersistentInfo& info);
  TaskPersistentInfo ToPersistentInfo() const;
};

struct TaskSettings {
  std::int64_t rowid = -1;
  std::wstring tuid;
  std::vector<unsigned char> data;
};
struct TaskSchedule {
  std::int64_t rowid = -1;
  std::wstring tuid;
  std::vector<unsigned char> data;
};
struct TaskRunAsInfo {
  std::int64_t rowid = -1;
  std::wstring tuid;
  std::vector<unsigned char> data;
};

struct TaskSchema {
  static void declare(Quenta::opl::schema<TaskSchema>& s);
};

class TaskStorage {
 public:
  class PredicateBase {
   public:
    virtual bool operator()(const TaskPersistentInfo& info) const = 0;

   protected:
    ~PredicateBase() = default;
  };

  template <class F>
  class Predicate final : public PredicateBase {
   public:
    explicit Predicate(F& f) : f_(f) {}
    bool operator()(const TaskPersistentInfo& info) const override { return f_(info); }

   private:
    F& f_;
  };

  explicit TaskStorage(std::wstring path) : connection_(std::move(path)) {}

  // True when the file opens and holds all four tables; never raises.
  bool IsValid() const;
  // Keeps the file open for every operation until the hold goes.
  Storages::StoreHold Hold();
  // Creates the file and the tables it lacks (first-run provisioning); with
  // `hide`, makes the file owner only.
  void Create(bool hide);

  // One row in each table, one transaction; a stored identifier fails the
  // whole addition (StorageError).
  void AddTask(const TaskPersistentInfo& info, const Settings::TaskSettingsHolderBase& settings,
               const Settings::TaskSchedule& schedule, const Tarsk::TaskRunAsInfo& runas);

  // Out records are written only when the result is true.
  bool GetTaskInfo(const platform::Uuid& id, TaskPersistentInfo& info) const;
  // Rewrites the row; false (nothing inserted) when there is none. The
  // identifier is `id`, not info.PersistentTaskId.
  bool SetTaskInfo(const platform::Uuid& id, const TaskPersistentInfo& info);
  // type 0: taken from the "info" row. ProductError 102 when the task (or
  // its settings row) does not exist.
  Settings::TaskSettingsHolderPtr GetTaskSettings(const platform::Uuid& id, TaskType type = 0) const;
  bool SetTaskSettings(const platform::Uuid& id, const Settings::TaskSettingsHolderBase& settings);
  bool GetTaskSchedule(const platform::Uuid& id, Settings::TaskSchedule& schedule) const;
  bool SetTaskSchedule(const platform::Uuid& id, const Settings::TaskSchedule& schedule);
  bool GetTaskRunAsInfo(const platform::Uuid& id, Tarsk::TaskRunAsInfo& runas) const;
  // Replaces the task's run-as row; ProductError 102 (nothing stored) when
  // the task does not exist.
  bool SetTaskRunAsInfo(const platform::Uuid& id, const Tarsk::TaskRunAsInfo& runas);
  // Deletes the task's rows in one transaction; true when any row went.
  bool RemoveTask(const platform::Uuid& id);

  // The tasks the predicate accepts. A row that cannot be read (a bad
  // identifier text) is logged and skipped.
  std::unique_ptr<std::vector<TaskPersistentInfo>> FindTasks(const PredicateBase& predicate) const;
  template <class F>
  std::unique_ptr<std::vector<TaskPersistentInfo>> FindTasks(F& f) const {
    Predicate<F> p(f);
    return FindTasks(static_cast<const PredicateBase&>(p));
  }

  const std::wstring& Path() const { return connection_.Path(); }

 private:
  using Database = Storages::StoreConnection<TaskSchema>::Database;
  Storages::StoreConnection<TaskSchema> connection_;
};

}  // namespace Tarsk::Stg
