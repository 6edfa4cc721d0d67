// The tasks running in the worker, by runtime task id: created by the task
// factory, each owned by its TaskController, and reached by every later
// request of the main service through this table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wp/eventfilter.h"
#include "wp/taskcontroller.h"
#include "wp/taskfactory.h"

namespace Tarsk::WP {

class TaskManager {
 public:
  TaskManager(const EventFilterSet& filters, TaskFactory factory, ControllerServices services);
  // Disposes of every task (each waits for its operation in progress).
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Raises WorkingProcessError 2 for a runtime id that runs already, 3 for an
  // unknown type, or what the task raises when it is created; the new task is
  // then not kept.
  void StartTask(TaskStartArgs args);
  // The following raise WorkingProcessError 1 for an unknown runtime id, and
  // what the controller raises.
  void StopTask(const Uuid& runtimeTaskId);
  void ReloadTaskParams(const Uuid& runtimeTaskId, ContainerPtr settings);
  void ReloadTaskContext(const Uuid& runtimeTaskId, ContainerPtr context);
  void SuspendTask(const Uuid& runtimeTaskId);
  void ResumeTask(const Uuid& runtimeTaskId);
  std::shared_ptr<const TaskStatistics> GetTaskStatistics(const Uuid& runtimeTaskId);
  void GetTaskRuntimeInfo(const Uuid& runtimeTaskId, TaskRuntimeInfo& info);
  ContainerPtr GetTaskResult(const Uuid& runtimeTaskId);
  void GetTaskRestoreContext(const Uuid& runtimeTaskId, std::vector<std::uint8_t>& context);
  // An unknown id is no error. Returns once the task's operation in progress
  // has ended; other requests are not held up meanwhile.
  void DisposeTask(const Uuid& runtimeTaskId);
  // Appends every task's information, in table order.
  void GetTasksRuntimeInfo(std::vector<TaskRuntimeInfo>& infos);
  // Takes a new filter set; tasks that still run (states 1 to 4 and 6 to 9)
  // filter their events with it from now on.
  void ApplyEventFilters(const EventFilterSet& filters);

 private:
  std::shared_ptr<TaskController> Find(const Uuid& runtimeTaskId, std::uint32_t line);

  std::map<Uuid, std::shared_ptr<TaskController>> tasks_;
  const TaskFactory factory_;
  EventFilterSet filters_;
  ControllerServices services_;
  std::recursive_mutex lock_;
};

}  // namespace Tarsk::WP
