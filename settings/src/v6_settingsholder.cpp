/*
 * Wraps each version-6 settings record in a polymorphic holder, so that callers can save, load and
 * clone it without knowing its type. The two factories turn a section number or a task type into a
 * default-constructed holder, which forwards its save and load calls to the free functions of
 * Tarsk::Settings and takes its identity from a traits specialisation. A record is therefore wired
 * up in three places that must agree: its traits, its explicit instantiation and its factory case.
 * Policies are not merged here: ApplyPolicy passes the request on without handing over settings_.
 */
#include "tarsk/settings/v6_settingsholder.h"

#include "tool/error.h"
#include "tarsk/settings/policy_apply.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/settings/v6_settings_ser.h"

namespace Tarsk::Settings::Version6 {

namespace {

// Position and code reported when CreateAppSettingsHolder has no case for a section. They are
// fixed constants rather than __FILE__ and __LINE__, so moving code around in this file does not
// change what the error carries.
constexpr const char kAppHolderFile[] = "settings/appsettingsholder";
constexpr std::uint32_t kUnknownSectionLine = 73;
constexpr std::int16_t kUnknownSectionCode = 504;

constexpr const char kTaskHolderFile[] = "settings/tasksettingsholder";
constexpr std::uint32_t kUnknownTaskTypeLine = 81;
constexpr std::int16_t kUnknownTaskTypeCode = 101;

// Section number and the policy type of the current section of that number.
template <class T>
struct AppTraits;
// The primary template is declared but not defined, so a record that lacks a specialisation fails
// to compile as soon as its holder is instantiated, instead of reporting a wrong section at run
// time.
template <>
struct AppTraits<BLSettings> {
  static constexpr AppSettingsSection kSection = kBLSettingsSection;
  static constexpr std::int32_t kPolicyType = kBLPolicyType;
};
template <>
struct AppTraits<QuarantineSettings> {
  static constexpr AppSettingsSection kSection = kQuarantineSettingsSection;
  static constexpr std::int32_t kPolicyType = kQuarantinePolicyType;
};
template <>
struct AppTraits<BackupSettings> {
  static constexpr AppSettingsSection kSection = kBackupSettingsSection;
  static constexpr std::int32_t kPolicyType = kBackupPolicyType;
};
template <>
struct AppTraits<ReportingSettings> {
  static constexpr AppSettingsSection kSection = kReportingSettingsSection;
  static constexpr std::int32_t kPolicyType = kReportingPolicyType;
};
template <>
struct AppTraits<HostBlockingSettings> {
  static constexpr AppSettingsSection kSection = kHostBlockingSettingsSection;
  static constexpr std::int32_t kPolicyType = kHostBlockingPolicyType;
};
template <>
struct AppTraits<TrustedZoneSettings> {
  static constexpr AppSettingsSection kSection = kTrustedZoneSettingsSection;
  static constexpr std::int32_t kPolicyType = kTrustedZonePolicyType;
};
template <>
struct AppTraits<NotificationSettings> {
  static constexpr AppSettingsSection kSection = kNotificationSettingsSection;
  static constexpr std::int32_t kPolicyType = kNotificationPolicyType;
};
template <>
struct AppTraits<PredefinedTasksSettings> {
  static constexpr AppSettingsSection kSection = kPredefinedTasksSettingsSection;
  static constexpr std::int32_t kPolicyType = kPredefinedTasksPolicyType;
};

// Task type of each record, and whether its current twin takes a policy.
template <class T>
struct TaskTraits;
// Type and Policy are parenthesised so that any constant expression can be passed. The Policy flag
// decides at compile time which branch of TaskSettingsHolder::ApplyPolicy exists for the record.
#define NORVA_V6_TASK(Record, Type, Policy)           \
  template <>                                        \
  struct TaskTraits<Record> {                        \
    static constexpr TaskType kTaskType = (Type);    \
    static constexpr bool kTakesPolicy = (Policy);   \
  };
NORVA_V6_TASK(OasSettings, task_type::kOas, true)
NORVA_V6_TASK(SCSettings, task_type::kScriptChecker, true)
NORVA_V6_TASK(OdsSettings, task_type::kOds, true)
NORVA_V6_TASK(ScanQuarantineSettings, task_type::kScanQuarantine, false)
NORVA_V6_TASK(CheckAppIntegritySettings, task_type::kCheckAppIntegrity, false)
NORVA_V6_TASK(UpdateBasesSettings, task_type::kUpdateBases, true)
NORVA_V6_TASK(UpdateComponentsSettings, task_type::kUpdateComponents, true)
NORVA_V6_TASK(RetranslateUpdatesSettings, task_type::kRetranslateUpdates, true)
NORVA_V6_TASK(RollbackBasesSettings, task_type::kRollbackBases, false)
NORVA_V6_TASK(TestBasesSettings, task_type::kTestBases, false)
#undef NORVA_V6_TASK

}  // namespace

// ---- application sections ---------------------------------------------------

template <class T>
std::shared_ptr<AppSettingsHolderBase> AppSettingsHolder<T>::Clone() const {
  // The clone keeps the record type T, and since section and policy type depend on T alone, it
  // reports the same two numbers as its source.
  return std::make_shared<AppSettingsHolder<T>>(settings_);
}
template <class T>
AppSettingsSection AppSettingsHolder<T>::GetSection() const {
  return AppTraits<T>::kSection;
}
template <class T>
std::int32_t AppSettingsHolder<T>::GetPolicyType() const {
  return AppTraits<T>::kPolicyType;
}
template <class T>
void AppSettingsHolder<T>::SaveFull(IContainer& container) const {
  // The Settings:: qualifier is needed: an unqualified SaveFull would find this member and hide
  // the free function. A qualified call also gets no argument-dependent lookup, so the overload
  // for each record must be declared before this point, by the headers included above. The other
  // three forwarders follow the same rule.
  Settings::SaveFull(settings_, container);
}
template <class T>
void AppSettingsHolder<T>::LoadFull(const IContainer& container) {
  Settings::LoadFull(settings_, container);
}
template <class T>
void AppSettingsHolder<T>::SaveValues(IContainer& container) const {
  Settings::SaveValues(settings_, container);
}
template <class T>
void AppSettingsHolder<T>::LoadValues(const IContainer& container) {
  Settings::LoadValues(settings_, container);
}
// There are no version-6 policy records, so no policy holder is ever of the
// type this record would need.
template <class T>
void AppSettingsHolder<T>::ApplyPolicy(const PolicyHolderBase& /*policy*/) {
  // The argument is left unnamed because the outcome does not depend on which policy is offered.
  RaisePreviousVersionPolicy();
}

// The member templates are defined in this source file, so other translation units can link only
// against the instantiations listed here. A new record needs a line of its own, or its users fail
// at link time.
template class AppSettingsHolder<BLSettings>;
template class AppSettingsHolder<QuarantineSettings>;
template class AppSettingsHolder<BackupSettings>;
template class AppSettingsHolder<ReportingSettings>;
template class AppSettingsHolder<HostBlockingSettings>;
template class AppSettingsHolder<TrustedZoneSettings>;
template class AppSettingsHolder<NotificationSettings>;
template class AppSettingsHolder<PredefinedTasksSettings>;

// Each case must name the record whose AppTraits carry the same section constant, otherwise the
// holder would report a different section from the one asked for. The new holder contains a
// default record, ready for LoadFull or LoadValues.
AppSettingsHolderPtr CreateAppSettingsHolder(std::uint32_t section) {
  switch (section) {
    case kBLSettingsSection:
      return std::make_shared<AppSettingsHolder<BLSettings>>();
    case kQuarantineSettingsSection:
      return std::make_shared<AppSettingsHolder<QuarantineSettings>>();
    case kBackupSettingsSection:
      return std::make_shared<AppSettingsHolder<BackupSettings>>();
    case kReportingSettingsSection:
      return std::make_shared<AppSettingsHolder<ReportingSettings>>();
    case kHostBlockingSettingsSection:
      return std::make_shared<AppSettingsHolder<HostBlockingSettings>>();
    case kTrustedZoneSettingsSection:
      return std::make_shared<AppSettingsHolder<TrustedZoneSettings>>();
    case kNotificationSettingsSection:
      return std::make_shared<AppSettingsHolder<NotificationSettings>>();
    case kPredefinedTasksSettingsSection:
      return std::make_shared<AppSettingsHolder<PredefinedTasksSettings>>();
    default:
      break;
  }
  // Reached only through the default case, since the others return. An unknown section therefore
  // ends in an exception and not in a null pointer.
  throw ProductError(kUnknownSectionCode, kAppHolderFile, kUnknownSectionLine);
}

// ---- task settings ----------------------------------------------------------

template <class T>
std::shared_ptr<TaskSettingsHolderBase> TaskSettingsHolder<T>::Clone() const {
  return std::make_shared<TaskSettingsHolder<T>>(settings_);
}
template <class T>
TaskType TaskSettingsHolder<T>::GetTaskType() const {
  return TaskTraits<T>::kTaskType;
}
template <class T>
void TaskSettingsHolder<T>::SaveFull(IContainer& container) const {
  Settings::SaveFull(settings_, container);
}
template <class T>
void TaskSettingsHolder<T>::LoadFull(const IContainer& container) {
  Settings::LoadFull(settings_, container);
}
template <class T>
void TaskSettingsHolder<T>::SaveValues(IContainer& container) const {
  Settings::SaveValues(settings_, container);
}
template <class T>
void TaskSettingsHolder<T>::LoadValues(const IContainer& container) {
  Settings::LoadValues(settings_, container);
}
template <class T>
void TaskSettingsHolder<T>::ApplyPolicy(const PolicyHolderBase& policy) {
  // For OasSettings the flag is true and the call goes to RaisePreviousVersionPolicy; for
  // ScanQuarantineSettings it is false and the policy is passed to RejectTaskSettingsPolicy.
  if constexpr (TaskTraits<T>::kTakesPolicy) {
    RaisePreviousVersionPolicy();
  } else {
    // Refused like the current records that take no policy.
    RejectTaskSettingsPolicy(policy);
  }
}

// Needed for the same linking reason as the application holders above; this list has to cover
// every record that CreateTaskSettingsHolder can return.
template class TaskSettingsHolder<OasSettings>;
template class TaskSettingsHolder<SCSettings>;
template class TaskSettingsHolder<OdsSettings>;
template class TaskSettingsHolder<ScanQuarantineSettings>;
template class TaskSettingsHolder<CheckAppIntegritySettings>;
template class TaskSettingsHolder<UpdateBasesSettings>;
template class TaskSettingsHolder<UpdateComponentsSettings>;
template class TaskSettingsHolder<RetranslateUpdatesSettings>;
template class TaskSettingsHolder<RollbackBasesSettings>;
template class TaskSettingsHolder<TestBasesSettings>;

// Works like CreateAppSettingsHolder, with TaskTraits as the counterpart that must agree: the case
// for a task type has to create the record whose kTaskType is that same value.
TaskSettingsHolderPtr CreateTaskSettingsHolder(TaskType taskType) {
  switch (taskType) {
    case task_type::kOas:
      return std::make_shared<TaskSettingsHolder<OasSettings>>();
    case task_type::kScriptChecker:
      return std::make_shared<TaskSettingsHolder<SCSettings>>();
    case task_type::kOds:
      return std::make_shared<TaskSettingsHolder<OdsSettings>>();
    case task_type::kScanQuarantine:
      return std::make_shared<TaskSettingsHolder<ScanQuarantineSettings>>();
    case task_type::kCheckAppIntegrity:
      return std::make_shared<TaskSettingsHolder<CheckAppIntegritySettings>>();
    case task_type::kUpdateBases:
      return std::make_shared<TaskSettingsHolder<UpdateBasesSettings>>();
    case task_type::kUpdateComponents:
      return std::make_shared<TaskSettingsHolder<UpdateComponentsSettings>>();
    case task_type::kRetranslateUpdates:
      return std::make_shared<TaskSettingsHolder<RetranslateUpdatesSettings>>();
    case task_type::kRollbackBases:
      return std::make_shared<TaskSettingsHolder<RollbackBasesSettings>>();
    case task_type::kTestBases:
      return std::make_shared<TaskSettingsHolder<TestBasesSettings>>();
    default:
      break;
  }
  throw ProductError(kUnknownTaskTypeCode, kTaskHolderFile, kUnknownTaskTypeLine);
}

}  // namespace Tarsk::Settings::Version6
