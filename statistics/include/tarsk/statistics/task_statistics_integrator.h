// One statistics record for a task that runs as several instances: the
// integrator of task type N collects the record of every instance that
// answered and combines them.
//
//   auto integrator = CreateTaskStatisticsIntegrator(4097);
//   for (const auto& instance : answers) integrator->Add(*instance);
//   integrator->IntegrateInto(*taskHolder);
//
// Counters are summed (modulo 2^32), except in the protection record:
// performance counters 4 and 7 (counters 22 and 25) are averaged over the
// records (rounded down) and counter 5 (23) is the largest value; the
// module record's flags are or-ed. No record at all integrates to a zeroed
// record. An integrator is used by one thread (under its task's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::Statistics {

// The combination of the records of each kind, in the rules above.
OasTaskStatistics Integrate(const std::vector<OasTaskStatistics>& records);
SCTaskStatistics Integrate(const std::vector<SCTaskStatistics>& records);
WebTrafficStatistics Integrate(const std::vector<WebTrafficStatistics>& records);
MailTrafficStatistics Integrate(const std::vector<MailTrafficStatistics>& records);
ScanTaskStatistics Integrate(const std::vector<ScanTaskStatistics>& records);
IntegrityCheckStatistics Integrate(const std::vector<IntegrityCheckStatistics>& records);
TransferStatistics Integrate(const std::vector<TransferStatistics>& records);
ModuleUpdateStatistics Integrate(const std::vector<ModuleUpdateStatistics>& records);
RollbackStatistics Integrate(const std::vector<RollbackStatistics>& records);

class TaskStatisticsIntegratorBase {
 public:
  TaskStatisticsIntegratorBase() = default;
  virtual ~TaskStatisticsIntegratorBase() = default;
  TaskStatisticsIntegratorBase(const TaskStatisticsIntegratorBase&) = delete;
  TaskStatisticsIntegratorBase& operator=(const TaskStatisticsIntegratorBase&) = delete;

  // Keeps a copy of the holder's record; ProductError 101 (nothing kept)
  // when the holder is of another type.
  virtual void Add(const TaskStatisticsHolderBase& holder) = 0;
  // Writes the combination into the holder's record; ProductError 101
  // (the holder unchanged) when it is of another type.
  virtual void IntegrateInto(TaskStatisticsHolderBase& holder) const = 0;
  // A new holder with the combination.
  virtual TaskStatisticsHolderPtr GetIntegrated() const = 0;
};

template <std::int32_t Type>
class TaskStatisticsIntegrator final : public TaskStatisticsIntegratorBase {
 public:
  using Holder = TaskStatisticsHolder<Type>;

  void Add(const TaskStatisticsHolderBase& holder) override { records_.push_back(Typed(holder, 1)->GetRecord()); }
  void IntegrateInto(TaskStatisticsHolderBase& holder) const override {
    Typed(holder, 2)->GetRecord() = Integrate(records_);
  }
  TaskStatisticsHolderPtr GetIntegrated() const override { return std::make_shared<Holder>(Integrate(records_)); }

 private:
  // The holder as this type's holder (const or not, as given).
  template <class Base>
  static auto Typed(Base& holder, std::uint32_t line) {
    using Target = std::conditional_t<std::is_const_v<Base>, const Holder, Holder>;
    auto* typed = holder.GetType() == Type ? dynamic_cast<Target*>(&holder) : nullptr;
    if (!typed) detail::ThrowTypeMismatch("statistics/taskstatisticsintegrator", line);
    return typed;
  }

  std::vector<typename Holder::Record> records_;
};

// The integrator of a task type; ProductError 101 for a type without
// statistics.
std::unique_ptr<TaskStatisticsIntegratorBase> CreateTaskStatisticsIntegrator(std::int32_t taskType);

}  // namespace Tarsk::Statistics
