/*
 * Wraps each kind of task settings record in a holder with one common interface, so that callers
 * can clone, save, load, compare and put a policy on settings without knowing the record type.
 * CreateTaskSettingsHolder picks the record from the task type, and the holder's methods then
 * forward to the free functions for that record. Policies go to the record's applier where one is
 * declared and are refused otherwise. A new task type needs both an instantiation and a case in
 * the factory.
 */
#include "tarsk/settings/tasksettingsholder.h"

#include "tool/error.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kHolderFile[] = "settings/tasksettingsholder";
// Position reported with the error. It is a fixed number and not __LINE__, so it stays the same
// when code in this file moves.
constexpr std::uint32_t kUnknownTaskTypeLine = 45;
constexpr std::int16_t kUnknownTaskTypeCode = 101;

constexpr const char kApplierFile[] = "settings/PolicyApplier";
constexpr std::uint32_t kNoPolicyLine = 53;
// The same code as for a policy of the wrong type, so the code alone does not tell a caller
// whether the record takes no policy or only a different one.
constexpr std::int16_t kWrongPolicyCode = 503;

// Records with a policy record hand it to their applier; the others refuse
// every policy.
template <class R>
concept TakesPolicy = requires(R& r, const PolicyHolderBase& p) { ApplyTaskSettingsPolicy(r, p); };

}  // namespace

// Throws whatever the policy is; the argument is not read.
void RejectTaskSettingsPolicy(const PolicyHolderBase& /*policy*/) {
  throw ProductError(kWrongPolicyCode, kApplierFile, kNoPolicyLine);
}

template <class R>
std::shared_ptr<TaskSettingsHolderBase> TaskSettingsHolder<R>::Clone() const {
  return std::make_shared<TaskSettingsHolder<R>>(settings_);
}

template <class R>
void TaskSettingsHolder<R>::SaveFull(IContainer& container) const {
  // The namespace must be written out: inside the class a plain SaveFull would find the member and
  // hide the free function. The same holds for the three methods below.
  Settings::SaveFull(settings_, container);
}

template <class R>
void TaskSettingsHolder<R>::LoadFull(const IContainer& container) {
  Settings::LoadFull(settings_, container);
}

template <class R>
void TaskSettingsHolder<R>::SaveValues(IContainer& container) const {
  Settings::SaveValues(settings_, container);
}

template <class R>
void TaskSettingsHolder<R>::LoadValues(const IContainer& container) {
  Settings::LoadValues(settings_, container);
}

template <class R>
void TaskSettingsHolder<R>::ApplyPolicy(const PolicyHolderBase& policy) {
  // Must be if constexpr: for a record without an applier the first call would not compile, and
  // only the discarded branch of a template is left uninstantiated.
  if constexpr (TakesPolicy<R>) {
    ApplyTaskSettingsPolicy(settings_, policy);
  } else {
    RejectTaskSettingsPolicy(policy);
  }
}

template <class R>
bool TaskSettingsHolder<R>::Equals(const TaskSettingsHolderBase& other) const {
  // The pointer form of dynamic_cast gives null for a holder of another record, so comparing
  // different kinds yields false and does not throw.
  const auto* same = dynamic_cast<const TaskSettingsHolder<R>*>(&other);
  return same != nullptr && same->settings_ == settings_;
}

// The method bodies live in this file, so other files can link only against the records
// instantiated here.
template class TaskSettingsHolder<OasSettings>;
template class TaskSettingsHolder<SCSettings>;
template class TaskSettingsHolder<WebTrafficMonitorSettings>;
template class TaskSettingsHolder<MailTrafficMonitorSettings>;
template class TaskSettingsHolder<OdsSettings>;
template class TaskSettingsHolder<ScanQuarantineSettings>;
template class TaskSettingsHolder<CheckAppIntegritySettings>;
template class TaskSettingsHolder<UpdateBasesSettings>;
template class TaskSettingsHolder<UpdateComponentsSettings>;
template class TaskSettingsHolder<RetranslateUpdatesSettings>;
template class TaskSettingsHolder<RollbackBasesSettings>;
template class TaskSettingsHolder<TestBasesSettings>;

// Every call makes a new holder with a default-constructed record; nothing is cached or shared
// between callers.
TaskSettingsHolderPtr CreateTaskSettingsHolder(TaskType taskType) {
  switch (taskType) {
    case task_type::kOas:
      return std::make_shared<TaskSettingsHolder<OasSettings>>();
    case task_type::kScriptChecker:
      return std::make_shared<TaskSettingsHolder<SCSettings>>();
    case task_type::kWebTrafficMonitor:
      return std::make_shared<TaskSettingsHolder<WebTrafficMonitorSettings>>();
    case task_type::kMailTrafficMonitor:
      return std::make_shared<TaskSettingsHolder<MailTrafficMonitorSettings>>();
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
  throw ProductError(kUnknownTaskTypeCode, kHolderFile, kUnknownTaskTypeLine);
}

}  // namespace Tarsk::Settings
