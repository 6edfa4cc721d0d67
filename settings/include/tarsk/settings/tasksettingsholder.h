// Holders of the task settings records: one record each behind a
// record-independent interface, created by task type, copied with Clone.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsk/datastruct/task_types.h"
#include "tarsk/settings/policyholder_base.h"
#include "tarsk/settings/task_settings.h"

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::Settings {

// Task type numbers of the records below.
namespace task_type {
inline constexpr TaskType kOas = 4097;
inline constexpr TaskType kScriptChecker = 4098;
inline constexpr TaskType kWebTrafficMonitor = 4100;
inline constexpr TaskType kMailTrafficMonitor = 4101;
inline constexpr TaskType kOds = 8193;
inline constexpr TaskType kScanQuarantine = 8194;
inline constexpr TaskType kCheckAppIntegrity = 8195;
inline constexpr TaskType kUpdateBases = 16385;
inline constexpr TaskType kUpdateComponents = 16386;
inline constexpr TaskType kRetranslateUpdates = 16387;
inline constexpr TaskType kRollbackBases = 16388;
inline constexpr TaskType kTestBases = 16389;
inline constexpr TaskType kDownloadBases = 16390;
inline constexpr TaskType kDownloadComponents = 16391;
}  // namespace task_type

class TaskSettingsHolderBase {
 public:
  virtual ~TaskSettingsHolderBase() = default;
  // A new holder of the same type with a deep copy of the record.
  virtual std::shared_ptr<TaskSettingsHolderBase> Clone() const = 0;
  virtual TaskType GetTaskType() const = 0;
  // The full form: value, policy value and lock of every settings field.
  virtual void SaveFull(Quenta::Serialization::IContainer& container) const = 0;
  // Reads in place: fields an older archive lacks keep their values.
  virtual void LoadFull(const Quenta::Serialization::IContainer& container) = 0;
  // The values form: values only; loading drops policy values and locks.
  virtual void SaveValues(Quenta::Serialization::IContainer& container) const = 0;
  virtual void LoadValues(const Quenta::Serialization::IContainer& container) = 0;
  // Lays the policy over the record's settings fields. A policy of another
  // type, or any policy for a record that takes none, raises ProductError
  // 503 and changes nothing.
  virtual void ApplyPolicy(const PolicyHolderBase& policy) = 0;
  // True when `other` holds the same record type with an equal record
  // (every part of every field).
  virtual bool Equals(const TaskSettingsHolderBase& other) const = 0;
};

using TaskSettingsHolderPtr = std::shared_ptr<TaskSettingsHolderBase>;

// Task type of each record.
template <class R>
struct TaskSettingsTraits;

template <>
struct TaskSettingsTraits<OasSettings> {
  static constexpr TaskType kTaskType = task_type::kOas;
};
template <>
struct TaskSettingsTraits<SCSettings> {
  static constexpr TaskType kTaskType = task_type::kScriptChecker;
};
template <>
struct TaskSettingsTraits<WebTrafficMonitorSettings> {
  static constexpr TaskType kTaskType = task_type::kWebTrafficMonitor;
};
template <>
struct TaskSettingsTraits<MailTrafficMonitorSettings> {
  static constexpr TaskType kTaskType = task_type::kMailTrafficMonitor;
};
template <>
struct TaskSettingsTraits<OdsSettings> {
  static constexpr TaskType kTaskType = task_type::kOds;
};
template <>
struct TaskSettingsTraits<ScanQuarantineSettings> {
  static constexpr TaskType kTaskType = task_type::kScanQuarantine;
};
template <>
struct TaskSettingsTraits<CheckAppIntegritySettings> {
  static constexpr TaskType kTaskType = task_type::kCheckAppIntegrity;
};
template <>
struct TaskSettingsTraits<UpdateBasesSettings> {
  static constexpr TaskType kTaskType = task_type::kUpdateBases;
};
template <>
struct TaskSettingsTraits<UpdateComponentsSettings> {
  static constexpr TaskType kTaskType = task_type::kUpdateComponents;
};
template <>
struct TaskSettingsTraits<RetranslateUpdatesSettings> {
  static constexpr TaskType kTaskType = task_type::kRetranslateUpdates;
};
template <>
struct TaskSettingsTraits<RollbackBasesSettings> {
  static constexpr TaskType kTaskType = task_type::kRollbackBases;
};
template <>
struct TaskSettingsTraits<TestBasesSettings> {
  static constexpr TaskType kTaskType = task_type::kTestBases;
};

// The holder of one task record R, held by value. Instantiated in the
// library for the twelve task records. Code that knows the task type reaches
// the record through dynamic_cast to TaskSettingsHolder<R>.
template <class R>
class TaskSettingsHolder final : public TaskSettingsHolderBase {
 public:
  TaskSettingsHolder() = default;
  explicit TaskSettingsHolder(const R& settings) : settings_(settings) {}

  R& GetSettings() { return settings_; }
  const R& GetSettings() const { return settings_; }

  std::shared_ptr<TaskSettingsHolderBase> Clone() const override;
  TaskType GetTaskType() const override { return TaskSettingsTraits<R>::kTaskType; }
  void SaveFull(Quenta::Serialization::IContainer& container) const override;
  void LoadFull(const Quenta::Serialization::IContainer& container) override;
  void SaveValues(Quenta::Serialization::IContainer& container) const override;
  void LoadValues(const Quenta::Serialization::IContainer& container) override;
  void ApplyPolicy(const PolicyHolderBase& policy) override;
  bool Equals(const TaskSettingsHolderBase& other) const override;

 private:
  R settings_;
};

// A holder with the default record of `taskType` (4097, 4098, 4100, 4101,
// 8193 to 8195, 16385 to 16389). Any other type, the download types 16390
// and 16391 included, raises ProductError 101.
TaskSettingsHolderPtr CreateTaskSettingsHolder(TaskType taskType);

// Lays a policy over a task record that takes one; raises ProductError 503
// when the policy holder is not of the policy record that governs it.
void ApplyTaskSettingsPolicy(OasSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(SCSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(WebTrafficMonitorSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(MailTrafficMonitorSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(OdsSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(UpdateBasesSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(UpdateComponentsSettings& settings, const PolicyHolderBase& policy);
void ApplyTaskSettingsPolicy(RetranslateUpdatesSettings& settings, const PolicyHolderBase& policy);

// The records that take no policy: raises ProductError 503 whatever the
// policy.
void RejectTaskSettingsPolicy(const PolicyHolderBase& policy);

}  // namespace Tarsk::Settings
