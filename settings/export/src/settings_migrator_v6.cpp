// The migrator of version-6 documents: each part is read into its version-6
// record and converted, field by field, into the current record.
#include <iterator>
#include <type_traits>
#include <utility>

#include "platform/text.h"
#include "settings_document_internal.h"
#include "settings_migrator_internal.h"
#include "tool/error.h"
#include "tarsk/settings/export/settings_migrator.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/v6_settings_ser.h"
#include "tool/system/data_folder.h"

namespace Tarsk {

namespace {

namespace qs = Quenta::Serialization;

namespace S = Settings;
namespace V6 = Settings::Version6;

// The ProductError code for a failed conversion. The migration:: code that caused it appears in
// the message text, not as the error's code.
constexpr std::int16_t kMigrationFailed = 20;

// The product's data folder with a trailing separator, then `rest`.
std::wstring InDataFolder(const std::wstring& rest) {
  // Adds a separator when the folder doesn't end in one, so "/var/data" and "/var/data/" both give
  // "/var/data/Reports/" for "Reports/". Callers pass `rest` without a leading slash.
  std::wstring folder = GetDataFolder();
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder + rest;
}

// ---- field helpers ---------------------------------------------------------

// Value, policy value and lock.
template <class T>
void Whole(S::SettingField<T>& to, const S::SettingField<T>& from) {
  // Both sides must have the same value type T. Fields whose value has to be rebuilt as another
  // record type go through the helpers below instead.
  to = from;
}

// The effective value into the value; the policy value and the lock keep
// their defaults.
template <class T>
void EffectiveInto(S::SettingField<T>& to, const S::SettingField<T>& from) {
  // Writes nothing but the value, so the policy value and lock are defaults only as long as
  // callers pass a field of a newly made record.
  to.value = from.Effective();
}

// The caller names the target type, and the source type is deduced. ActionType is the one field
// carried over; anything else in `To` keeps its default.
template <class To, class From>
To Action(const From& from) {
  To to;
  to.ActionType = from.ActionType;
  return to;
}

// Rebuilds the two-level list, verdicts and their actions by certainty, in the current block's
// types, keeping the order. The nested type is taken from `To`, so the same code serves the
// on-access and the on-demand block.
template <class To, class From>
S::RecordList<To> AdvancedActions(const S::RecordList<From>& from) {
  S::RecordList<To> to;
  for (const auto& entry : from) {
    // Null entries are dropped, not carried over: a list of three with a null in the middle gives
    // two verdicts.
    if (!entry) continue;
    To verdict;
    verdict.Verdict = entry->Verdict;
    for (const auto& a : entry->Actions) {
      // A verdict whose actions are all null is still added below, with an empty action list.
      if (!a) continue;
      typename To::ActionsOnCertainty certainty;
      certainty.DetectCertainty = a->DetectCertainty;
      certainty.FirstAction.ActionType = a->FirstAction.ActionType;
      certainty.SecondAction.ActionType = a->SecondAction.ActionType;
      verdict.Actions.push_back(certainty);
    }
    to.push_back(verdict);
  }
  return to;
}

// ---- scan blocks -----------------------------------------------------------

S::ScanSettingsValues ConvertScanBlock(const V6::OasScanSettings& from) {
  // The on-access block holds plain values in the current version, so each version-6 field is
  // reduced to its effective value, and policy values and locks end here. The overload below does
  // the same job for on-demand blocks but can keep them.
  S::ScanSettingsValues to;
  const S::ProtectionLevel level = V6::GetSecurityLevel(from);
  // A block at a named level isn't copied field by field: ApplySecurityLevel fills the current
  // block for that level. The long list below applies to custom blocks alone, so an edit there
  // doesn't affect blocks at a named level.
  if (level != S::kProtectionLevelCustom) {
    S::ApplySecurityLevel(to, level);
    return to;
  }
  to.ScanType = from.ScanType.Effective();
  to.ScanExtensionMasks = from.ScanExtensionMasks.Effective();
  to.ScanSectors = from.ScanSectors.Effective();
  to.ScanStreams = from.ScanStreams.Effective();
  to.ScanArchived = from.ScanArchived.Effective();
  to.ScanSfxArchived = from.ScanSfxArchived.Effective();
  to.ScanMailBases = from.ScanMailBases.Effective();
  to.ScanPlainMail = from.ScanPlainMail.Effective();
  to.ScanPacked = from.ScanPacked.Effective();
  to.ScanOle = from.ScanOle.Effective();
  // Flag and limit are copied independently, so a limit that is switched off keeps its number. The
  // size limit and the exclusion lists work the same way.
  to.UseTimeLimit = from.UseTimeLimit.Effective();
  to.TimeLimit = from.TimeLimit.Effective();
  to.UseSizeLimit = from.UseSizeLimit.Effective();
  to.SizeLimit = from.SizeLimit.Effective();
  using ScanAction = S::ScanSettingsValues::ScanAction;
  // The actions are rebuilt as the current block's own ScanAction type, which is why the type is
  // spelled out here.
  to.InfectedFirstAction = Action<ScanAction>(from.InfectedFirstAction.Effective());
  to.InfectedSecondAction = Action<ScanAction>(from.InfectedSecondAction.Effective());
  to.SuspiciousFirstAction = Action<ScanAction>(from.SuspiciousFirstAction.Effective());
  to.SuspiciousSecondAction = Action<ScanAction>(from.SuspiciousSecondAction.Effective());
  to.UseAdvancedActions = from.UseAdvancedActions.Effective();
  to.AdvancedActions = AdvancedActions<S::ScanSettingsValues::ActionsOnVerdict>(from.AdvancedActions.Effective());
  to.UseExcludeMasks = from.UseExcludeMasks.Effective();
  to.ExcludeMasks = from.ExcludeMasks.Effective();
  to.UseExcludeThreats = from.UseExcludeThreats.Effective();
  to.ExcludeThreats = from.ExcludeThreats.Effective();
  to.UseVUdizovi = from.UseVUdizovi.Effective();
  to.UseDAzizo = from.UseDAzizo.Effective();
  to.ScanOnlyNewAndChangedFiles = from.ScanOnlyNewAndChangedFiles.Effective();
  to.ScanArchivedMode = from.ScanArchivedMode.Effective();
  to.ScanSfxArchivedMode = from.ScanSfxArchivedMode.Effective();
  to.ScanMailBasesMode = from.ScanMailBasesMode.Effective();
  to.ScanPlainMailMode = from.ScanPlainMailMode.Effective();
  to.ScanPackedMode = from.ScanPackedMode.Effective();
  to.ScanOleMode = from.ScanOleMode.Effective();
  return to;
}

S::ScanSettings ConvertScanBlock(const V6::OdsScanSettings& from) {
  // On-demand blocks have setting fields on both sides, so Whole can keep the policy value and
  // lock of most fields. The four actions and the advanced actions are the exceptions.
  S::ScanSettings to;
  const S::ProtectionLevel level = V6::GetSecurityLevel(from);
  // The same shortcut as for on-access blocks: a named level is applied as a level, and the fields
  // below are copied for custom blocks only.
  if (level != S::kProtectionLevelCustom) {
    S::ApplySecurityLevel(to, level);
    return to;
  }
  Whole(to.ScanObjects, from.ScanObjects);
  Whole(to.ScanSubfolders, from.ScanSubfolders);
  Whole(to.ScanSubfiles, from.ScanSubfiles);
  Whole(to.ScanType, from.ScanType);
  Whole(to.ScanExtensionMasks, from.ScanExtensionMasks);
  Whole(to.ScanSectors, from.ScanSectors);
  Whole(to.ScanStreams, from.ScanStreams);
  Whole(to.ScanArchived, from.ScanArchived);
  Whole(to.ScanSfxArchived, from.ScanSfxArchived);
  Whole(to.ScanMailBases, from.ScanMailBases);
  Whole(to.ScanPlainMail, from.ScanPlainMail);
  Whole(to.ScanPacked, from.ScanPacked);
  Whole(to.ScanOle, from.ScanOle);
  Whole(to.UseTimeLimit, from.UseTimeLimit);
  Whole(to.TimeLimit, from.TimeLimit);
  Whole(to.UseSizeLimit, from.UseSizeLimit);
  Whole(to.SizeLimit, from.SizeLimit);
  using ScanAction = S::ScanSettings::ScanAction;
  // Rebuilding the action yields just one value, the effective one, so the policy value and lock
  // of these four fields stay at their defaults, unlike those of the fields around them.
  to.InfectedFirstAction.value = Action<ScanAction>(from.InfectedFirstAction.Effective());
  to.InfectedSecondAction.value = Action<ScanAction>(from.InfectedSecondAction.Effective());
  to.SuspiciousFirstAction.value = Action<ScanAction>(from.SuspiciousFirstAction.Effective());
  to.SuspiciousSecondAction.value = Action<ScanAction>(from.SuspiciousSecondAction.Effective());
  Whole(to.UseAdvancedActions, from.UseAdvancedActions);
  // The effective list is converted entry by entry into the current types. As with the single
  // actions, policy value and lock aren't carried over.
  to.AdvancedActions.value = AdvancedActions<S::ScanSettings::ActionsOnVerdict>(from.AdvancedActions.Effective());
  Whole(to.UseExcludeMasks, from.UseExcludeMasks);
  Whole(to.ExcludeMasks, from.ExcludeMasks);
  Whole(to.UseExcludeThreats, from.UseExcludeThreats);
  Whole(to.ExcludeThreats, from.ExcludeThreats);
  Whole(to.UseVUdizovi, from.UseVUdizovi);
  Whole(to.UseDAzizo, from.UseDAzizo);
  Whole(to.ScanOnlyNewAndChangedFiles, from.ScanOnlyNewAndChangedFiles);
  Whole(to.ScanArchivedMode, from.ScanArchivedMode);
  Whole(to.ScanSfxArchivedMode, from.ScanSfxArchivedMode);
  Whole(to.ScanMailBasesMode, from.ScanMailBasesMode);
  Whole(to.ScanPlainMailMode, from.ScanPlainMailMode);
  Whole(to.ScanPackedMode, from.ScanPackedMode);
  Whole(to.ScanOleMode, from.ScanOleMode);
  return to;
}

// Areas of the effective version-6 scope, each with its block converted.
template <class To, class From>
S::RecordList<To> ScanAreas(const S::RecordList<From>& from) {
  S::RecordList<To> to;
  for (const auto& area : from) {
    // Null areas are left out, so the result may be shorter than the source, but the order of the
    // rest is kept.
    if (!area) continue;
    To converted;
    converted.AreaType = area->AreaType;
    converted.AreaName = area->AreaName;
    converted.AreaDesc = area->AreaDesc;
    // The type of area->ScanSettings picks the ConvertScanBlock overload, which lets one template
    // serve both the on-access and the on-demand scope.
    converted.ScanSettings = ConvertScanBlock(area->ScanSettings);
    to.push_back(converted);
  }
  return to;
}

// Like ScanAreas, but an excluded area is just a type and a name: there is no scan block to
// convert and no description to copy.
template <class To, class From>
S::RecordList<To> ExcludedAreas(const S::RecordList<From>& from) {
  S::RecordList<To> to;
  for (const auto& area : from) {
    if (!area) continue;
    To converted;
    converted.AreaType = area->AreaType;
    converted.AreaName = area->AreaName;
    to.push_back(converted);
  }
  return to;
}

// ---- application settings --------------------------------------------------

S::BLSettings Convert(const V6::BLSettings& from) {
  // One of the Convert overloads that ConvertRecord selects by the type of the version-6 record.
  // The field lists are written by hand, so a field of the current record that isn't named here
  // keeps the default it has in a new record.
  S::BLSettings to;
  Whole(to.UseCpuUsageThreshold, from.UseCpuUsageThreshold);
  Whole(to.CpuUsageThreshold, from.CpuUsageThreshold);
  Whole(to.UseFileSystemUsageThreshold, from.UseFileSystemUsageThreshold);
  Whole(to.FileSystemUsageThreshold, from.FileSystemUsageThreshold);
  Whole(to.UseAutoScalability, from.UseAutoScalability);
  Whole(to.ScalabilityProcessCount, from.ScalabilityProcessCount);
  Whole(to.ScalabilityProcessCountUsedByRtp, from.ScalabilityProcessCountUsedByRtp);
  Whole(to.ScalabilityLowPriorityProcessCount, from.ScalabilityLowPriorityProcessCount);
  Whole(to.UseSelfRecovery, from.UseSelfRecovery);
  Whole(to.SelfRecoveryAttempts, from.SelfRecoveryAttempts);
  Whole(to.StopScansIfNoSupply, from.StopScansIfNoSupply);
  Whole(to.DontStartTasksIfNoSupply, from.DontStartTasksIfNoSupply);
  Whole(to.EnableTrace, from.EnableTrace);
  Whole(to.TraceMode, from.TraceMode);
  Whole(to.TraceFolder, from.TraceFolder);
  Whole(to.TraceSeverityLevel, from.TraceSeverityLevel);
  Whole(to.TraceFileMaxSize, from.TraceFileMaxSize);
  Whole(to.TraceSubsystems, from.TraceSubsystems);
  Whole(to.BasesOutdateThresholdWarning, from.BasesOutdateThresholdWarning);
  Whole(to.BasesOutdateThresholdCritical, from.BasesOutdateThresholdCritical);
  Whole(to.FullscanOutdateThreshold, from.FullscanOutdateThreshold);
  Whole(to.CreateCrashDump, from.CreateCrashDump);
  Whole(to.CrashDumpFolder, from.CrashDumpFolder);
  Whole(to.QBSizeCheckPeriod, from.QBSizeCheckPeriod);
  Whole(to.AutoStartTrayIconApplication, from.AutoStartTrayIconApplication);
  return to;
}

// Copies the storage fields that quarantine and backup have in common. The target type must be
// named by the caller, since it can't be deduced from the argument.
template <class To, class From>
To ConvertStore(const From& from) {
  To to;
  Whole(to.StorePath, from.StorePath);
  Whole(to.CheckSizeLimit, from.CheckSizeLimit);
  Whole(to.SizeLimit, from.SizeLimit);
  Whole(to.CheckFreeSpaceThreshold, from.CheckFreeSpaceThreshold);
  Whole(to.FreeSpaceThreshold, from.FreeSpaceThreshold);
  Whole(to.RestorePath, from.RestorePath);
  return to;
}

// Starts from the shared storage fields, then adds the one that backup doesn't have.
S::QuarantineSettings Convert(const V6::QuarantineSettings& from) {
  S::QuarantineSettings to = ConvertStore<S::QuarantineSettings>(from);
  Whole(to.ScanAfterUpdate, from.ScanAfterUpdate);
  return to;
}

S::BackupSettings Convert(const V6::BackupSettings& from) { return ConvertStore<S::BackupSettings>(from); }

using EventStore = S::ReportingSettings::EventStoreSettings;

// Reduces an event store to its effective value. Source and target have the same type, yet the
// list is rebuilt event by event, which leaves out null entries.
void ConvertEventStore(S::SettingField<EventStore>& to, const S::SettingField<EventStore>& from) {
  const EventStore& effective = from.Effective();
  EventStore store;
  store.EventSeverity = effective.EventSeverity;
  store.UseCustomEvents = effective.UseCustomEvents;
  for (const auto& event : effective.CustomEvents) {
    if (!event) continue;
    EventStore::EventParams params;
    params.EventType = event->EventType;
    params.WriteToReports = event->WriteToReports;
    store.CustomEvents.push_back(params);
  }
  to.value = std::move(store);
  // Policy value and lock are reset explicitly, so the result doesn't depend on what `to` held
  // before.
  to.policyValue = EventStore{};
  to.locked = false;
}

S::ReportingSettings Convert(const V6::ReportingSettings& from) {
  S::ReportingSettings to;
  ConvertEventStore(to.BLEventsStoreSettings, from.BLEventsStoreSettings);
  ConvertEventStore(to.QuarantineEventsStoreSettings, from.QuarantineEventsStoreSettings);
  ConvertEventStore(to.HBEventsStoreSettings, from.HBEventsStoreSettings);
  ConvertEventStore(to.BackupEventsStoreSettings, from.BackupEventsStoreSettings);
  ConvertEventStore(to.FileMonitorEventsStoreSettings, from.FileMonitorEventsStoreSettings);
  ConvertEventStore(to.OdsEventsStoreSettings, from.OdsEventsStoreSettings);
  ConvertEventStore(to.SCEventsStoreSettings, from.SCEventsStoreSettings);
  ConvertEventStore(to.UpdateEventsStoreSettings, from.UpdateEventsStoreSettings);
  // The journal folder isn't taken from the version-6 record: it is set to the Reports folder
  // under the current data folder, for example "/var/data/Reports/" when the data folder is
  // "/var/data".
  to.JournalsStoreFolder.value = InDataFolder(L"Reports/");
  return to;
}

S::HostBlockingSettings Convert(const V6::HostBlockingSettings& from) {
  S::HostBlockingSettings to;
  Whole(to.Enabled, from.Enabled);
  Whole(to.AttemptsThreshold, from.AttemptsThreshold);
  Whole(to.AutoBlockEnabled, from.AutoBlockEnabled);
  Whole(to.AutoBlockPeriod, from.AutoBlockPeriod);
  Whole(to.ExecActionEnabled, from.ExecActionEnabled);
  Whole(to.ExecActionCommandLine, from.ExecActionCommandLine);
  Whole(to.ExecActionImpersonationLogin, from.ExecActionImpersonationLogin);
  Whole(to.ExecActionImpersonationPassword, from.ExecActionImpersonationPassword);
  Whole(to.CheckExcludeList, from.CheckExcludeList);
  // Of the excluded hosts only the effective list is kept, while the other fields of this section
  // keep their policy value and lock.
  EffectiveInto(to.ExcludeHostsList, from.ExcludeHostsList);
  Whole(to.IncreaseFileMonitorLevel, from.IncreaseFileMonitorLevel);
  Whole(to.IncreaseFileMonitorLevelBlockedHostsThreshold, from.IncreaseFileMonitorLevelBlockedHostsThreshold);
  Whole(to.RestoreFileMonitorLevel, from.RestoreFileMonitorLevel);
  Whole(to.RestoreFileMonitorLevelBlockedHostsThreshold, from.RestoreFileMonitorLevelBlockedHostsThreshold);
  return to;
}

S::TrustedZoneSettings Convert(const V6::TrustedZoneSettings& from) {
  S::TrustedZoneSettings to;
  Whole(to.TrustedProcessesEnabled, from.TrustedProcessesEnabled);
  Whole(to.TrustAllBackupReadOperations, from.TrustAllBackupReadOperations);
  // The list of processes gets its effective value only; the two switches above keep policy value
  // and lock as well.
  EffectiveInto(to.TrustedProcesses, from.TrustedProcesses);
  // The effective rules are rebuilt one by one and null rules are skipped. The rules end up in
  // `value`, with the policy value and lock of the list left at their defaults.
  for (const auto& rule : from.ExclusionRules.Effective()) {
    if (!rule) continue;
    S::TrustedZoneSettings::ExclusionRule converted;
    converted.Enabled = rule->Enabled;
    converted.UseObjects = rule->UseObjects;
    converted.Objects = rule->Objects;
    converted.UseThreatNameMasks = rule->UseThreatNameMasks;
    converted.ThreatNameMasks = rule->ThreatNameMasks;
    converted.ApplyForFileMonitor = rule->ApplyForFileMonitor;
    converted.ApplyForOnDemandScan = rule->ApplyForOnDemandScan;
    converted.ApplyForScriptChecker = rule->ApplyForScriptChecker;
    // The one field of a rule whose name differs between the versions: RuleDescription becomes
    // Description.
    converted.Description = rule->RuleDescription;
    to.ExclusionRules.value.push_back(converted);
  }
  return to;
}

// Version 6's events of the full scan are today's events of the critical-areas scan.
std::int32_t RenumberEvent(std::int32_t type) {
  // Two numbers change, 4105 to 4866 and 4106 to 4867. Any other number passes through, 4866 and
  // 4867 included, so a second pass would change nothing.
  switch (type) {
    case 4105:
      return 4866;
    case 4106:
      return 4867;
    default:
      return type;
  }
}

S::NotificationSettings Convert(const V6::NotificationSettings& from) {
  S::NotificationSettings to;
  for (const auto& alert : from.EventsAlertOptions.Effective()) {
    if (!alert) continue;
    // The alert is copied as a whole and then only its event number is replaced, so the other
    // options need no lines of their own here.
    S::NotificationSettings::EventAlertOptions converted = *alert;
    converted.EventType = RenumberEvent(alert->EventType);
    to.EventsAlertOptions.value.push_back(converted);
  }
  // Value and policy value are copied separately, and the lock keeps its default. Whole would copy
  // the lock too, so it isn't an equal replacement.
  to.TerminalUsersNotificationTimeout.value = from.TerminalUsersNotificationTimeout.value;
  to.TerminalUsersNotificationTimeout.policyValue = from.TerminalUsersNotificationTimeout.policyValue;
  return to;
}

S::PredefinedTasksSettings Convert(const V6::PredefinedTasksSettings& from) {
  S::PredefinedTasksSettings to;
  Whole(to.EnableSystemOdsTasksScheduling, from.EnableSystemOdsTasksScheduling);
  Whole(to.EnableUpdateTasksScheduling, from.EnableUpdateTasksScheduling);
  return to;
}

// ---- task settings ---------------------------------------------------------

S::OasSettings Convert(const V6::OasSettings& from) {
  S::OasSettings to;
  Whole(to.ScanByAccessType, from.ScanByAccessType);
  Whole(to.UseTrustedZoneSettings, from.UseTrustedZoneSettings);
  // The areas have to be rebuilt in the current types, so the effective scope becomes the value
  // and the policy value stays at its default. The lock is copied on its own, which keeps a locked
  // scope locked. The excluded areas below follow the same pattern.
  to.ScanScope.value = ScanAreas<S::OasSettings::ScanArea>(from.ScanScope.Effective());
  to.ScanScope.locked = from.ScanScope.locked;
  to.ExcludedFromScanScope.value =
      ExcludedAreas<S::OasSettings::ExcludedFromScanArea>(from.ExcludedFromScanScope.Effective());
  to.ExcludedFromScanScope.locked = from.ExcludedFromScanScope.locked;
  return to;
}

S::SCSettings Convert(const V6::SCSettings& from) {
  S::SCSettings to;
  Whole(to.SuspiciousScriptAction, from.SuspiciousScriptAction);
  Whole(to.UseTrustedZoneSettings, from.UseTrustedZoneSettings);
  return to;
}

S::OdsSettings Convert(const V6::OdsSettings& from) {
  S::OdsSettings to;
  // Same treatment as the on-access scope: effective areas into the value, lock copied, policy
  // value left at its default. Here the areas carry on-demand blocks, so custom ones keep most of
  // their fields' policy values and locks.
  to.ScanScope.value = ScanAreas<S::OdsSettings::ScanArea>(from.ScanScope.Effective());
  to.ScanScope.locked = from.ScanScope.locked;
  to.ExcludedFromScanScope.value =
      ExcludedAreas<S::OdsSettings::ExcludedFromScanArea>(from.ExcludedFromScanScope.Effective());
  to.ExcludedFromScanScope.locked = from.ExcludedFromScanScope.locked;
  Whole(to.UseLowPriorityProcess, from.UseLowPriorityProcess);
  Whole(to.UseTrustedZoneSettings, from.UseTrustedZoneSettings);
  // The full-scan flag of version 6 becomes the flag of the critical-areas scan, in line with the
  // event numbers that RenumberEvent maps.
  Whole(to.ScanCriticalAreasTaskFlag, from.FullScanTaskFlag);
  return to;
}

// The version-6 record has these settings without policy value or lock, so each goes into the
// `value` of the current field and the rest of the field keeps its defaults.
S::ScanQuarantineSettings Convert(const V6::ScanQuarantineSettings& from) {
  S::ScanQuarantineSettings to;
  to.ScanAllObjects.value = from.ScanAllObjects;
  to.UseLowPriorityProcess.value = from.UseLowPriorityProcess;
  to.ScanObjects.value = from.ScanObjects;
  to.ScanSettings.value = ConvertScanBlock(from.ScanSettings);
  return to;
}

S::CheckAppIntegritySettings Convert(const V6::CheckAppIntegritySettings& from) {
  S::CheckAppIntegritySettings to;
  to.AppFilesPath = from.AppFilesPath;
  to.ZelkFilesPath = from.ZelkFilesPath;
  return to;
}

// Nothing is taken from the version-6 record and the result is a default one. The overload is
// still needed, because ConvertRecord derives the current record type from the return type of
// Convert.
S::RollbackBasesSettings Convert(const V6::RollbackBasesSettings&) { return {}; }

S::TestBasesSettings Convert(const V6::TestBasesSettings& from) {
  S::TestBasesSettings to;
  to.AvdbPath = from.AvdbPath;
  to.SfdbPath = from.SfdbPath;
  return to;
}

// Version 6 has a separate field for each option, while the current record groups them into two
// fields, source and connection. One group has a single policy value and lock, so those of the
// separate fields can't be kept: the effective values are gathered in the group's value. The three
// update conversions below share this function.
S::UpdateCommonSettings ConvertCommon(const V6::UpdateCommonSettings& from) {
  S::UpdateCommonSettings to;
  // A reference into `to`, as is `connection` below, so the assignments fill the result directly.
  S::UpdateSourceOptions& source = to.SourceOptions.value;
  source.SourceType = from.SourceType.Effective();
  source.CustomSources = from.CustomSources.Effective();
  source.UseVRServersWhenUnavailable = from.UseVRServersWhenUnavailable.Effective();
  S::UpdateConnectionOptions& connection = to.ConnectionOptions.value;
  connection.UseProxyForVRServers = from.UseProxyForVRServers.Effective();
  connection.UseProxyForCustomSources = from.UseProxyForCustomSources.Effective();
  connection.ProxyUsage = from.ProxyUsage.Effective();
  connection.ProxyServer = from.ProxyServer.Effective();
  connection.ProxyPort = from.ProxyPort.Effective();
  connection.ProxyBypassLocalAddresses = from.ProxyBypassLocalAddresses.Effective();
  connection.ProxyAuthType = from.ProxyAuthType.Effective();
  connection.ProxyAuthUser = from.ProxyAuthUser.Effective();
  connection.ProxyAuthPassword = from.ProxyAuthPassword.Effective();
  connection.UseFtpPassiveMode = from.UseFtpPassiveMode.Effective();
  connection.FtpConnectionTimeout = from.FtpConnectionTimeout.Effective();
  connection.PreferredCountry = from.PreferredCountry.Effective();
  return to;
}

S::UpdateBasesSettings Convert(const V6::UpdateBasesSettings& from) {
  S::UpdateBasesSettings to;
  to.CommonSettings = ConvertCommon(from.CommonSettings);
  return to;
}

// The shared update options are reduced to effective values by ConvertCommon, while the four
// fields of this task's own keep their policy value and lock.
S::UpdateComponentsSettings Convert(const V6::UpdateComponentsSettings& from) {
  S::UpdateComponentsSettings to;
  to.CommonSettings = ConvertCommon(from.CommonSettings);
  Whole(to.Action, from.Action);
  Whole(to.AppRestartAllowed, from.AppRestartAllowed);
  Whole(to.ServerRebootAllowed, from.ServerRebootAllowed);
  Whole(to.DownloadPlannedUpdatesInfo, from.DownloadPlannedUpdatesInfo);
  return to;
}

S::RetranslateUpdatesSettings Convert(const V6::RetranslateUpdatesSettings& from) {
  S::RetranslateUpdatesSettings to;
  to.CommonSettings = ConvertCommon(from.CommonSettings);
  Whole(to.RetranslationMode, from.RetranslationMode);
  // As with the journal folder, the version-6 path isn't used: the folder is set to
  // Update/Distribution/ under the current data folder.
  to.RetranslationFolder.value = InDataFolder(L"Update/Distribution/");
  return to;
}

// ---- dispatch --------------------------------------------------------------

// One record conversion: the version-6 holder must hold `From`, the current
// one (made when empty) the record Convert gives.
template <class From, class Base6, class Ptr, class Make>
std::int32_t ConvertRecord(const Base6& v6, Ptr& current, Make make) {
  using To = decltype(Convert(std::declval<const From&>()));
  using Holder6 = std::conditional_t<std::is_same_v<Base6, V6::AppSettingsHolderBase>, V6::AppSettingsHolder<From>,
                                     V6::TaskSettingsHolder<From>>;
  using Holder = std::conditional_t<std::is_same_v<Base6, V6::AppSettingsHolderBase>, S::AppSettingsHolder<To>,
                                    S::TaskSettingsHolder<To>>;
  // A pointer cast gives null on a mismatch instead of throwing, so a holder of another record
  // type is reported as a code. The current holder type follows from what Convert returns for
  // `From`: changing an overload's return type changes which holder is accepted below.
  const auto* source = dynamic_cast<const Holder6*>(&v6);
  if (!source) return migration::kSettingsTypeMismatch;
  // A holder the caller already has is filled in place; `make` runs only when there is none.
  Ptr target = current ? current : make();
  auto* holder = dynamic_cast<Holder*>(target.get());
  // Checked before anything is written, so `current` is left as it was on a mismatch. A null from
  // `make` ends here as well, since casting a null pointer gives null.
  if (!holder) return migration::kSettingsTypeMismatch;
  // Replaces the whole record, not just the fields known to version 6: whatever Convert doesn't
  // set goes back to its default, even in a holder that was passed in.
  holder->GetSettings() = Convert(source->GetSettings());
  current = std::move(target);
  return migration::kOk;
}

// `describe` is a callable so that its text is built on failure only. It is appended directly to
// the error text, so it has to begin with a space.
template <class Build>
void CheckConversion(std::int32_t code, Build describe) {
  if (code != migration::kOk) {
    throw ProductError(kMigrationFailed, GetMigrationErrorText(code) + describe(), __FILE__, __LINE__);
  }
}

// Reads a part in three steps: load it into a version-6 holder, convert that into a current
// holder, and hand the result over if the conversion reports success. The class has no fields, so
// calls don't depend on one another.
class SettingsMigratorV6 final : public ISettingsMigrator {
 public:
  void MigrateAppSettings(S::AppSettingsHolderPtr& holder, AppSettingsSection section,
                          const qs::IContainer& container) override {
    const V6::AppSettingsHolderPtr v6 = V6::CreateAppSettingsHolder(static_cast<std::uint32_t>(section));
    v6->LoadValues(container);
    // Starts empty, so ConvertRecord makes a new holder instead of filling the caller's. `holder`
    // is assigned after the check, and therefore keeps its old content if loading or converting
    // throws.
    S::AppSettingsHolderPtr converted;
    CheckConversion(ConvertAppSettingsV6(v6.get(), converted),
                    [&] { return " while processing app settings, section = " + std::to_string(section); });
    holder = std::move(converted);
  }

  void MigrateTaskSettings(S::TaskSettingsHolderPtr& holder, TaskType type, const qs::IContainer& container) override {
    // The same type number selects the version-6 holder here and, through GetTaskType in
    // ConvertTaskSettingsV6, the current one.
    const V6::TaskSettingsHolderPtr v6 = V6::CreateTaskSettingsHolder(type);
    v6->LoadValues(container);
    S::TaskSettingsHolderPtr converted;
    CheckConversion(ConvertTaskSettingsV6(v6.get(), converted),
                    [&] { return " while processing task settings, type = " + std::to_string(type); });
    holder = std::move(converted);
  }

  // Reads the block in its version-6 layout, then writes the converted block in the same binary
  // form that the migrator of current documents produces. A template at a named level therefore
  // gets the current version's settings for that level. Task types other than the two below throw
  // and leave `data` alone.
  void MigrateTemplate(TaskType type, const qs::IContainer& container, std::vector<std::uint8_t>& data) override {
    if (type == S::task_type::kOas) {
      V6::OasScanSettings block;
      S::LoadRecord(block, container, S::Form::kValues);
      data = export_detail::BlockToData(ConvertScanBlock(block));
    } else if (type == S::task_type::kOds) {
      V6::OdsScanSettings block;
      S::LoadRecord(block, container, S::Form::kValues);
      data = export_detail::BlockToData(ConvertScanBlock(block));
    } else {
      throw ProductError(4, "Only OAS and ODS settings templates are supported", __FILE__, __LINE__);
    }
  }

  // Host blocking is the one section reported as unsupported. This is only an answer to the
  // caller: ConvertAppSettingsV6 still converts such a holder when it is given one.
  bool IsSectionSupported(AppSettingsSection section) const override { return section != kHostBlockingSettingsSection; }
  // Refuses a single task id and accepts the others. The id is compared as a parsed Uuid, not as
  // text, so the way a document spells it plays no part here.
  bool IsTaskSupported(const platform::Uuid& id) const override {
    platform::Uuid excluded;
    platform::text::UuidFromString(std::wstring_view(L"00000000-0000-0000-0000-00000000000A"), excluded);
    return id != excluded;
  }
  // Version-6 documents keep their paths as written.
  void ExpandPaths(Quenta::Serialization::Xml::XmlElement&) override {}
};

}  // namespace

std::string GetMigrationErrorText(std::int32_t code) {
  // The position in the array is the error code, so the order matters and new names belong at the
  // end: code 3 gives "Migration error: SettingsTypeMismatch".
  static const char* const kNames[] = {"Migration is OK",       "MigrationFailed",          "SettingsNotFound",
                                       "SettingsTypeMismatch",  "DEBUG_MethodIsNotChecked", "MethodIsNotImplemented",
                                       "MethodUsageDeprecated", "MethodUsageDestricted",    "NotTarsk6Policy"};
  // Success returns early, without the "Migration error: " prefix that the other codes get.
  if (code == 0) return kNames[0];
  std::string name;
  // Codes 1 to 8 can index the nine names. The test for a positive code comes first, so a negative
  // one never becomes an index.
  if (code > 0 && code < static_cast<std::int32_t>(std::size(kNames))) {
    name = kNames[code];
  } else if (code == migration::kInputPointersAreZero) {
    name = "InputPointersAreZero";
  } else {
    // Negative codes and those past the table keep their number in the text: 42 gives "Migration
    // error: Unknown error42".
    name = "Unknown error" + std::to_string(code);
  }
  return "Migration error: " + name;
}

// Turns the section number known at run time into the record type that ConvertRecord needs at
// compile time. Problems come back as codes, and `current` is changed only on success.
std::int32_t ConvertAppSettingsV6(const V6::AppSettingsHolderBase* v6, S::AppSettingsHolderPtr& current) {
  if (!v6) return migration::kInputPointersAreZero;
  const AppSettingsSection section = v6->GetSection();
  // The new holder is made for the section the version-6 holder reports, so source and target
  // can't be for different sections.
  auto make = [section] { return S::CreateAppSettingsHolder(section); };
  switch (section) {
    case kBLSettingsSection:
      return ConvertRecord<V6::BLSettings>(*v6, current, make);
    case kQuarantineSettingsSection:
      return ConvertRecord<V6::QuarantineSettings>(*v6, current, make);
    case kBackupSettingsSection:
      return ConvertRecord<V6::BackupSettings>(*v6, current, make);
    case kReportingSettingsSection:
      return ConvertRecord<V6::ReportingSettings>(*v6, current, make);
    case kHostBlockingSettingsSection:
      return ConvertRecord<V6::HostBlockingSettings>(*v6, current, make);
    case kTrustedZoneSettingsSection:
      return ConvertRecord<V6::TrustedZoneSettings>(*v6, current, make);
    case kNotificationSettingsSection:
      return ConvertRecord<V6::NotificationSettings>(*v6, current, make);
    case kPredefinedTasksSettingsSection:
      return ConvertRecord<V6::PredefinedTasksSettings>(*v6, current, make);
    // A section without a case ends here with `current` untouched. Supporting a further one takes
    // a case above and a Convert overload for its version-6 record.
    default:
      return migration::kSettingsTypeMismatch;
  }
}

// The counterpart of ConvertAppSettingsV6 for tasks, with the same rules for null input, for an
// existing `current` and for failures.
std::int32_t ConvertTaskSettingsV6(const V6::TaskSettingsHolderBase* v6, S::TaskSettingsHolderPtr& current) {
  // Has to come before GetTaskType, which is called through this pointer.
  if (!v6) return migration::kInputPointersAreZero;
  const TaskType type = v6->GetTaskType();
  auto make = [type] { return S::CreateTaskSettingsHolder(type); };
  namespace t = S::task_type;
  switch (type) {
    case t::kOas:
      return ConvertRecord<V6::OasSettings>(*v6, current, make);
    case t::kScriptChecker:
      return ConvertRecord<V6::SCSettings>(*v6, current, make);
    case t::kOds:
      return ConvertRecord<V6::OdsSettings>(*v6, current, make);
    case t::kScanQuarantine:
      return ConvertRecord<V6::ScanQuarantineSettings>(*v6, current, make);
    case t::kCheckAppIntegrity:
      return ConvertRecord<V6::CheckAppIntegritySettings>(*v6, current, make);
    case t::kUpdateBases:
      return ConvertRecord<V6::UpdateBasesSettings>(*v6, current, make);
    case t::kUpdateComponents:
      return ConvertRecord<V6::UpdateComponentsSettings>(*v6, current, make);
    case t::kRetranslateUpdates:
      return ConvertRecord<V6::RetranslateUpdatesSettings>(*v6, current, make);
    case t::kRollbackBases:
      return ConvertRecord<V6::RollbackBasesSettings>(*v6, current, make);
    case t::kTestBases:
      return ConvertRecord<V6::TestBasesSettings>(*v6, current, make);
    // A task type without a case is reported with the same code as a holder of the wrong record
    // type, so the code alone doesn't tell the two apart.
    default:
      return migration::kSettingsTypeMismatch;
  }
}

namespace export_detail {

// The class is in an unnamed namespace, so other source files get a version-6 migrator through
// this function. Each call makes a new one.
SettingsMigratorPtr CreateSettingsMigratorV6() { return std::make_shared<SettingsMigratorV6>(); }

}  // namespace export_detail

}  // namespace Tarsk
