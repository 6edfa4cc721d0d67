// Holders of the version-6 settings records, shaped like the current ones:
// the migration asks a factory for an empty holder of the section or task
// type it found in an export, reads the exported values into it and then
// converts the record inside. A version-6 record is never locked by a
// policy: every ApplyPolicy raises ProductError 503.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsk/datastruct/task_types.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/policyholder_base.h"
#include "tarsk/settings/v6_settings.h"

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::Settings::Version6 {

class AppSettingsHolderBase {
 public:
  virtual ~AppSettingsHolderBase() = default;
  // A new holder of the same type with a deep copy of the record.
  virtual std::shared_ptr<AppSettingsHolderBase> Clone() const = 0;
  virtual AppSettingsSection GetSection() const = 0;
  virtual void SaveFull(Quenta::Serialization::IContainer& container) const = 0;
  virtual void LoadFull(const Quenta::Serialization::IContainer& container) = 0;
  virtual void SaveValues(Quenta::Serialization::IContainer& container) const = 0;
  // Reads in place; policy values are reset and locks cleared.
  virtual void LoadValues(const Quenta::Serialization::IContainer& container) = 0;
  // Always raises ProductError 503.
  virtual void ApplyPolicy(const PolicyHolderBase& policy) = 0;
  // The policy type the current section of the same number accepts.
  virtual std::int32_t GetPolicyType() const = 0;
};

using AppSettingsHolderPtr = std::shared_ptr<AppSettingsHolderBase>;

template <class T>
class AppSettingsHolder final : public AppSettingsHolderBase {
 public:
  AppSettingsHolder() = default;
  explicit AppSettingsHolder(const T& settings) : settings_(settings) {}
  AppSettingsHolder(const AppSettingsHolder&) = delete;
  AppSettingsHolder& operator=(const AppSettingsHolder&) = delete;

  T& GetSettings() { return settings_; }
  const T& GetSettings() const { return settings_; }

  std::shared_ptr<AppSettingsHolderBase> Clone() const override;
  AppSettingsSection GetSection() const override;
  void SaveFull(Quenta::Serialization::IContainer& container) const override;
  void LoadFull(const Quenta::Serialization::IContainer& container) override;
  void SaveValues(Quenta::Serialization::IContainer& container) const override;
  void LoadValues(const Quenta::Serialization::IContainer& container) override;
  void ApplyPolicy(const PolicyHolderBase& policy) override;
  std::int32_t GetPolicyType() const override;

 private:
  T settings_;
};

class TaskSettingsHolderBase {
 public:
  virtual ~TaskSettingsHolderBase() = default;
  // A new holder of the same type with a deep copy of the record.
  virtual std::shared_ptr<TaskSettingsHolderBase> Clone() const = 0;
  virtual TaskType GetTaskType() const = 0;
  virtual void SaveFull(Quenta::Serialization::IContainer& container) const = 0;
  virtual void LoadFull(const Quenta::Serialization::IContainer& container) = 0;
  virtual void SaveValues(Quenta::Serialization::IContainer& container) const = 0;
  // Reads in place; policy values are reset and locks cleared.
  virtual void LoadValues(const Quenta::Serialization::IContainer& container) = 0;
  // Always raises ProductError 503.
  virtual void ApplyPolicy(const PolicyHolderBase& policy) = 0;
};

using TaskSettingsHolderPtr = std::shared_ptr<TaskSettingsHolderBase>;

template <class T>
class TaskSettingsHolder final : public TaskSettingsHolderBase {
 public:
  TaskSettingsHolder() = default;
  explicit TaskSettingsHolder(const T& settings) : settings_(settings) {}
  TaskSettingsHolder(const TaskSettingsHolder&) = delete;
  TaskSettingsHolder& operator=(const TaskSettingsHolder&) = delete;

  T& GetSettings() { return settings_; }
  const T& GetSettings() const { return settings_; }

  std::shared_ptr<TaskSettingsHolderBase> Clone() const override;
  TaskType GetTaskType() const override;
  void SaveFull(Quenta::Serialization::IContainer& container) const override;
  void LoadFull(const Quenta::Serialization::IContainer& container) override;
  void SaveValues(Quenta::Serialization::IContainer& container) const override;
  void LoadValues(const Quenta::Serialization::IContainer& container) override;
  void ApplyPolicy(const PolicyHolderBase& policy) override;

 private:
  T settings_;
};

// A holder with the default record of section 1 to 8; any other number
// raises ProductError 504.
AppSettingsHolderPtr CreateAppSettingsHolder(std::uint32_t section);

// A holder with the default record of task type 4097, 4098, 8193 to 8195 or
// 16385 to 16389; any other type raises ProductError 101.
TaskSettingsHolderPtr CreateTaskSettingsHolder(TaskType taskType);

}  // namespace Tarsk::Settings::Version6
