// The holder of one task's statistics record.
//
// Every task type keeps its figures in a record of its own
// (tarsk/statistics/task_statistics.h); callers reach a record only through
// its holder, which knows the task type, copies the record and writes and
// reads its serialized form. A task controller keeps one holder per task
// instance and lets the task fill it:
//
//   auto holder = CreateTaskStatisticsHolder(8193);     // zeroed scan record
//   task.QueryStatistics(percent, finish, *holder);
//   holder->Serialize(*container);                      // to a report or a client
#pragma once

#include <cstdint>
#include <memory>

#include "quenta/serialization/container.h"
#include "tarsk/statistics/task_statistics.h"

namespace Tarsk::Statistics {

class TaskStatisticsHolderBase {
 public:
  virtual ~TaskStatisticsHolderBase() = default;
  // A new holder of the same type with a copy of the record.
  virtual std::shared_ptr<TaskStatisticsHolderBase> Clone() const = 0;
  // The task type whose record this holder carries.
  virtual std::int32_t GetType() const = 0;
  virtual void Serialize(Quenta::Serialization::IContainer& container) const = 0;
  // Replaces the record with the container's; a container that cannot be
  // read raises and leaves the record as it was.
  virtual void Deserialize(const Quenta::Serialization::IContainer& container) = 0;
  // Copies the other holder's record; ProductError 101 when its type differs.
  virtual void Assign(const TaskStatisticsHolderBase& other) = 0;
};

using TaskStatisticsHolderPtr = std::shared_ptr<TaskStatisticsHolderBase>;

// The record of each task type that has statistics.
template <std::int32_t Type>
struct StatisticsRecordOf;
template <>
struct StatisticsRecordOf<4097> {
  using type = OasTaskStatistics;
};
template <>
struct StatisticsRecordOf<4098> {
  using type = SCTaskStatistics;
};
template <>
struct StatisticsRecordOf<4100> {
  using type = WebTrafficStatistics;
};
template <>
struct StatisticsRecordOf<4101> {
  using type = MailTrafficStatistics;
};
template <>
struct StatisticsRecordOf<8193> {
  using type = ScanTaskStatistics;
};
template <>
struct StatisticsRecordOf<8194> {
  using type = ScanTaskStatistics;
};
template <>
struct StatisticsRecordOf<8195> {
  using type = IntegrityCheckStatistics;
};
template <>
struct StatisticsRecordOf<16385> {
  using type = TransferStatistics;
};
template <>
struct StatisticsRecordOf<16386> {
  using type = ModuleUpdateStatistics;
};
template <>
struct StatisticsRecordOf<16387> {
  using type = TransferStatistics;
};
template <>
struct StatisticsRecordOf<16388> {
  using type = RollbackStatistics;
};
template <>
struct StatisticsRecordOf<16390> {
  using type = TransferStatistics;
};
template <>
struct StatisticsRecordOf<16391> {
  using type = ModuleUpdateStatistics;
};

namespace detail {
// ProductError 101 naming `source`.
[[noreturn]] void ThrowTypeMismatch(const char* source, std::uint32_t line);
}  // namespace detail

// The holder of task type Type: two holders of types with the same record
// (8193 and 8194) are still of different types.
template <std::int32_t Type>
class TaskStatisticsHolder final : public TaskStatisticsHolderBase {
 public:
  using Record = typename StatisticsRecordOf<Type>::type;

  TaskStatisticsHolder() = default;
  explicit TaskStatisticsHolder(const Record& record) : record_(record) {}

  std::shared_ptr<TaskStatisticsHolderBase> Clone() const override {
    return std::make_shared<TaskStatisticsHolder>(record_);
  }
  std::int32_t GetType() const override { return Type; }
  void Serialize(Quenta::Serialization::IContainer& container) const override { WriteStatistics(record_, container); }
  void Deserialize(const Quenta::Serialization::IContainer& container) override {
    ReadStatistics(record_, container);
  }
  void Assign(const TaskStatisticsHolderBase& other) override {
    const auto* same = other.GetType() == Type ? dynamic_cast<const TaskStatisticsHolder*>(&other) : nullptr;
    if (!same) detail::ThrowTypeMismatch("statistics/TaskStatisticsHolder", 98);
    record_ = same->record_;
  }

  const Record& GetRecord() const { return record_; }
  Record& GetRecord() { return record_; }

 private:
  Record record_;
};

// A new zeroed holder of the task type's record; ProductError 101 for a
// type without statistics.
TaskStatisticsHolderPtr CreateTaskStatisticsHolder(std::int32_t taskType);

}  // namespace Tarsk::Statistics
