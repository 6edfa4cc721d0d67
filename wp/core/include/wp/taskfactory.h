// Creates the task of a task type. Each kind of task registers a creator for
// its type number; a type nobody registered is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "wp/task.h"

namespace Tarsk::WP {

class TaskFactory {
 public:
  using Creator = std::function<std::unique_ptr<Task>(const TaskStartArgs& args)>;

  // Replaces the creator of `type` when there is one.
  void Register(std::int32_t type, Creator creator);
  bool Knows(std::int32_t type) const;
  // Raises WorkingProcessError 3 for a type without a creator; the task's
  // own errors (a SettingsError for settings it cannot read) pass through.
  std::unique_ptr<Task> Create(const TaskStartArgs& args) const;

 private:
  std::map<std::int32_t, Creator> creators_;
};

// Registers the creators of the product's tasks.
void RegisterProductTasks(TaskFactory& factory);

}  // namespace Tarsk::WP
