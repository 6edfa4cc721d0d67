// What a task of the main service hands to the worker process that runs it:
// its environment (trusted processes, exclusion rules, HSM settings), the
// file monitor's context, the settings-plus-environment packages and the
// host descriptions of the update-source tasks. Every key of these records
// is named by the decimal text of its identifier.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarsk/datastruct/product_info.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/setting_field.h"
#include "tarsk/settings/task_settings.h"

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::BL {

// The file monitor task's view of the trusted zone, rebuilt whenever the
// trusted-zone settings change.
struct OasTaskContext {
  bool Reserved = false;                    // never set by the task management
  std::vector<std::wstring> ReservedTexts;  // never set by the task management
  // The effective trusted processes when they are enabled, else empty.
  Settings::RecordList<Settings::TrustedZoneSettings::TrustedProcess> TrustedProcesses;
  bool TrustAllBackupReadOperations = true;
  bool TrustedProcessesEnabled = false;
  // The effective rules that are enabled and apply to the file monitor.
  Settings::RecordList<Settings::TrustedZoneSettings::ExclusionRule> ExclusionRules;
  // Set only in the copy written for one handover.
  bool Handover = false;

  bool operator==(const OasTaskContext&) const = default;
};

// The context from the trusted-zone settings' effective values.
OasTaskContext BuildOasTaskContext(const Settings::TrustedZoneSettings& trustedZone);

// The binary form of a copy of the context; `handover` sets Handover in the
// copy.
std::vector<std::uint8_t> WriteOasTaskContext(const OasTaskContext& context, bool handover = false);

// The worker's side: reads a context written above into `context`, which
// changes only when the whole record was read. Keys 6 and 7 are read from
// minor version 1 on, key 8 from minor version 2 on; another major version
// raises IncompatibleVersionError.
void ReadOasTaskContext(OasTaskContext& context, const Quenta::Serialization::IContainer& container);

// Hands the file monitor's context over to one worker process at a time.
class OasContextHandover {
 public:
  // While another worker's identifier is held, returns false and writes
  // nothing. Otherwise holds `workerId`, writes the context with Handover
  // set into `out` and returns true; the holder asking again (a context
  // reload) gets the context with Handover set again, so that it keeps it.
  bool Write(const OasTaskContext& context, std::uint32_t workerId, std::vector<std::uint8_t>& out);
  // The worker process `workerId` died: its identifier is no longer held.
  void WorkerDied(std::uint32_t workerId);
  std::optional<std::uint32_t> Holder() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> holder_;
};

// The common part of the update-source tasks' host descriptions.
struct UpdateHostInfo {
  std::wstring ProductVersion;
  std::wstring InstallId;
  // Element "4": the updater's second identity text; this service writes it
  // empty. A description without it (an earlier writer) reads as empty.
  std::wstring IdentityText2;

  bool operator==(const UpdateHostInfo&) const = default;
};

// Bases download (task type 16390).
struct DownloadBasesHostInfo {
  UpdateHostInfo Common;
  std::wstring TargetText;
  bool WebTrafficBases = false;

  bool operator==(const DownloadBasesHostInfo&) const = default;
};

// Components download (task type 16391).
struct DownloadComponentsHostInfo {
  UpdateHostInfo Common;
  std::wstring TargetText;
  std::uint32_t InstallLanguage = 0;
  std::int32_t Platform = 1;  // 2 for a 64-bit installation
  std::vector<std::wstring> InstalledPatchIds;

  bool operator==(const DownloadComponentsHostInfo&) const = default;
};

// Retranslation of updates (task type 16387).
struct RetranslateHostInfo {
  UpdateHostInfo Common;

  bool operator==(const RetranslateHostInfo&) const = default;
};

UpdateHostInfo BuildUpdateHostInfo(const ProductInfo& product);
DownloadBasesHostInfo BuildDownloadBasesHostInfo(const ProductInfo& product, const std::wstring& targetText);
DownloadComponentsHostInfo BuildDownloadComponentsHostInfo(const ProductInfo& product,
                                                           const std::wstring& targetText);
RetranslateHostInfo BuildRetranslateHostInfo(const ProductInfo& product);

// The binary form of a host description.
std::vector<std::uint8_t> WriteHostInfo(const DownloadBasesHostInfo& info);
std::vector<std::uint8_t> WriteHostInfo(const DownloadComponentsHostInfo& info);
std::vector<std::uint8_t> WriteHostInfo(const RetranslateHostInfo& info);

// The worker reads them back from the task context. Another major version
// raises IncompatibleVersionError, damaged data the reader's errors.
void ReadHostInfo(DownloadBasesHostInfo& info, const Quenta::Serialization::IContainer& container);
void ReadHostInfo(DownloadComponentsHostInfo& info, const Quenta::Serialization::IContainer& container);
void ReadHostInfo(RetranslateHostInfo& info, const Quenta::Serialization::IContainer& container);

}  // namespace Tarsk::BL

namespace Tarsk::Settings {

// The file monitor's environment, taken from its context.
struct OasTaskEnvironmentSettings {
  bool TrustedProcessesEnabled = false;
  RecordList<TrustedZoneSettings::TrustedProcess> TrustedProcesses;
  bool TrustAllBackupReadOperations = true;
  RecordList<TrustedZoneSettings::ExclusionRule> ExclusionRules;

  bool operator==(const OasTaskEnvironmentSettings&) const = default;
};

// The on-demand scan's environment; the task keeps one as its context.
struct OdsTaskEnvironmentSettings {
  // The effective rules that are enabled and apply to on-demand scans.
  RecordList<TrustedZoneSettings::ExclusionRule> ExclusionRules;
  HSMSettings HSM;

  bool operator==(const OdsTaskEnvironmentSettings&) const = default;
};

// The script checker's environment.
struct SCTaskEnvironmentSettings {
  // The effective rules that are enabled and apply to the script checker.
  RecordList<TrustedZoneSettings::ExclusionRule> ExclusionRules;

  bool operator==(const SCTaskEnvironmentSettings&) const = default;
};

// What a traffic monitor's task carries next to its settings.
struct TrafficMonitorTaskEnvironmentSettings {
  RecordList<TrustedZoneSettings::ExclusionRule> ExclusionRules;

  bool operator==(const TrafficMonitorTaskEnvironmentSettings&) const = default;
};

OasTaskEnvironmentSettings MakeOasTaskEnvironment(const BL::OasTaskContext& context);
OdsTaskEnvironmentSettings BuildOdsTaskEnvironment(const TrustedZoneSettings& trustedZone, const HSMSettings& hsm);
SCTaskEnvironmentSettings BuildSCTaskEnvironment(const TrustedZoneSettings& trustedZone);

// Each environment record in its one form. Readers refuse another major
// version with IncompatibleVersionError.
void SaveEnvironment(const OasTaskEnvironmentSettings& env, Quenta::Serialization::IContainer& container);
void SaveEnvironment(const OdsTaskEnvironmentSettings& env, Quenta::Serialization::IContainer& container);
void SaveEnvironment(const SCTaskEnvironmentSettings& env, Quenta::Serialization::IContainer& container);
void SaveEnvironment(const TrafficMonitorTaskEnvironmentSettings& env, Quenta::Serialization::IContainer& container);
void LoadEnvironment(OasTaskEnvironmentSettings& env, const Quenta::Serialization::IContainer& container);
void LoadEnvironment(OdsTaskEnvironmentSettings& env, const Quenta::Serialization::IContainer& container);
void LoadEnvironment(SCTaskEnvironmentSettings& env, const Quenta::Serialization::IContainer& container);
void LoadEnvironment(TrafficMonitorTaskEnvironmentSettings& env, const Quenta::Serialization::IContainer& container);

// A task's settings, copied from its current settings, and for the tasks
// that have one its environment.
struct NoEnvironment {
  bool operator==(const NoEnvironment&) const = default;
};

template <class S, class E = NoEnvironment>
struct TaskSettingsWithEnvironment {
  S Settings;
  E Environment;

  bool operator==(const TaskSettingsWithEnvironment&) const = default;
};

using OasTaskPackage = TaskSettingsWithEnvironment<OasSettings, OasTaskEnvironmentSettings>;
using SCTaskPackage = TaskSettingsWithEnvironment<SCSettings, SCTaskEnvironmentSettings>;
using WebTrafficMonitorTaskPackage =
    TaskSettingsWithEnvironment<WebTrafficMonitorSettings, TrafficMonitorTaskEnvironmentSettings>;
using MailTrafficMonitorTaskPackage =
    TaskSettingsWithEnvironment<MailTrafficMonitorSettings, TrafficMonitorTaskEnvironmentSettings>;
using OdsTaskPackage = TaskSettingsWithEnvironment<OdsSettings, OdsTaskEnvironmentSettings>;
using ScanQuarantineTaskPackage = TaskSettingsWithEnvironment<ScanQuarantineSettings>;
using UpdateBasesTaskPackage = TaskSettingsWithEnvironment<UpdateBasesSettings>;
using UpdateComponentsTaskPackage = TaskSettingsWithEnvironment<UpdateComponentsSettings>;
using RetranslateUpdatesTaskPackage = TaskSettingsWithEnvironment<RetranslateUpdatesSettings>;
using RollbackBasesTaskPackage = TaskSettingsWithEnvironment<RollbackBasesSettings>;

// What a traffic monitor's controller stores in the task report: its
// settings and its environment, laid out as the monitor's package.
using WebTrafficMonitorSettingsForReport = WebTrafficMonitorTaskPackage;
using MailTrafficMonitorSettingsForReport = MailTrafficMonitorTaskPackage;

// A new in-memory container holding the package: its version, key 1 the
// settings in the full form, key 2 the environment for the tasks with one.
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const OasTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const SCTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const WebTrafficMonitorTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const MailTrafficMonitorTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const OdsTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const ScanQuarantineTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const UpdateBasesTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const UpdateComponentsTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const RetranslateUpdatesTaskPackage& package);
std::shared_ptr<Quenta::Serialization::IContainer> CreateTaskPackage(const RollbackBasesTaskPackage& package);

// The worker's side: reads a package written above. Refuses another major
// version with IncompatibleVersionError.
void LoadTaskPackage(OasTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(SCTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(WebTrafficMonitorTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(MailTrafficMonitorTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(OdsTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(ScanQuarantineTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(UpdateBasesTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(UpdateComponentsTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(RetranslateUpdatesTaskPackage& package, const Quenta::Serialization::IContainer& container);
void LoadTaskPackage(RollbackBasesTaskPackage& package, const Quenta::Serialization::IContainer& container);

}  // namespace Tarsk::Settings
