// Holders of the application-settings sections: one record each behind a
// record-independent interface, created by section number, copied with Clone.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/policyholder_base.h"

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::Settings {

class AppSettingsHolderBase {
 public:
  virtual ~AppSettingsHolderBase() = default;
  // A new holder of the same type with a deep copy of the record.
  virtual std::shared_ptr<AppSettingsHolderBase> Clone() const = 0;
  virtual AppSettingsSection GetSectionType() const = 0;
  // The full form: value, policy value and lock of every settings field.
  virtual void SaveFull(Quenta::Serialization::IContainer& container) const = 0;
  virtual void LoadFull(const Quenta::Serialization::IContainer& container) = 0;
  // The values form: values only; loading drops policy values and locks.
  virtual void SaveValues(Quenta::Serialization::IContainer& container) const = 0;
  virtual void LoadValues(const Quenta::Serialization::IContainer& container) = 0;
  // Lays the policy over the record's settings fields. A policy of another
  // type raises ProductError 503 and changes nothing.
  virtual void ApplyPolicy(const PolicyHolderBase& policy) = 0;
  // The policy type that governs this section.
  virtual std::int32_t GetPolicyType() const = 0;
  // True when `other` holds the same section with an equal record (every
  // part of every field).
  virtual bool Equals(const AppSettingsHolderBase& other) const = 0;
};

using AppSettingsHolderPtr = std::shared_ptr<AppSettingsHolderBase>;

// Section number and policy type of each section record.
template <class T>
struct AppSettingsTraits;

template <>
struct AppSettingsTraits<BLSettings> {
  static constexpr AppSettingsSection kSection = kBLSettingsSection;
  static constexpr std::int32_t kPolicyType = 1;
};
template <>
struct AppSettingsTraits<QuarantineSettings> {
  static constexpr AppSettingsSection kSection = kQuarantineSettingsSection;
  static constexpr std::int32_t kPolicyType = 2;
};
template <>
struct AppSettingsTraits<BackupSettings> {
  static constexpr AppSettingsSection kSection = kBackupSettingsSection;
  static constexpr std::int32_t kPolicyType = 3;
};
template <>
struct AppSettingsTraits<ReportingSettings> {
  static constexpr AppSettingsSection kSection = kReportingSettingsSection;
  static constexpr std::int32_t kPolicyType = 4;
};
template <>
struct AppSettingsTraits<HostBlockingSettings> {
  static constexpr AppSettingsSection kSection = kHostBlockingSettingsSection;
  static constexpr std::int32_t kPolicyType = 5;
};
template <>
struct AppSettingsTraits<TrustedZoneSettings> {
  static constexpr AppSettingsSection kSection = kTrustedZoneSettingsSection;
  static constexpr std::int32_t kPolicyType = 6;
};
template <>
struct AppSettingsTraits<NotificationSettings> {
  static constexpr AppSettingsSection kSection = kNotificationSettingsSection;
  static constexpr std::int32_t kPolicyType = 14;
};
template <>
struct AppSettingsTraits<PredefinedTasksSettings> {
  static constexpr AppSettingsSection kSection = kPredefinedTasksSettingsSection;
  static constexpr std::int32_t kPolicyType = 13;
};
template <>
struct AppSettingsTraits<HSMSettings> {
  static constexpr AppSettingsSection kSection = kHSMSettingsSection;
  static constexpr std::int32_t kPolicyType = 18;
};

// The holder of one section record T, held by value. Instantiated in the
// library for the nine section records.
template <class T>
class AppSettingsHolder final : public AppSettingsHolderBase {
 public:
  AppSettingsHolder() = default;
  explicit AppSettingsHolder(const T& settings) : settings_(settings) {}

  T& GetSettings() { return settings_; }
  const T& GetSettings() const { return settings_; }

  std::shared_ptr<AppSettingsHolderBase> Clone() const override;
  AppSettingsSection GetSectionType() const override { return AppSettingsTraits<T>::kSection; }
  void SaveFull(Quenta::Serialization::IContainer& container) const override;
  void LoadFull(const Quenta::Serialization::IContainer& container) override;
  void SaveValues(Quenta::Serialization::IContainer& container) const override;
  void LoadValues(const Quenta::Serialization::IContainer& container) override;
  void ApplyPolicy(const PolicyHolderBase& policy) override;
  std::int32_t GetPolicyType() const override { return AppSettingsTraits<T>::kPolicyType; }
  bool Equals(const AppSettingsHolderBase& other) const override;

 private:
  T settings_;
};

// A holder of section `section` (1 to 9) with the section's defaults. Any
// other number raises ProductError 504.
AppSettingsHolderPtr CreateAppSettingsHolder(std::int32_t section);

// The settings manager never stores section 8 (predefined tasks): raises
// ProductError 504 for that section and for a holder of an unknown one.
void CheckAppSettingsStorable(const AppSettingsHolderBase& holder);

// Lays a policy over one section record; raises ProductError 503 when the
// policy holder is not of the policy type that governs the record.
void ApplyAppSettingsPolicy(BLSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(QuarantineSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(BackupSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(ReportingSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(HostBlockingSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(TrustedZoneSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(NotificationSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(PredefinedTasksSettings& settings, const PolicyHolderBase& policy);
void ApplyAppSettingsPolicy(HSMSettings& settings, const PolicyHolderBase& policy);

}  // namespace Tarsk::Settings
