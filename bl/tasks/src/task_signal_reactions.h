// The task manager's reactions to the service's signals. Each handler reads
// what it needs (the settings through the director, the task table under
// its shared lock) and queues task actions; what changes an instance in the
// table at once (a worker's crash, a stored task's new information) it asks
// of the table's owner, and what changes a schedule of the scheduler. It
// owns two flags with a lock each: the mains supply as last reported, and
// the file monitor's strong mode.
//
// Locks: its two locks are leaves (nothing is called while one is held);
// the table's shared lock is let go before anything is queued or asked.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "storages/taskmgr_data.h"
#include "tarsk/signals/signal.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_manager_director.h"
#include "tarsk/bl/task_table.h"

namespace Tarsk::BL {

class TaskScheduler;

// What the reactions ask of the rest of the task manager.
struct TaskSignalServices {
  std::function<void(TaskActionPtr)> queue;
  std::function<void(TaskActionPtr)> defer;
  // The service settings the manager keeps: reloaded (`force`: even when
  // loaded), and whether scans stop when the mains supply is lost.
  std::function<void(bool force)> loadSettings;
  std::function<bool()> stopScansOnBattery;
  // Calls on the instances in the table, made by its owner.
  std::function<void(std::int32_t pid)> workerCrashed;
  std::function<void(const platform::Uuid& persistentTaskId, const TaskPersistentInfo& info)> updateTaskInfo;
};

class TaskSignalReactions {
 public:
  TaskSignalReactions(TaskSignalServices services, TaskManagerDirector& director, TaskTable& table,
                      TaskScheduler& scheduler, TaskManagerPersistentData& store)
      : services_(std::move(services)), director_(director), table_(table), scheduler_(scheduler), store_(store) {}

  void Handle(const AppSettingsChangedSignal& signal);
  void Handle(const TaskGroupSettingsChangedSignal& signal);
  void Handle(const TaskRemovedSignal& signal);
  void Handle(const TaskDataChangedSignal& signal);
  void Handle(const WPCrashedSignal& signal);
  void Handle(const NewBasesAttachedSignal& signal);
  void Handle(const BlockedHostsListChangedSignal& signal);
  void Handle(const SystemPowerStatusChangedSignal& signal);
  void Handle(const JournalsFolderChangedSignal& signal);

  // The mains supply at start-up, before any signal.
  void SetOnBattery(bool onBattery);
  bool IsStrongModeOn() const;
  void SetStrongMode(bool on);
  // Off, and the real-time file protection's settings reloaded when it was
  // on.
  void DisableStrongMode();
  void UpdateTaskInfo(const platform::Uuid& persistentTaskId);
  // A live real-time instance of the stored task reloads its settings.
  void ReloadPersistentTaskSettings(const platform::Uuid& persistentTaskId);
  // Starts, stops or resumes the predefined tasks as the policy the
  // scheduler last loaded says.
  void PerformPolicyControlledTaskAction();

 private:
  const TaskSignalServices services_;
  TaskManagerDirector& director_;
  TaskTable& table_;
  TaskScheduler& scheduler_;
  TaskManagerPersistentData& store_;

  std::mutex onBatteryLock_;
  bool onBattery_ = false;

  // Set while the file monitor runs with its strong settings; nothing in
  // this service turns it on.
  mutable std::mutex strongModeLock_;
  bool strongMode_ = false;
};

}  // namespace Tarsk::BL
