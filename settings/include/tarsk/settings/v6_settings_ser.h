// Element tables of the version-6 settings records: tags, versions, minor
// gates and where a reader reports a major version it does not accept.
// Readers of version-6 records accept major 1 only.
#pragma once

#include <tuple>

#include "tarsk/settings/app_settings_ser.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/v6_settings.h"

namespace Tarsk::Settings {

// Compile-time tables that describe how each version-6 settings record is laid out in an archive.
// A RecordSchema specialization pairs kVersion, the record's own major and minor number plus the
// place used when a major is refused, with kFields, a tuple that ties a tag and an element name to
// a member pointer. Nothing here reads or writes by itself: generic archive code picks the
// specialization by record type and walks the tuple, so one table serves both directions.
// FamilyVersions supplies just the versions for the small records that belong to the two scan
// families. A specialization must be visible before code first uses the template for that type, so
// include this header wherever these records are serialized.
inline constexpr const char kAppSettingsV6SerFile[] = "settings/app_settings_v6_ser";
// Task records name this source and application records the one above, so a refused major points
// to the right group. Both arrays are inline, which gives them a single address across translation
// units; the constexpr versions below can then refer to them from a header without each unit
// getting its own array.
inline constexpr const char kTaskSettingsV6SerFile[] = "settings/task_settings_v6_ser";

// Versions for the nested records of the OasRecords family. The type argument acts as a selector:
// shared code asks for kAction, kCertainty and so on, and gets the values of whichever family it
// was instantiated with. The member names must therefore stay identical in both FamilyVersions
// specializations.
template <>
struct FamilyVersions<Version6::OasRecords> {
  // The first two values are major and minor, here 1.0. The remaining three belong to the report
  // made for a major that is not accepted, and have no part in the layout of the record.
  static constexpr RecordVersion kAction{1, 0, kTaskSettingsV6SerFile, 52, 58};
  static constexpr RecordVersion kCertainty{1, 0, kTaskSettingsV6SerFile, 117, 123};
  static constexpr RecordVersion kVerdict{1, 0, kTaskSettingsV6SerFile, 186, 192};
  // The area records have versions of their own, apart from the 1.1 of the OasSettings record that
  // lists the scan scope. Raising one does not raise the other.
  static constexpr RecordVersion kArea{1, 0, kTaskSettingsV6SerFile, 562, 568};
  static constexpr RecordVersion kExcludedArea{1, 0, kTaskSettingsV6SerFile, 635, 641};
};

// The same five names as in the OasRecords family, and the same 1.0 versions. What differs is the
// reported place: a refused action record gives 799 and 805 here, but 52 and 58 there, so the two
// families can be told apart in an error.
template <>
struct FamilyVersions<Version6::OdsRecords> {
  static constexpr RecordVersion kAction{1, 0, kTaskSettingsV6SerFile, 799, 805};
  static constexpr RecordVersion kCertainty{1, 0, kTaskSettingsV6SerFile, 864, 870};
  static constexpr RecordVersion kVerdict{1, 0, kTaskSettingsV6SerFile, 933, 939};
  // As in the other family, areas and excluded areas are versioned separately, so one can change
  // its layout while the other stays at 1.0.
  static constexpr RecordVersion kArea{1, 0, kTaskSettingsV6SerFile, 1398, 1404};
  static constexpr RecordVersion kExcludedArea{1, 0, kTaskSettingsV6SerFile, 1471, 1477};
};

// ---- application sections ---------------------------------------------------

template <>
struct RecordSchema<Version6::BLSettings> {
  using R = Version6::BLSettings;
  // Minor 1 is needed because the table below holds an entry gated on minor 1. The same rule holds
  // for the other tables: those with a gated entry declare 1.1, those without one declare 1.0.
  static constexpr RecordVersion kVersion{1, 1, kAppSettingsV6SerFile, 158, 164};
  // Tags run from 1 without gaps, in tuple order. The optional fourth argument of Field is the
  // minor gate: tag 29 carries 1, so AutoStartTrayIconApplication belongs to a 1.1 record and not
  // to a 1.0 one, which ends at tag 28. To add an element, append it with the next tag, gate it on
  // a new minor and raise kVersion to match. Renumbering or reusing a tag would make existing
  // archives map to the wrong member.
  static constexpr auto kFields = std::tuple{
      Field(1, L"UseCpuUsageThreshold", &R::UseCpuUsageThreshold),
      Field(2, L"CpuUsageThreshold", &R::CpuUsageThreshold),
      Field(3, L"UseFileSystemUsageThreshold", &R::UseFileSystemUsageThreshold),
      Field(4, L"FileSystemUsageThreshold", &R::FileSystemUsageThreshold),
      Field(5, L"UseAutoScalability", &R::UseAutoScalability),
      Field(6, L"ScalabilityProcessCount", &R::ScalabilityProcessCount),
      Field(7, L"ScalabilityProcessCountUsedByRtp", &R::ScalabilityProcessCountUsedByRtp),
      Field(8, L"ScalabilityLowPriorityProcessCount", &R::ScalabilityLowPriorityProcessCount),
      Field(9, L"UseSelfRecovery", &R::UseSelfRecovery),
      Field(10, L"SelfRecoveryAttempts", &R::SelfRecoveryAttempts),
      Field(11, L"StopScansIfNoSupply", &R::StopScansIfNoSupply),
      Field(12, L"DontStartTasksIfNoSupply", &R::DontStartTasksIfNoSupply),
      Field(13, L"UseReportsStorePeriod", &R::UseReportsStorePeriod),
      Field(14, L"ReportsStorePeriod", &R::ReportsStorePeriod),
      Field(15, L"EnableTrace", &R::EnableTrace),
      Field(16, L"TraceMode", &R::TraceMode),
      Field(17, L"TraceFolder", &R::TraceFolder),
      Field(18, L"TraceSeverityLevel", &R::TraceSeverityLevel),
      Field(19, L"TraceFileMaxSize", &R::TraceFileMaxSize),
      Field(20, L"TraceSubsystems", &R::TraceSubsystems),
      Field(21, L"BasesOutdateThresholdWarning", &R::BasesOutdateThresholdWarning),
      Field(22, L"BasesOutdateThresholdCritical", &R::BasesOutdateThresholdCritical),
      Field(23, L"FullscanOutdateThreshold", &R::FullscanOutdateThreshold),
      Field(24, L"CreateCrashDump", &R::CreateCrashDump),
      Field(25, L"CrashDumpFolder", &R::CrashDumpFolder),
      Field(26, L"QBSizeCheckPeriod", &R::QBSizeCheckPeriod),
      Field(27, L"UseAuditStorePeriod", &R::UseAuditStorePeriod),
      Field(28, L"AuditStorePeriod", &R::AuditStorePeriod),
      Field(29, L"AutoStartTrayIconApplication", &R::AutoStartTrayIconApplication, 1),
  };
};

// Shares its first five elements with BackupSettings, then departs from it at tag 6. The two
// tables look interchangeable but are not.
template <>
struct RecordSchema<Version6::QuarantineSettings> {
  using R = Version6::QuarantineSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsV6SerFile, 331, 337};
  // Each limit is stored next to its switch, such as CheckSizeLimit at tag 2 and SizeLimit at tag
  // 3. They are independent elements, so the table carries the limit even when the switch is off.
  static constexpr auto kFields = std::tuple{
      Field(1, L"StorePath", &R::StorePath),
      Field(2, L"CheckSizeLimit", &R::CheckSizeLimit),
      Field(3, L"SizeLimit", &R::SizeLimit),
      Field(4, L"CheckFreeSpaceThreshold", &R::CheckFreeSpaceThreshold),
      Field(5, L"FreeSpaceThreshold", &R::FreeSpaceThreshold),
      Field(6, L"ScanAfterUpdate", &R::ScanAfterUpdate),
      Field(7, L"RestorePath", &R::RestorePath),
  };
};

template <>
struct RecordSchema<Version6::BackupSettings> {
  using R = Version6::BackupSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsV6SerFile, 432, 438};
  // There is no ScanAfterUpdate here, so RestorePath has tag 6, while in QuarantineSettings tag 6
  // is ScanAfterUpdate and RestorePath is tag 7. Copying entries between the two tables without
  // renumbering would break the layout.
  static constexpr auto kFields = std::tuple{
      Field(1, L"StorePath", &R::StorePath),
      Field(2, L"CheckSizeLimit", &R::CheckSizeLimit),
      Field(3, L"SizeLimit", &R::SizeLimit),
      Field(4, L"CheckFreeSpaceThreshold", &R::CheckFreeSpaceThreshold),
      Field(5, L"FreeSpaceThreshold", &R::FreeSpaceThreshold),
      Field(6, L"RestorePath", &R::RestorePath),
  };
};

template <>
struct RecordSchema<Version6::ReportingSettings> {
  using R = Version6::ReportingSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsV6SerFile, 711, 717};
  // Each element is a store settings member for one event source. The tag, not the content, tells
  // the eight apart, so swapping two tags would silently hand one source the settings of another.
  static constexpr auto kFields = std::tuple{
      Field(1, L"BLEventsStoreSettings", &R::BLEventsStoreSettings),
      Field(2, L"QuarantineEventsStoreSettings", &R::QuarantineEventsStoreSettings),
      Field(3, L"HBEventsStoreSettings", &R::HBEventsStoreSettings),
      Field(4, L"BackupEventsStoreSettings", &R::BackupEventsStoreSettings),
      Field(5, L"FileMonitorEventsStoreSettings", &R::FileMonitorEventsStoreSettings),
      Field(6, L"OdsEventsStoreSettings", &R::OdsEventsStoreSettings),
      Field(7, L"SCEventsStoreSettings", &R::SCEventsStoreSettings),
      Field(8, L"UpdateEventsStoreSettings", &R::UpdateEventsStoreSettings),
  };
};

template <>
struct RecordSchema<Version6::HostBlockingSettings> {
  using R = Version6::HostBlockingSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsV6SerFile, 1429, 1435};
  // Tags 11 and 12 and tags 13 and 14 form two matching pairs, a switch followed by its
  // blocked-hosts threshold: one for raising the file monitor level, one for restoring it. The
  // table does not compare the two thresholds; it only moves the values.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Enabled", &R::Enabled),
      Field(2, L"AttemptsThreshold", &R::AttemptsThreshold),
      Field(3, L"AutoBlockEnabled", &R::AutoBlockEnabled),
      Field(4, L"AutoBlockPeriod", &R::AutoBlockPeriod),
      Field(5, L"ExecActionEnabled", &R::ExecActionEnabled),
      Field(6, L"ExecActionCommandLine", &R::ExecActionCommandLine),
      Field(7, L"ExecActionImpersonationLogin", &R::ExecActionImpersonationLogin),
      Field(8, L"ExecActionImpersonationPassword", &R::ExecActionImpersonationPassword),
      Field(9, L"CheckExcludeList", &R::CheckExcludeList),
      Field(10, L"ExcludeHostsList", &R::ExcludeHostsList),
      Field(11, L"IncreaseFileMonitorLevel", &R::IncreaseFileMonitorLevel),
      Field(12, L"IncreaseFileMonitorLevelBlockedHostsThreshold", &R::IncreaseFileMonitorLevelBlockedHostsThreshold),
      Field(13, L"RestoreFileMonitorLevel", &R::RestoreFileMonitorLevel),
      Field(14, L"RestoreFileMonitorLevelBlockedHostsThreshold", &R::RestoreFileMonitorLevelBlockedHostsThreshold),
  };
};

// Describes a single rule, a type nested in TrustedZoneSettings. It has its own version, checked
// separately from that of the enclosing record, even though both are 1.1 at present.
template <>
struct RecordSchema<Version6::TrustedZoneSettings::ExclusionRule> {
  using R = Version6::TrustedZoneSettings::ExclusionRule;
  static constexpr RecordVersion kVersion{1, 1, kAppSettingsV6SerFile, 1724, 1730};
  // Tags 8 and 9 are both gated on minor 1, so a 1.0 rule consists of tags 1 to 7 and has neither
  // ApplyForScriptChecker nor RuleDescription. Several gated entries may share one minor; they
  // need not each raise it.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Enabled", &R::Enabled),
      Field(2, L"UseObjects", &R::UseObjects),
      Field(3, L"Objects", &R::Objects),
      Field(4, L"UseThreatNameMasks", &R::UseThreatNameMasks),
      Field(5, L"ThreatNameMasks", &R::ThreatNameMasks),
      Field(6, L"ApplyForFileMonitor", &R::ApplyForFileMonitor),
      Field(7, L"ApplyForOnDemandScan", &R::ApplyForOnDemandScan),
      Field(8, L"ApplyForScriptChecker", &R::ApplyForScriptChecker, 1),
      Field(9, L"RuleDescription", &R::RuleDescription, 1),
  };
};

template <>
struct RecordSchema<Version6::TrustedZoneSettings> {
  using R = Version6::TrustedZoneSettings;
  static constexpr RecordVersion kVersion{1, 1, kAppSettingsV6SerFile, 1828, 1834};
  // Tag 4 is gated, so a 1.0 record stops at TrustAllBackupReadOperations and carries no rules.
  // Its element name is ExclutionRules while the member is ExclusionRules: the string and the
  // member pointer are independent, so renaming the member in code does not call for a change to
  // the string, which is part of the described layout.
  static constexpr auto kFields = std::tuple{
      Field(1, L"TrustedProcessesEnabled", &R::TrustedProcessesEnabled),
      Field(2, L"TrustedProcesses", &R::TrustedProcesses),
      Field(3, L"TrustAllBackupReadOperations", &R::TrustAllBackupReadOperations),
      Field(4, L"ExclutionRules", &R::ExclusionRules, 1),
  };
};

template <>
struct RecordSchema<Version6::NotificationSettings> {
  using R = Version6::NotificationSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsV6SerFile, 1243, 1249};
  // With no gated entry, both elements belong to 1.0 records. An addition would need tag 3, a gate
  // of 1 and a kVersion of 1.1.
  static constexpr auto kFields = std::tuple{
      Field(1, L"EventsAlertOptions", &R::EventsAlertOptions),
      Field(2, L"TerminalUsersNotificationTimeout", &R::TerminalUsersNotificationTimeout),
  };
};

template <>
struct RecordSchema<Version6::PredefinedTasksSettings> {
  using R = Version6::PredefinedTasksSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsV6SerFile, 1942, 1948};
  // Four independent switches under fixed tags. The member pointers bind by name, so reordering
  // the members of the struct does not affect this table, whereas changing a tag does.
  static constexpr auto kFields = std::tuple{
      Field(1, L"EnableFileMonitorTaskScheduling", &R::EnableFileMonitorTaskScheduling),
      Field(2, L"EnableSCTaskScheduling", &R::EnableSCTaskScheduling),
      Field(3, L"EnableSystemOdsTasksScheduling", &R::EnableSystemOdsTasksScheduling),
      Field(4, L"EnableUpdateTasksScheduling", &R::EnableUpdateTasksScheduling),
  };
};

// ---- scan settings blocks ---------------------------------------------------

template <>
struct RecordSchema<Version6::OasScanSettings> {
  using R = Version6::OasScanSettings;
  // The minor covers tags 27 to 33 as a block: all seven were given the same gate, so a 1.0 record
  // ends at tag 26.
  static constexpr RecordVersion kVersion{1, 1, kTaskSettingsV6SerFile, 361, 367};
  // The plain switches such as ScanArchived (tag 5) and the gated modes such as ScanArchivedMode
  // (tag 28) are separate elements. A 1.0 record has the switch but not the mode, so code that
  // converts such a record cannot take the mode from the archive.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanType", &R::ScanType),
      Field(2, L"ScanExtensionMasks", &R::ScanExtensionMasks),
      Field(3, L"ScanSectors", &R::ScanSectors),
      Field(4, L"ScanStreams", &R::ScanStreams),
      Field(5, L"ScanArchived", &R::ScanArchived),
      Field(6, L"ScanSfxArchived", &R::ScanSfxArchived),
      Field(7, L"ScanMailBases", &R::ScanMailBases),
      Field(8, L"ScanPlainMail", &R::ScanPlainMail),
      Field(9, L"ScanPacked", &R::ScanPacked),
      Field(10, L"ScanOle", &R::ScanOle),
      Field(11, L"UseTimeLimit", &R::UseTimeLimit),
      Field(12, L"TimeLimit", &R::TimeLimit),
      Field(13, L"UseSizeLimit", &R::UseSizeLimit),
      Field(14, L"SizeLimit", &R::SizeLimit),
      Field(15, L"InfectedFirstAction", &R::InfectedFirstAction),
      Field(16, L"InfectedSecondAction", &R::InfectedSecondAction),
      Field(17, L"SuspiciousFirstAction", &R::SuspiciousFirstAction),
      Field(18, L"SuspiciousSecondAction", &R::SuspiciousSecondAction),
      Field(19, L"UseAdvancedActions", &R::UseAdvancedActions),
      Field(20, L"AdvancedActions", &R::AdvancedActions),
      Field(21, L"UseExcludeMasks", &R::UseExcludeMasks),
      Field(22, L"ExcludeMasks", &R::ExcludeMasks),
      Field(23, L"UseExcludeThreats", &R::UseExcludeThreats),
      Field(24, L"ExcludeThreats", &R::ExcludeThreats),
      Field(25, L"UseVUdizovi", &R::UseVUdizovi),
      Field(26, L"UseDAzizo", &R::UseDAzizo),
      Field(27, L"ScanOnlyNewAndChangedFiles", &R::ScanOnlyNewAndChangedFiles, 1),
      Field(28, L"ScanArchivedMode", &R::ScanArchivedMode, 1),
      Field(29, L"ScanSfxArchivedMode", &R::ScanSfxArchivedMode, 1),
      Field(30, L"ScanMailBasesMode", &R::ScanMailBasesMode, 1),
      Field(31, L"ScanPlainMailMode", &R::ScanPlainMailMode, 1),
      Field(32, L"ScanPackedMode", &R::ScanPackedMode, 1),
      Field(33, L"ScanOleMode", &R::ScanOleMode, 1),
  };
};

// Holds the OasScanSettings elements in the same order, preceded by three that select the objects,
// subfolders and subfiles to scan.
template <>
struct RecordSchema<Version6::OdsScanSettings> {
  using R = Version6::OdsScanSettings;
  static constexpr RecordVersion kVersion{1, 1, kTaskSettingsV6SerFile, 1193, 1199};
  // The three leading entries shift the shared elements by 3: ScanType is tag 1 in OasScanSettings
  // and 4 here, UseDAzizo is 26 there and 29 here, and ScanOleMode is 33 there and 36 here. A tag
  // number therefore means nothing without its record type. Appending an element to both tables
  // needs two different tags, 34 there and 37 here.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanObjects", &R::ScanObjects),
      Field(2, L"ScanSubfolders", &R::ScanSubfolders),
      Field(3, L"ScanSubfiles", &R::ScanSubfiles),
      Field(4, L"ScanType", &R::ScanType),
      Field(5, L"ScanExtensionMasks", &R::ScanExtensionMasks),
      Field(6, L"ScanSectors", &R::ScanSectors),
      Field(7, L"ScanStreams", &R::ScanStreams),
      Field(8, L"ScanArchived", &R::ScanArchived),
      Field(9, L"ScanSfxArchived", &R::ScanSfxArchived),
      Field(10, L"ScanMailBases", &R::ScanMailBases),
      Field(11, L"ScanPlainMail", &R::ScanPlainMail),
      Field(12, L"ScanPacked", &R::ScanPacked),
      Field(13, L"ScanOle", &R::ScanOle),
      Field(14, L"UseTimeLimit", &R::UseTimeLimit),
      Field(15, L"TimeLimit", &R::TimeLimit),
      Field(16, L"UseSizeLimit", &R::UseSizeLimit),
      Field(17, L"SizeLimit", &R::SizeLimit),
      Field(18, L"InfectedFirstAction", &R::InfectedFirstAction),
      Field(19, L"InfectedSecondAction", &R::InfectedSecondAction),
      Field(20, L"SuspiciousFirstAction", &R::SuspiciousFirstAction),
      Field(21, L"SuspiciousSecondAction", &R::SuspiciousSecondAction),
      Field(22, L"UseAdvancedActions", &R::UseAdvancedActions),
      Field(23, L"AdvancedActions", &R::AdvancedActions),
      Field(24, L"UseExcludeMasks", &R::UseExcludeMasks),
      Field(25, L"ExcludeMasks", &R::ExcludeMasks),
      Field(26, L"UseExcludeThreats", &R::UseExcludeThreats),
      Field(27, L"ExcludeThreats", &R::ExcludeThreats),
      Field(28, L"UseVUdizovi", &R::UseVUdizovi),
      Field(29, L"UseDAzizo", &R::UseDAzizo),
      Field(30, L"ScanOnlyNewAndChangedFiles", &R::ScanOnlyNewAndChangedFiles, 1),
      Field(31, L"ScanArchivedMode", &R::ScanArchivedMode, 1),
      Field(32, L"ScanSfxArchivedMode", &R::ScanSfxArchivedMode, 1),
      Field(33, L"ScanMailBasesMode", &R::ScanMailBasesMode, 1),
      Field(34, L"ScanPlainMailMode", &R::ScanPlainMailMode, 1),
      Field(35, L"ScanPackedMode", &R::ScanPackedMode, 1),
      Field(36, L"ScanOleMode", &R::ScanOleMode, 1),
  };
};

// ---- task settings ----------------------------------------------------------

template <>
struct RecordSchema<Version6::OasSettings> {
  using R = Version6::OasSettings;
  static constexpr RecordVersion kVersion{1, 1, kTaskSettingsV6SerFile, 716, 722};
  // UseTrustedZoneSettings is gated, so a 1.0 record has tags 1 to 3. The versions of the records
  // nested in the scope lists are checked on their own and do not follow this one.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanByAccessType", &R::ScanByAccessType),
      Field(2, L"ScanScope", &R::ScanScope),
      Field(3, L"ExcludedFromScanScope", &R::ExcludedFromScanScope),
      Field(4, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
  };
};

template <>
struct RecordSchema<Version6::OdsSettings> {
  using R = Version6::OdsSettings;
  static constexpr RecordVersion kVersion{1, 1, kTaskSettingsV6SerFile, 1560, 1566};
  // The same UseTrustedZoneSettings element sits at tag 5 here, tag 4 in OasSettings and tag 2 in
  // SCSettings, because each table appended it after its own 1.0 elements. In all three it is
  // gated on minor 1.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanScope", &R::ScanScope),
      Field(2, L"ExcludedFromScanScope", &R::ExcludedFromScanScope),
      Field(3, L"UseLowPriorityProcess", &R::UseLowPriorityProcess),
      Field(4, L"FullScanTaskFlag", &R::FullScanTaskFlag),
      Field(5, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
  };
};

template <>
struct RecordSchema<Version6::SCSettings> {
  using R = Version6::SCSettings;
  static constexpr RecordVersion kVersion{1, 1, kTaskSettingsV6SerFile, 1771, 1777};
  // A 1.0 record holds a single element, SuspiciousScriptAction; the second arrives with minor 1.
  static constexpr auto kFields = std::tuple{
      Field(1, L"SuspiciousScriptAction", &R::SuspiciousScriptAction),
      Field(2, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
  };
};

template <>
struct RecordSchema<Version6::ScanQuarantineSettings> {
  using R = Version6::ScanQuarantineSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 1669, 1675};
  // ScanAllObjects and ScanObjects are separate elements, so both are carried whatever the first
  // one says. Unlike the scan task records above, this one has no trusted zone element and stays
  // at 1.0.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanAllObjects", &R::ScanAllObjects),
      Field(2, L"ScanObjects", &R::ScanObjects),
      Field(3, L"ScanSettings", &R::ScanSettings),
      Field(4, L"UseLowPriorityProcess", &R::UseLowPriorityProcess),
  };
};

template <>
struct RecordSchema<Version6::CheckAppIntegritySettings> {
  using R = Version6::CheckAppIntegritySettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2088, 2094};
  // Two paths under fixed tags. Exchanging the tags would still give a valid-looking record, with
  // each path in the other's member.
  static constexpr auto kFields = std::tuple{
      Field(1, L"AppFilesPath", &R::AppFilesPath),
      Field(2, L"ZelkFilesPath", &R::ZelkFilesPath),
  };
};

// A record without elements still needs a specialization, since generic code looks up kVersion and
// kFields for this type as for the others.
template <>
struct RecordSchema<Version6::RollbackBasesSettings> {
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2551, 2557};
  // An explicitly empty tuple: a walk over it visits nothing, so just the version takes part. No
  // alias for the record type is needed, as there are no member pointers to form.
  static constexpr auto kFields = std::tuple<>{};
};

template <>
struct RecordSchema<Version6::TestBasesSettings> {
  using R = Version6::TestBasesSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2641, 2647};
  // Nothing in the table marks either path as optional or checks it; a rule about empty paths
  // would have to live in the code that uses the record.
  static constexpr auto kFields = std::tuple{
      Field(1, L"AvdbPath", &R::AvdbPath),
      Field(2, L"SfdbPath", &R::SfdbPath),
  };
};

template <>
struct RecordSchema<Version6::UpdateCommonSettings> {
  using R = Version6::UpdateCommonSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2176, 2182};
  // Sources take tags 1 to 3, the proxy tags 4 to 13 apart from PreferredCountry at 6, and FTP
  // tags 14 and 15. The proxy details are listed unconditionally, so ProxyServer and ProxyPort are
  // carried whatever ProxyUsage or the two UseProxyFor switches hold.
  static constexpr auto kFields = std::tuple{
      Field(1, L"SourceType", &R::SourceType),
      Field(2, L"CustomSources", &R::CustomSources),
      Field(3, L"UseVRServersWhenUnavailable", &R::UseVRServersWhenUnavailable),
      Field(4, L"UseProxyForVRServers", &R::UseProxyForVRServers),
      Field(5, L"UseProxyForCustomSources", &R::UseProxyForCustomSources),
      Field(6, L"PreferredCountry", &R::PreferredCountry),
      Field(7, L"ProxyUsage", &R::ProxyUsage),
      Field(8, L"ProxyServer", &R::ProxyServer),
      Field(9, L"ProxyPort", &R::ProxyPort),
      Field(10, L"ProxyBypassLocalAddresses", &R::ProxyBypassLocalAddresses),
      Field(11, L"ProxyAuthType", &R::ProxyAuthType),
      Field(12, L"ProxyAuthUser", &R::ProxyAuthUser),
      Field(13, L"ProxyAuthPassword", &R::ProxyAuthPassword),
      Field(14, L"UseFtpPassiveMode", &R::UseFtpPassiveMode),
      Field(15, L"FtpConnectionTimeout", &R::FtpConnectionTimeout),
  };
};

template <>
struct RecordSchema<Version6::UpdateBasesSettings> {
  using R = Version6::UpdateBasesSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2261, 2267};
  // One nested element and nothing else. Wrapping CommonSettings in a record of its own gives the
  // task a version separate from the nested settings, so it can gain elements without touching
  // them.
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
  };
};

template <>
struct RecordSchema<Version6::UpdateComponentsSettings> {
  using R = Version6::UpdateComponentsSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2334, 2340};
  // CommonSettings is tag 1 in all three update task records, and what is specific to a task
  // starts at tag 2. Here tag 2 is Action; in RetranslateUpdatesSettings it is
  // RetranslationFolder.
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
      Field(2, L"Action", &R::Action),
      Field(3, L"AppRestartAllowed", &R::AppRestartAllowed),
      Field(4, L"ServerRebootAllowed", &R::ServerRebootAllowed),
      Field(5, L"DownloadPlannedUpdatesInfo", &R::DownloadPlannedUpdatesInfo),
  };
};

template <>
struct RecordSchema<Version6::RetranslateUpdatesSettings> {
  using R = Version6::RetranslateUpdatesSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsV6SerFile, 2415, 2421};
  // The folder and mode are elements of this record, not of the nested CommonSettings, so a change
  // to them concerns this kVersion alone.
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
      Field(2, L"RetranslationFolder", &R::RetranslationFolder),
      Field(3, L"RetranslationMode", &R::RetranslationMode),
  };
};

}  // namespace Tarsk::Settings
