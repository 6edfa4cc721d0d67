/*
 * Keeps a table from task type number to creator function and builds a task from its start
 * arguments; a null result becomes a kUnknownTaskType error, so callers receive a task or an
 * exception.
 */
#include "wp/taskfactory.h"

#include "wp/errors.h"

namespace Tarsk::WP {

// Registering a type again replaces its earlier creator.
void TaskFactory::Register(std::int32_t type, Creator creator) { creators_[type] = std::move(creator); }

bool TaskFactory::Knows(std::int32_t type) const { return creators_.count(type) != 0; }

std::unique_ptr<Task> TaskFactory::Create(const TaskStartArgs& args) const {
  const auto it = creators_.find(args.taskType);
  if (it == creators_.end() || !it->second) {
    throw WorkingProcessError(WorkingProcessErrorCode::kUnknownTaskType, "wp\\taskfactory", 105);
  }
  std::unique_ptr<Task> task = it->second(args);
  if (!task) throw WorkingProcessError(WorkingProcessErrorCode::kUnknownTaskType, "wp\\taskfactory", 105);
  return task;
}

}  // namespace Tarsk::WP
