// The holder of one task's statistics record.
//
// Every task type keeps its figures in a record of its own; callers reach a
// record only through its holder, which knows the task type, copies the
// record and writes and reads its serialized form (a container with numbered
// keys and a version header). A task controller keeps one holder per task
// instance and lets the task fill it.
#pragma once

#include <cstdint>
#include <memory>

#include "quenta/serialization/container.h"

namespace Tarsk::Statistics {

class TaskStatisticsHolderBase {
 public:
  virtual ~TaskStatisticsHolderBase() = default;
  // A new holder of the same type with a copy of the record.
  virtual std::shared_ptr<TaskStatisticsHolderBase> Clone() const = 0;
  // The task type whose record this holder carries.
  virtual std::int32_t GetType() const = 0;
  virtual void Serialize(Quenta::Serialization::IContainer& container) const = 0;
  virtual void Deserialize(const Quenta::Serialization::IContainer& container) = 0;
  // Copies the other holder's record; ProductError 101 when its type differs.
  virtual void Assign(const TaskStatisticsHolderBase& other) = 0;
};

using TaskStatisticsHolderPtr = std::shared_ptr<TaskStatisticsHolderBase>;

}  // namespace Tarsk::Statistics
