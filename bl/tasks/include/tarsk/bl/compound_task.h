// The base of the tasks that run inside the service as a sequence of
// subtasks (bases rollback, bases update, module update): a task that is
// also the observer of its own subtasks and moves its steps from what they
// report.
#pragma once

#include <memory>

#include "tarsk/bl/task.h"

namespace Tarsk::BL {

class CompoundMultiStepTask : public StatefulTask, public TaskObserver {
 public:
  // State 1 (PreparedToStart), previous state 0 (Unknown).
  CompoundMultiStepTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId);

  // Offers itself to a visitor of CompoundMultiStepTask; nothing otherwise.
  void Accept(TaskVisitorBase& visitor) override;

  // Rebuilds the task's step after a service restart from the subtask that
  // survived in a worker; false when the subtask cannot be taken over.
  virtual bool RestoreState(const TaskPtr& subtask) = 0;
};

}  // namespace Tarsk::BL
