// The task manager's reactions to the service's signals: the handler the
// director subscribes. Each reaction reads what it needs (the settings
// through the director, the task table under its shared lock) and queues
// task actions on the action processor; what changes an instance in the
// table at once (a worker's crash, a stored task's new information) it asks
// of the processor, and what changes a schedule of the scheduler. It owns
// two flags with a lock each: the mains supply as last reported, and the
// file monitor's strong mode.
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
class TaskActionProcessor;

// What the reactions ask of the rest of the task manager.
struct TaskSignalServices {
  // The service settings the manager keeps: reloaded (`force`: even when
  // loaded), and whether scans stop when the mains supply is lost.
  std::function<void(bool force)> loadSettings;
  std::function<bool()> stopScansOnBattery;
};

class TaskSignalReactions final : public SignalHandler<AppSettingsChangedSignal>,
                                  public SignalHandler<TaskGroupSettingsChangedSignal>,
                                  public SignalHandler<TaskRemovedSignal>,
                                  public SignalHandler<TaskDataChangedSignal>,
                                  public SignalHandler<WPCrashedSignal>,
                                  public SignalHandler<FilterStandInEndedSignal>,
                                  public SignalHandler<NewBasesAttachedSignal>,
                                  public SignalHandler<BlockedHostsListChangedSignal>,
                                  public SignalHandler<SystemPowerStatusChangedSignal>,
                                  public SignalHandler<JournalsFolderChangedSignal> {
 public:
  TaskSignalReactions(TaskSignalServices services, TaskManagerDirector& director, TaskTable& table,
                      TaskActionProcessor& processor, TaskScheduler& scheduler, TaskManagerPersistentData& store)
      : services_(std::move(services)),
        director_(director),
        table_(table),
        processor_(processor),
        scheduler_(scheduler),
        store_(store) {}

  void Handle(const AppSettingsChangedSignal& signal) override;
  void Handle(const TaskGroupSettingsChangedSignal& signal) override;
  void Handle(const TaskRemovedSignal& signal) override;
  void Handle(const TaskDataChangedSignal& signal) override;
  void Handle(const WPCrashedSignal& signal) override;
  void Handle(const FilterStandInEndedSignal& signal) override;
  void Handle(const NewBasesAttachedSignal& signal) override;
  void Handle(const BlockedHostsListChangedSignal& signal) override;
  void Handle(const SystemPowerStatusChangedSignal& signal) override;
  void Handle(const JournalsFolderChangedSignal& signal) override;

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
  TaskActionProcessor& processor_;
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
