// The settings manager's application settings and policies.
#include "failure_reason.h"
#include "platform/logging.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/impersonation.h"
#include "tarsk/bl/settings_folders.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/events.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/trace_settings.h"
#include "task_folders.h"

namespace Tarsk::BL {

namespace {

namespace ev = Tarsk::Events;
namespace qs = Quenta::Serialization;
using Settings::AppSettingsHolder;
using Settings::AppSettingsHolderBase;
using Settings::AppSettingsHolderPtr;
using Settings::BLSettings;
using Settings::ReportingSettings;

// A read of this section does not touch the store or the cache: GetAppSettingsHolder makes a
// default holder and then applies the policy to it.
constexpr std::int32_t kPredefinedTasksSection = 8;
constexpr std::int32_t kBLPolicy = 1;
constexpr std::int32_t kReportingPolicy = 4;
constexpr std::int32_t kRetranslationPolicy = 12;
constexpr TaskType kRetranslationTaskType = 16387;

// The policy types RemoveAllPolicies removes, in order.
constexpr std::int32_t kAllPolicyTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 17, 18};

// A holder of the same section holding only the values of `holder`: what a
// client sends as policy values and locks is dropped.
AppSettingsHolderPtr ValuesOf(const AppSettingsHolderBase& holder) {
  // The values go through a container into a new holder of the same section. SaveValues writes
  // nothing but the values, so locks in the result can come only from the policy that
  // ApplyCurrentPolicy puts on it afterwards.
  auto container = qs::StlDTree::CreateContainer();
  holder.SaveValues(*container);
  auto values = Settings::CreateAppSettingsHolder(holder.GetSectionType());
  values->LoadValues(*container);
  return values;
}

// The folders of sections 1 to 4 that the service creates or writes in,
// checked with the values a policy imposes (`effective`) or the own values.
void CheckFolders(const AppSettingsHolderBase& holder, bool effective) {
  // Returns a reference into the holder, without a copy. If a user set "/a" and a policy imposes
  // "/b", `effective` picks "/b" and the other mode picks "/a".
  auto pick = [effective](const auto& field) -> const std::wstring& { return effective ? field.Effective() : field.value; };
  // The casts find the section by the holder's real type. A holder of any other section matches no
  // branch and passes without a folder check.
  if (const auto* bl = dynamic_cast<const AppSettingsHolder<BLSettings>*>(&holder)) {
    const BLSettings& s = bl->GetSettings();
    CheckFolderSetting("TraceFolder", pick(s.TraceFolder));
    CheckFolderSetting("CrashDumpFolder", pick(s.CrashDumpFolder));
    // A trace field that would change the meaning of the logging
    // configuration is refused here, before anything is stored.
    BLSettings own = s;
    // The copy has the two locks taken off and the picked texts put in as plain values, so the
    // trace check judges the same texts that were picked for the folder checks. The caller's
    // holder stays unchanged.
    own.TraceFolder.locked = own.TraceSubsystems.locked = false;
    own.TraceFolder.value = pick(s.TraceFolder);
    own.TraceSubsystems.value = pick(s.TraceSubsystems);
    Settings::CheckTraceSettings(own);
  } else if (const auto* rep = dynamic_cast<const AppSettingsHolder<ReportingSettings>*>(&holder)) {
    CheckFolderSetting("JournalsStoreFolder", pick(rep->GetSettings().JournalsStoreFolder));
  } else if (const auto* q = dynamic_cast<const AppSettingsHolder<Settings::QuarantineSettings>*>(&holder)) {
    CheckFolderSetting("StorePath", pick(q->GetSettings().StorePath));
    CheckFolderSetting("RestorePath", pick(q->GetSettings().RestorePath));
  } else if (const auto* b = dynamic_cast<const AppSettingsHolder<Settings::BackupSettings>*>(&holder)) {
    CheckFolderSetting("StorePath", pick(b->GetSettings().StorePath));
    CheckFolderSetting("RestorePath", pick(b->GetSettings().RestorePath));
  }
}

}  // namespace

// Turns a policy type into the signals for what it governs. Callers first drop the policy from the
// cache, so a listener that reads back at once does not get the old one. A type without a case,
// such as 17, fires nothing.
void NotifyPolicyChanged(SettingsDirector& director, std::int32_t policyType) {
  auto app = [&](std::int32_t section) { director.FireSignal(std::make_shared<AppSettingsChangedSignal>(section)); };
  auto group = [&](std::int32_t type) { director.FireSignal(std::make_shared<TaskGroupSettingsChangedSignal>(type)); };
  switch (policyType) {
    case 1: case 2: case 3: case 4: case 5: case 6: app(policyType); break;
    case 7: group(4097); break;
    case 8: group(8193); break;
    case 9: group(4098); break;
    case 10: group(4099); break;
    // One policy governs two task types here, so two signals go out. The task cases are the
    // reverse of GetPolicyTypeForTaskType, and the two switches have to be changed together.
    case 11: group(16385); group(16386); break;
    case 12: group(16387); break;
    case 13: app(8); break;
    case 14: app(7); break;
    case 18: app(9); break;
    default: break;
  }
}

// Policy type 0 means that no policy governs the section. A null policy, whether none is stored or
// it could not be read, leaves the holder with its own values.
void SettingsManager::ApplyCurrentPolicy(AppSettingsHolderBase& holder) {
  const std::int32_t type = holder.GetPolicyType();
  if (type == 0) return;
  if (const auto policy = GetPolicyHolder(type)) holder.ApplyPolicy(*policy);
}

// The cache holds sections as they were stored, without any policy. The policy is put on the
// returned holder at every read, so a policy change does not have to clear the cached settings.
AppSettingsHolderPtr SettingsManager::GetAppSettingsHolder(std::int32_t section) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  AppSettingsHolderPtr result;
  if (section == kPredefinedTasksSection) {
    result = Settings::CreateAppSettingsHolder(section);
  } else {
    AppSettingsHolderPtr cached;
    if (appSettingsCache_.Find(section, cached)) {
      // A clone, because the policy applied below would otherwise be written into the cached
      // holder and stay there after the policy is removed.
      result = cached->Clone();
    } else {
      // A write of the section from now on keeps this read out of the cache.
      const std::uint64_t generation = appSettingsCache_.Generation(section);
      // The generation has to be taken before this read. If SetAppSettings stores new values and
      // drops the entry in between, the generation in hand is out of date and the older values are
      // not put in the cache.
      result = AppStore().GetSettings(section);
      // A section that was not found is not cached, so the next call asks the store again.
      if (result) appSettingsCache_.PutIfCurrent(section, result->Clone(), generation);
    }
  }
  if (result) ApplyCurrentPolicy(*result);
  return result;
}

// The record is assigned only on success, so on false the caller keeps what it passed in. The cast
// of a null holder gives null too, so a single check covers both a missing section and a holder of
// another type.
template <class Record>
bool SettingsManager::GetTyped(Record& record) {
  try {
    const auto holder = GetAppSettingsHolder(Settings::AppSettingsTraits<Record>::kSection);
    const auto* typed = dynamic_cast<const AppSettingsHolder<Record>*>(holder.get());
    if (!typed) return false;
    record = typed->GetSettings();
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::GetAppSettings", "failed: " << e.GetFullDescription());
    return false;
  }
}

// The GetTyped template is defined in this source file, so code elsewhere, such as
// ApplyTrayAutoStartSetting, reaches it through these plain overloads.
bool SettingsManager::GetAppSettings(Settings::BLSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::QuarantineSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::BackupSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::ReportingSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::HostBlockingSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::TrustedZoneSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::NotificationSettings& s) { return GetTyped(s); }
bool SettingsManager::GetAppSettings(Settings::HSMSettings& s) { return GetTyped(s); }

// Settings are copied, checked, stored, dropped from the cache and then announced, in that order.
// A refused folder throws before the store is touched, so the earlier settings stay in force.
void SettingsManager::SetAppSettings(const AppSettingsHolderBase& holder) {
  // Taken before the next line switches the thread to the service's token. Asked for later, the
  // account in the events could be the service's and not the caller's.
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  const std::int32_t section = holder.GetSectionType();
  // Section 8 is never stored, and a section nobody knows is no section.
  Settings::CheckAppSettingsStorable(holder);
  try {
    const AppSettingsHolderPtr values = ValuesOf(holder);
    ApplyCurrentPolicy(*values);
    // The user's own values are checked even where a policy covers them, because they count again
    // once the policy is removed, and RemovePolicy checks no folders.
    CheckFolders(*values, false);
    AppStore().SetSettings(*values);
    // Dropped after the write and before the signal. Dropped earlier, a reader could cache the old
    // values again before the new ones are stored; dropped later, a listener could still be given
    // the old ones.
    appSettingsCache_.Remove(section);
    Post(std::make_shared<ev::AppSettingsChangedEvent>(section, account));
    Fire(std::make_shared<AppSettingsChangedSignal>(section));
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::SetAppSettings",
              "failed, section" << section << ", error=" << e.GetFullDescription());
    Post(std::make_shared<ev::AppSettingsNotChangedEvent>(section, account, FailureReason(e)));
    throw;
  }
  // Outside the try block, since the settings are already stored and announced by now. Trouble
  // while applying them must not be reported as settings that were not changed.
  if (section == kBLSettingsSection) ApplyServiceSettings();
}

// A trial run of the checks in SetAppSettings: the same copy, policy and folder checks, but
// nothing is stored, posted or signalled. The answer is an exception, or none.
void SettingsManager::CheckAppSettings(const AppSettingsHolderBase& holder) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  const AppSettingsHolderPtr values = ValuesOf(holder);
  ApplyCurrentPolicy(*values);
  CheckFolders(*values, false);
}

// Wraps the record in a holder, which selects the overload taking the base class. That one has
// already posted the failure event when it throws, so only a log line and false are left to do
// here.
template <class Record>
bool SettingsManager::SetTyped(const Record& record) {
  try {
    SetAppSettings(AppSettingsHolder<Record>(record));
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::SetAppSettings", "failed: " << e.GetFullDescription());
    return false;
  }
}

bool SettingsManager::SetAppSettings(const Settings::QuarantineSettings& s) { return SetTyped(s); }
bool SettingsManager::SetAppSettings(const Settings::BackupSettings& s) { return SetTyped(s); }
bool SettingsManager::SetAppSettings(const Settings::ReportingSettings& s) { return SetTyped(s); }

// Null stands both for a policy that is not stored and for a read that failed with a BasicError,
// and callers cannot tell them apart. The cached pointer itself is handed out, not a clone, so
// callers should only read through it.
Settings::PolicyHolderPtr SettingsManager::GetPolicyHolder(std::int32_t policyType) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  try {
    Settings::PolicyHolderPtr policy;
    if (policyCache_.Find(policyType, policy)) return policy;
    const std::uint64_t generation = policyCache_.Generation(policyType);
    policy = PolicyStore().GetPolicy(policyType);
    if (policy) policyCache_.PutIfCurrent(policyType, policy, generation);
    return policy;
  } catch (const BasicError&) {
    return nullptr;
  }
}

// Assigns the caller's policy only when a holder of the expected type was found. A missing policy
// and a wrong type both end in false.
bool SettingsManager::GetPolicy(Settings::PredefinedTasksPolicy& policy) {
  try {
    const auto holder = GetPolicyHolder(Settings::kPredefinedTasksPolicyType);
    const auto* typed = dynamic_cast<const Settings::PolicyHolder<Settings::PredefinedTasksPolicy>*>(holder.get());
    if (!typed) return false;
    policy = typed->GetPolicy();
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::GetPolicy", "failed: " << e.GetFullDescription());
    return false;
  }
}

void SettingsManager::SetPolicy(const Settings::PolicyHolderBase& holder) {
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  const std::int32_t type = holder.GetPolicyType();
  try {
    // The folders a policy imposes are checked as the section will read
    // them. A field the policy keeps at its current value keeps a value
    // that was checked when it was stored, so the defaults do as the base.
    if (type >= kBLPolicy && type <= kReportingPolicy) {
      // Policies 1 to 4 govern the sections of the same numbers.
      const auto governed = Settings::CreateAppSettingsHolder(type);
      // For policy 3 a default holder of section 3 is made, the policy is put on it, and the
      // effective folders are checked. The holder is then thrown away; it serves the check only.
      governed->ApplyPolicy(holder);
      CheckFolders(*governed, true);
    } else if (type == kRetranslationPolicy) {
      // Policy 12 governs a task type and not a section, so the trial holder is one for task
      // settings. The pairing must agree with GetPolicyTypeForTaskType.
      const auto governed = Settings::CreateTaskSettingsHolder(kRetranslationTaskType);
      governed->ApplyPolicy(holder);
      CheckTaskFolders(*governed, true);
    }
    // Reached only after the folder checks have passed, so a refused policy leaves the stored one
    // as it was.
    PolicyStore().SetPolicy(holder);
    // The next read loads what is stored, so two writers racing cannot leave
    // the earlier policy cached over the later one stored.
    policyCache_.Remove(type);
    NORVA_LOG(GetServiceLogger(), 400, "SettingsManager::SetPolicy", "CV policy applied for section with id=" << type);
    Post(std::make_shared<ev::CVPolicyActivatedEvent>(type, account));
    NotifyPolicyChanged(director_, type);
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::SetPolicy", "failed: " << e.GetFullDescription());
    Post(std::make_shared<ev::CVPolicyNotActivatedEvent>(type, account, 0));
    throw;
  }
  // Policy 1 can change the effective trace, dump and tray values without any change to the stored
  // settings, so they are applied again here.
  if (type == kBLPolicy) ApplyServiceSettings();
}

// False means either that nothing was stored or that the removal failed; the log and the posted
// event tell the two apart. Unlike SetPolicy, a BasicError is not passed on.
bool SettingsManager::RemovePolicy(std::int32_t policyType) {
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  bool removed = false;
  try {
    removed = PolicyStore().RemovePolicy(policyType);
    // Done whether or not the store had the policy, because a cached copy would still be applied
    // at every read.
    const bool cached = policyCache_.Remove(policyType);
    if (removed) {
      NORVA_LOG(GetServiceLogger(), 500, "SettingsManager::RemovePolicy", "CV policy section removed, id=" << policyType);
      Post(std::make_shared<ev::CVPolicyDeactivatedEvent>(policyType, account));
      NotifyPolicyChanged(director_, policyType);
    } else {
      // The policy was cached but not stored, so readers were still getting its values. Listeners
      // are told of the change, but no event is posted and the result stays false.
      if (cached) {
        NORVA_LOG(GetServiceLogger(), 300, "SettingsManager::RemovePolicy", "policy cache has inconsistent state");
        NotifyPolicyChanged(director_, policyType);
      }
      NORVA_LOG(GetServiceLogger(), 500, "SettingsManager::RemovePolicy",
                "CV policy section not found, id=" << policyType);
    }
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::RemovePolicy",
              "failed because of error: " << e.GetFullDescription());
    Post(std::make_shared<ev::CVPolicyNotDeactivatedEvent>(policyType, account, 0));
    return false;
  }
  // Runs even when nothing was removed from the store, since dropping a cached copy can change the
  // effective values too.
  if (policyType == kBLPolicy) ApplyServiceSettings();
  return removed;
}

void SettingsManager::RemoveAllPolicies() {
  NORVA_LOG(GetServiceLogger(), 500, "SettingsManager::RemoveAllPolicies", "begin");
  // The results are ignored, so a type that is absent or could not be removed does not stop the
  // rest. The service settings are applied again once in the loop, for type 1.
  for (const std::int32_t type : kAllPolicyTypes) RemovePolicy(type);
  NORVA_LOG(GetServiceLogger(), 500, "SettingsManager::RemoveAllPolicies", "end");
}

}  // namespace Tarsk::BL
