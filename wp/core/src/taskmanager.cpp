/*
 * Holds the worker's tasks in a table from runtime id to controller and passes requests on to the
 * controller found there. StartTask builds a task through the factory, wraps it in a controller
 * and starts it; DisposeTask takes it out again. lock_ guards the table and the current filters.
 * It stays held during controller calls, so a slow one delays the others; only fetching a restore
 * context and destroying controllers happen outside it.
 */
#include "wp/taskmanager.h"

#include "wp/errors.h"

namespace Tarsk::WP {

namespace {
constexpr char kSource[] = "wp\\taskmanager";
}  // namespace

TaskManager::TaskManager(const EventFilterSet& filters, TaskFactory factory, ControllerServices services)
    : factory_(std::move(factory)), filters_(filters), services_(services) {}

TaskManager::~TaskManager() {
  // Swapping the table out under the lock lets the controllers be destroyed after it is released.
  std::map<Uuid, std::shared_ptr<TaskController>> tasks;
  {
    std::lock_guard lock(lock_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

// The caller must hold lock_, since the table is read here without taking it. The line argument
// only goes into the error, where it tells the callers apart.
std::shared_ptr<TaskController> TaskManager::Find(const Uuid& runtimeTaskId, std::uint32_t line) {
  const auto it = tasks_.find(runtimeTaskId);
  if (it == tasks_.end()) throw WorkingProcessError(WorkingProcessErrorCode::kTaskNotFound, kSource, line);
  return it->second;
}

void TaskManager::StartTask(TaskStartArgs args) {
  std::lock_guard lock(lock_);
  if (tasks_.count(args.runtimeTaskId)) {
    throw WorkingProcessError(WorkingProcessErrorCode::kTaskAlreadyRuns, kSource, 44);
  }
  std::unique_ptr<Task> task = factory_.Create(args);
  auto controller = std::make_shared<TaskController>(args.persistentTaskId, args.runtimeTaskId, args.taskType,
                                                     std::move(task), filters_, services_);
  // The entry exists before Start runs, so a failed start has to remove it; otherwise the id would
  // stay taken and a second attempt would end in kTaskAlreadyRuns.
  tasks_.emplace(args.runtimeTaskId, controller);
  try {
    controller->Start();
  } catch (...) {
    tasks_.erase(args.runtimeTaskId);
    throw;
  }
}

void TaskManager::StopTask(const Uuid& id) {
  std::lock_guard lock(lock_);
  Find(id, 65)->Stop();
}

void TaskManager::ReloadTaskParams(const Uuid& id, ContainerPtr settings) {
  std::lock_guard lock(lock_);
  Find(id, 79)->ReloadParams(std::move(settings));
}

void TaskManager::ReloadTaskContext(const Uuid& id, ContainerPtr context) {
  std::lock_guard lock(lock_);
  Find(id, 93)->ReloadContext(std::move(context));
}

void TaskManager::SuspendTask(const Uuid& id) {
  std::lock_guard lock(lock_);
  Find(id, 107)->Suspend();
}

void TaskManager::ResumeTask(const Uuid& id) {
  std::lock_guard lock(lock_);
  Find(id, 121)->Resume();
}

std::shared_ptr<const TaskStatistics> TaskManager::GetTaskStatistics(const Uuid& id) {
  std::lock_guard lock(lock_);
  return Find(id, 136)->GetStatistics();
}

void TaskManager::GetTaskRuntimeInfo(const Uuid& id, TaskRuntimeInfo& info) {
  std::lock_guard lock(lock_);
  Find(id, 150)->GetRuntimeInfo(info);
}

ContainerPtr TaskManager::GetTaskResult(const Uuid& id) {
  std::lock_guard lock(lock_);
  return Find(id, 195)->GetResult();
}

void TaskManager::GetTaskRestoreContext(const Uuid& id, std::vector<std::uint8_t>& context) {
  // This copy keeps the controller alive once the lock is released, even if DisposeTask removes
  // the entry meanwhile; whoever lets go last destroys it.
  std::shared_ptr<TaskController> controller;
  {
    std::lock_guard lock(lock_);
    controller = Find(id, 213);
  }
  // The task guards its restore context itself; the table lock is not needed.
  controller->GetRestoreContext(context);
}

void TaskManager::DisposeTask(const Uuid& id) {
  std::shared_ptr<TaskController> controller;
  {
    std::lock_guard lock(lock_);
    const auto it = tasks_.find(id);
    // Unlike the other requests, an unknown id is no error here, so disposing twice does nothing.
    if (it == tasks_.end()) return;
    controller = std::move(it->second);
    tasks_.erase(it);
  }
  // Destroyed outside the table lock: the controller waits for the task's
  // operation in progress, which must not hold up the other tasks.
  controller.reset();
}

void TaskManager::GetTasksRuntimeInfo(std::vector<TaskRuntimeInfo>& infos) {
  std::lock_guard lock(lock_);
  for (const auto& [id, controller] : tasks_) {
    infos.emplace_back();
    controller->GetRuntimeInfo(infos.back());
  }
}

void TaskManager::ApplyEventFilters(const EventFilterSet& filters) {
  std::lock_guard lock(lock_);
  // Stored first, so that tasks started later get the new set too.
  filters_ = filters;
  for (const auto& [id, controller] : tasks_) {
    TaskRuntimeInfo info;
    controller->GetRuntimeInfo(info);
    const TaskState s = info.state;
    // Both ranges include their ends; a task in a state outside them keeps its present filter.
    if ((s >= kTaskStatePreparedToStart && s <= kTaskStateStopping) ||
        (s >= kTaskStateSuspending && s <= kTaskStateReloading)) {
      controller->ResetEventFilter(filters_);
    }
  }
}

}  // namespace Tarsk::WP
