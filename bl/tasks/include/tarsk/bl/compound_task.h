// The base of the tasks that run inside the service as a sequence of
// subtasks (bases rollback, bases update, module update): a task that is
// also the observer of its own subtasks and moves its steps from what they
// report.
#pragma once

#include <functional>
#include <memory>

#include "tarsk/bl/task.h"

namespace Tarsk::BL {

class CompoundMultiStepTask : public StatefulTask,
                              public TaskObserver,
                              public std::enable_shared_from_this<CompoundMultiStepTask> {
 public:
  // State 1 (PreparedToStart), previous state 0 (Unknown).
  CompoundMultiStepTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId);

  // Offers itself to a visitor of CompoundMultiStepTask; nothing otherwise.
  void Accept(TaskVisitorBase& visitor) override;

  // Rebuilds the task's step after a service restart from the subtask that
  // survived in a worker; false when the subtask cannot be taken over.
  virtual bool RestoreState(const TaskPtr& subtask) = 0;
};

namespace detail {
// Runs `work` on a thread of its own inside a driver-synchronisation check;
// WPTask::WaitForDetachedWork waits for it too. False, with the error's
// number, when no thread could be made.
bool RunCountedWork(std::function<void()> work, int& error);
}  // namespace detail

}  // namespace Tarsk::BL
