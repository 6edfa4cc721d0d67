// The filter that selects the tasks whose information a client asks for.
#pragma once

#include <cstdint>

#include "quenta/serialization/container.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk {

struct TaskFilter {
  std::uint32_t TypeMask = 0;  // when not 0, the task type must share a bit with it
  TaskType Type = 0;           // when not 0, the task type must be equal
  TaskCategory Category = kTaskCategoryUnknown;  // when not 0, the category must be equal
  bool Persistent = true;      // stored tasks are included
  bool Temporary = true;       // temporary task instances are included

  TaskFilter() = default;
  TaskFilter(std::uint32_t typeMask, TaskType type, TaskCategory category, bool persistent, bool temporary)
      : TypeMask(typeMask), Type(type), Category(category), Persistent(persistent), Temporary(temporary) {}
  TaskFilter(std::uint32_t typeMask, TaskCategory category, bool persistent, bool temporary)
      : TypeMask(typeMask), Category(category), Persistent(persistent), Temporary(temporary) {}
  TaskFilter(TaskType type, TaskCategory category, bool persistent, bool temporary)
      : Type(type), Category(category), Persistent(persistent), Temporary(temporary) {}

  // The type and category rule of the filter (Persistent and Temporary are
  // applied by whoever knows whether a task is stored).
  bool Matches(TaskType type, TaskCategory category) const {
    return (TypeMask == 0 || (static_cast<std::uint32_t>(type) & TypeMask) != 0) && (Type == 0 || Type == type) &&
           (Category == 0 || Category == category);
  }

  friend bool operator==(const TaskFilter&, const TaskFilter&) = default;
};

void Save(Quenta::Serialization::IContainer& container, const TaskFilter& filter);
// Reads into a copy and assigns only when the whole record was read.
void Load(const Quenta::Serialization::IContainer& container, TaskFilter& filter);

}  // namespace Tarsk
