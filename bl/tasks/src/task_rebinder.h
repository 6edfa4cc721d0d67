// The task manager's restart binding: after a restart of the service, the
// task instances still running in workers are bound to new task objects and
// controllers, and the stored records of instances that did not survive are
// dropped (their real-time tasks started again). One run, in seven phases:
//
//   1 LoadOldRecords        what the store kept of the earlier run's instances
//   2 BindRunningInstances  the instances the workers still run, each bound
//                           to a task object
//   3 RestoreStates         their states, and the commands they missed
//   4 MatchRecords          each old record taken over or a zombie; the
//                           bases folders of runs that did not survive go
//   5 AdoptRestored         a controller and the report for each taken over
//   6 AddToTable            into the task table (through the manager's
//                           action processor); those that ended meanwhile
//                           are disposed of
//   7 DropZombies           a zombie real-time task starts again; unused
//                           records leave the store
//
//   TaskRebinder(services, director, store).Run();
//
// It runs once, at start-up, before the actions queue drains: it owns no
// lock and takes none but the table's (in AddToTable, through `adopt`).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "storages/taskmgr_data.h"
#include "tarsk/bl/task.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/task_manager_director.h"

namespace Tarsk::BL {

// What the restart binding needs of the task manager.
struct TaskRebindServices {
  // The task factory and the context of a task's type.
  std::function<TaskPtr(TaskType, TaskSyncPtr, const platform::Uuid&, const platform::Uuid&)> createTask;
  std::function<void(Task&)> assignTaskContext;
  // A controller for an instance taken over.
  std::function<TaskControllerPtr(TaskSyncPtr, const TaskPersistentInfo&, const TaskRuntimeInfo&)> makeController;
  // Puts an instance taken over into the table.
  std::function<void(TaskControllerPtr)> adopt;
  std::function<void(TaskActionPtr)> queue;
  // A run that did not survive and left a restore point: its record stays
  // until its report is closed, which reads the point.
  std::function<void(const platform::Uuid&)> keepForReport;
};

class TaskRebinder {
 public:
  TaskRebinder(TaskRebindServices services, TaskManagerDirector& director, TaskManagerPersistentData& store)
      : services_(std::move(services)), director_(director), store_(store) {}

  // The seven phases in order.
  void Run();

  // What the store kept of an instance of the earlier run.
  struct OldTask {
    platform::Uuid runtimeTaskId;
    TaskPersistentInfo info;
    TaskRuntimeInfo runtimeInfo;
    std::vector<std::uint8_t> restoreContext;
  };
  // The task of an old record that is taken over: the task the controller
  // gets, and the worker task that runs its instances (the same task, or
  // the step of a composite task).
  struct RestoredTask {
    OldTask record;
    TaskPtr task;
    TaskPtr workerTask;
  };

  void LoadOldRecords();
  void BindRunningInstances();
  void RestoreStates();
  void MatchRecords();
  void AdoptRestored();
  void AddToTable();
  void DropZombies();

 private:
  std::vector<TaskPtr>::iterator FindBound(const platform::Uuid& runtimeTaskId);

  const TaskRebindServices services_;
  TaskManagerDirector& director_;
  TaskManagerPersistentData& store_;

  std::vector<OldTask> oldTasks_;           // 1
  std::vector<TaskPtr> bound_;              // 2, 3
  std::vector<RestoredTask> restored_;      // 4
  std::vector<OldTask> zombies_;            // 4
  std::vector<platform::Uuid> unused_;      // 4, 7
  std::vector<TaskControllerPtr> adopted_;  // 5
};

}  // namespace Tarsk::BL
