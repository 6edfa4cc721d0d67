// Element tables of the application-settings sections and of the records
// nested in them: tag ids and names, versions, minor gates and where a reader
// reports a major version it does not accept.
#pragma once

#include <tuple>

#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/archive.h"

namespace Tarsk::Settings {

// Compile-time tables from which the archive form can save and load the settings sections without
// code written for each record. A RecordSchema gives a record's version and its fields; where a
// member is itself a record or a list of records, that record's own table describes the next
// level, down to plain values. TaskSchedule is the exception and goes through ExternalRecordIO to
// its own serializer. The tables hold no mutable state. An id or name is part of the stored data,
// while the order of members in the C++ structs is not what assigns the ids.
inline constexpr const char kAppSettingsSerFile[] = "settings/app_settings_ser";

// An entry names its member by pointer, and nothing checks that the string and the pointer belong
// together. Many members here share a type, so two crossed pointers would compile and store one
// setting under the other's tag.
template <>
struct RecordSchema<BLSettings> {
  using R = BLSettings;
  // The first two values are the major and minor version, here 2.1; the rest tell where a refused
  // major is reported. Each table has its own pair of numbers, which lets a report be traced to
  // one record type, so a pair should not be copied along with a table.
  static constexpr RecordVersion kVersion{2, 1, kAppSettingsSerFile, 164, 170};
  // The fourth argument of Field is the minor version that brought the field in. Ids 27 and 28
  // have 1, so a 2.0 record holds 26 fields and a 2.1 record 28. By the same scheme a further
  // field would take id 29 and gate 2, with the version raised to 2.2; reusing an id would give
  // old data a new meaning.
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
      Field(13, L"EnableTrace", &R::EnableTrace),
      Field(14, L"TraceMode", &R::TraceMode),
      Field(15, L"TraceFolder", &R::TraceFolder),
      Field(16, L"TraceSeverityLevel", &R::TraceSeverityLevel),
      Field(17, L"TraceFileMaxSize", &R::TraceFileMaxSize),
      Field(18, L"TraceSubsystems", &R::TraceSubsystems),
      Field(19, L"BasesOutdateThresholdWarning", &R::BasesOutdateThresholdWarning),
      Field(20, L"BasesOutdateThresholdCritical", &R::BasesOutdateThresholdCritical),
      Field(21, L"FullscanOutdateThreshold", &R::FullscanOutdateThreshold),
      Field(22, L"CriticalAreasScanOutdateThreshold", &R::CriticalAreasScanOutdateThreshold),
      Field(23, L"CreateCrashDump", &R::CreateCrashDump),
      Field(24, L"CrashDumpFolder", &R::CrashDumpFolder),
      Field(25, L"QBSizeCheckPeriod", &R::QBSizeCheckPeriod),
      Field(26, L"AutoStartTrayIconApplication", &R::AutoStartTrayIconApplication),
      Field(27, L"UseRtpSelfRecovery", &R::UseRtpSelfRecovery, 1),
      Field(28, L"RtpSelfRecoveryAttempts", &R::RtpSelfRecoveryAttempts, 1),
  };
};

// StorePath and RestorePath are stored as the strings stand, with the environment variable of the
// defaults still in them, because the table does no expansion.
template <>
struct RecordSchema<QuarantineSettings> {
  using R = QuarantineSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 356, 362};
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

// Not a prefix of the quarantine table: ids 1 to 5 agree, but RestorePath is 6 here and 7 there,
// since the quarantine has ScanAfterUpdate in between.
template <>
struct RecordSchema<BackupSettings> {
  using R = BackupSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 457, 463};
  static constexpr auto kFields = std::tuple{
      Field(1, L"StorePath", &R::StorePath),
      Field(2, L"CheckSizeLimit", &R::CheckSizeLimit),
      Field(3, L"SizeLimit", &R::SizeLimit),
      Field(4, L"CheckFreeSpaceThreshold", &R::CheckFreeSpaceThreshold),
      Field(5, L"FreeSpaceThreshold", &R::FreeSpaceThreshold),
      Field(6, L"RestorePath", &R::RestorePath),
  };
};

// Innermost level of the reporting section: one element of the CustomEvents list. Its version
// counts separately from those of the two records around it.
template <>
struct RecordSchema<ReportingSettings::EventStoreSettings::EventParams> {
  using R = ReportingSettings::EventStoreSettings::EventParams;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 542, 548};
  static constexpr auto kFields = std::tuple{
      Field(1, L"EventType", &R::EventType),
      Field(2, L"WriteToReports", &R::WriteToReports),
      Field(3, L"WriteToEventLog", &R::WriteToEventLog),
  };
};

// One table serves all ten component fields of ReportingSettings, so a change here alters the
// stored form of each of them at once.
template <>
struct RecordSchema<ReportingSettings::EventStoreSettings> {
  using R = ReportingSettings::EventStoreSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 615, 621};
  static constexpr auto kFields = std::tuple{
      Field(1, L"EventSeverity", &R::EventSeverity),
      Field(2, L"UseCustomEvents", &R::UseCustomEvents),
      Field(3, L"CustomEvents", &R::CustomEvents),
  };
};

// The component fields all have the type EventStoreSettings, so only the tag tells one from
// another. Ids 2 and 3 stand for quarantine and HB here but are the other way round in
// ReportingPolicy; values have to be matched by member, not by id.
template <>
struct RecordSchema<ReportingSettings> {
  using R = ReportingSettings;
  static constexpr RecordVersion kVersion{1, 1, kAppSettingsSerFile, 736, 742};
  // A 1.0 record stops at id 8. The two TM components, both store periods and the folder, ids 9 to
  // 15, are gated to minor 1.
  static constexpr auto kFields = std::tuple{
      Field(1, L"BLEventsStoreSettings", &R::BLEventsStoreSettings),
      Field(2, L"QuarantineEventsStoreSettings", &R::QuarantineEventsStoreSettings),
      Field(3, L"HBEventsStoreSettings", &R::HBEventsStoreSettings),
      Field(4, L"BackupEventsStoreSettings", &R::BackupEventsStoreSettings),
      Field(5, L"FileMonitorEventsStoreSettings", &R::FileMonitorEventsStoreSettings),
      Field(6, L"OdsEventsStoreSettings", &R::OdsEventsStoreSettings),
      Field(7, L"SCEventsStoreSettings", &R::SCEventsStoreSettings),
      Field(8, L"UpdateEventsStoreSettings", &R::UpdateEventsStoreSettings),
      Field(9, L"WebTMEventsStoreSettings", &R::WebTMEventsStoreSettings, 1),
      Field(10, L"MailTMEventsStoreSettings", &R::MailTMEventsStoreSettings, 1),
      Field(11, L"UseTaskJournalsStorePeriod", &R::UseTaskJournalsStorePeriod, 1),
      Field(12, L"TaskJournalsStorePeriod", &R::TaskJournalsStorePeriod, 1),
      Field(13, L"UseAuditStorePeriod", &R::UseAuditStorePeriod, 1),
      Field(14, L"AuditStorePeriod", &R::AuditStorePeriod, 1),
      Field(15, L"JournalsStoreFolder", &R::JournalsStoreFolder, 1),
  };
};

// The mask is a wide string and both addresses are narrow ones. The tables take the value type
// from the member, so turning an address into a wide string would change the stored type without
// any edit here.
template <>
struct RecordSchema<HostBlockingSettings::HostFilter> {
  using R = HostBlockingSettings::HostFilter;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1337, 1343};
  static constexpr auto kFields = std::tuple{
      Field(1, L"HostNameMask", &R::HostNameMask),
      Field(2, L"StartIPAddress", &R::StartIPAddress),
      Field(3, L"FinishIPAddress", &R::FinishIPAddress),
  };
};

template <>
struct RecordSchema<HostBlockingSettings> {
  using R = HostBlockingSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1454, 1460};
  // The impersonation password is a ByteBlock that is already encrypted, and it is listed like any
  // other field. Encryption and decryption are left to the code that fills or uses the member;
  // putting plain text into it would store plain text.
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

// The hash is kept as raw bytes and its kind as a separate integer. The two entries belong
// together: a hash carried over without its type would be read under the default type of 2.
template <>
struct RecordSchema<TrustedZoneSettings::TrustedProcess> {
  using R = TrustedZoneSettings::TrustedProcess;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1579, 1585};
  static constexpr auto kFields = std::tuple{
      Field(1, L"ExecuteModule", &R::ExecuteModule),
      Field(2, L"ExecutePath", &R::ExecutePath),
      Field(3, L"ExecuteModuleHash", &R::ExecuteModuleHash),
      Field(4, L"ExecuteModuleHashType", &R::ExecuteModuleHashType),
      Field(5, L"IsTrustedProcess", &R::IsTrustedProcess),
  };
};

template <>
struct RecordSchema<TrustedZoneSettings::ExclusionRule::Object> {
  using R = TrustedZoneSettings::ExclusionRule::Object;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1656, 1662};
  static constexpr auto kFields = std::tuple{
      Field(1, L"Type", &R::Type),
      Field(2, L"Path", &R::Path),
  };
};

// Versioned apart from the section that holds it. The gates on ids 8 and 9 refer to this record's
// minor, not to the section's, so a 1.0 rule has ids 1 to 7 even though the rules list itself
// belongs to section version 1.1.
template <>
struct RecordSchema<TrustedZoneSettings::ExclusionRule> {
  using R = TrustedZoneSettings::ExclusionRule;
  static constexpr RecordVersion kVersion{1, 1, kAppSettingsSerFile, 1749, 1755};
  // UseObjects and UseThreatNameMasks do not control what is listed: both lists have ungated
  // entries of their own, so a list can be kept while its switch is off.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Enabled", &R::Enabled),
      Field(2, L"UseObjects", &R::UseObjects),
      Field(3, L"Objects", &R::Objects),
      Field(4, L"UseThreatNameMasks", &R::UseThreatNameMasks),
      Field(5, L"ThreatNameMasks", &R::ThreatNameMasks),
      Field(6, L"ApplyForFileMonitor", &R::ApplyForFileMonitor),
      Field(7, L"ApplyForOnDemandScan", &R::ApplyForOnDemandScan),
      Field(8, L"ApplyForScriptChecker", &R::ApplyForScriptChecker, 1),
      Field(9, L"Description", &R::Description, 1),
  };
};

template <>
struct RecordSchema<TrustedZoneSettings> {
  using R = TrustedZoneSettings;
  static constexpr RecordVersion kVersion{1, 1, kAppSettingsSerFile, 1853, 1859};
  // A 1.0 section has only the three process and backup fields; the exclusion rules come with
  // minor 1. The key of field 4 differs in spelling from the member ExclusionRules and identifies
  // stored data, so it must not follow the member's name.
  static constexpr auto kFields = std::tuple{
      Field(1, L"TrustedProcessesEnabled", &R::TrustedProcessesEnabled),
      Field(2, L"TrustedProcesses", &R::TrustedProcesses),
      Field(3, L"TrustAllBackupReadOperations", &R::TrustAllBackupReadOperations),
      Field(4, L"ExclutionRules", &R::ExclusionRules, 1),
  };
};

// A record with one list in it rather than a bare list in EventAlertOptions, which gives it a
// version of its own and room for further fields.
template <>
struct RecordSchema<NotificationSettings::NetsendSettings> {
  using R = NotificationSettings::NetsendSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 852, 858};
  static constexpr auto kFields = std::tuple{
      Field(1, L"Recipients", &R::Recipients),
  };
};

template <>
struct RecordSchema<NotificationSettings::EmailSettings> {
  using R = NotificationSettings::EmailSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 937, 943};
  // Sender, subject, server and user are all wide strings, so a mix-up between these entries would
  // go unnoticed by the compiler. The password differs in type: it is an encrypted ByteBlock and
  // passes through here without being decoded.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Recipients", &R::Recipients),
      Field(2, L"EmailFrom", &R::EmailFrom),
      Field(3, L"EmailSubject", &R::EmailSubject),
      Field(4, L"SmtpServer", &R::SmtpServer),
      Field(5, L"SmtpPort", &R::SmtpPort),
      Field(6, L"SmtpServerAuthRequired", &R::SmtpServerAuthRequired),
      Field(7, L"SmtpServerAuthUser", &R::SmtpServerAuthUser),
      Field(8, L"SmtpServerAuthPassword", &R::SmtpServerAuthPassword),
  };
};

// The type is called ImpersonationSettings, but the enclosing record stores it under
// CmdExecSettings. The C++ type name does not appear in any tag, so renaming the type leaves
// stored data readable, while renaming a string does not.
template <>
struct RecordSchema<NotificationSettings::ImpersonationSettings> {
  using R = NotificationSettings::ImpersonationSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1030, 1036};
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommandLine", &R::CommandLine),
      Field(2, L"ImpersonationLogin", &R::ImpersonationLogin),
      Field(3, L"ImpersonationPassword", &R::ImpersonationPassword),
  };
};

template <>
struct RecordSchema<NotificationSettings::EventAlertOptions> {
  using R = NotificationSettings::EventAlertOptions;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1151, 1157};
  // The netsend, e-mail and command records have entries whatever the three NotifyAdmin switches
  // say, so their contents do not depend on a channel being enabled. In field 11, R::EmailSettings
  // is the data member of EventAlertOptions and not the type of the same name, which lives one
  // level up in NotificationSettings.
  static constexpr auto kFields = std::tuple{
      Field(1, L"EventType", &R::EventType),
      Field(2, L"EventSeverity", &R::EventSeverity),
      Field(3, L"NotifyTerminalUsers", &R::NotifyTerminalUsers),
      Field(4, L"NotifyNetworkUsersUsingNetsend", &R::NotifyNetworkUsersUsingNetsend),
      Field(5, L"UserMessage", &R::UserMessage),
      Field(6, L"NotifyAdminUsingNetsend", &R::NotifyAdminUsingNetsend),
      Field(7, L"NotifyAdminUsingEmail", &R::NotifyAdminUsingEmail),
      Field(8, L"NotifyAdminUsingCmdExec", &R::NotifyAdminUsingCmdExec),
      Field(9, L"AdminMessage", &R::AdminMessage),
      Field(10, L"AdminNetsendSettings", &R::AdminNetsendSettings),
      Field(11, L"EmailSettings", &R::EmailSettings),
      Field(12, L"CmdExecSettings", &R::CmdExecSettings),
      Field(13, L"EnableThroughput", &R::EnableThroughput),
      Field(14, L"ThroughputLimit", &R::ThroughputLimit),
      Field(15, L"ThroughputPeriod", &R::ThroughputPeriod),
  };
};

// Each element of EventsAlertOptions is a full record with its own nested records, so the section
// goes three levels deep although it has only two fields itself.
template <>
struct RecordSchema<NotificationSettings> {
  using R = NotificationSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1268, 1274};
  static constexpr auto kFields = std::tuple{
      Field(1, L"EventsAlertOptions", &R::EventsAlertOptions),
      Field(2, L"TerminalUsersNotificationTimeout", &R::TerminalUsersNotificationTimeout),
  };
};

// The schedule has its own serializer, shared with the task records.
template <>
struct ExternalRecordIO<TaskSchedule> {
  // The arguments swap places: the record comes first here and the container first in the
  // serializer. The Tarsk:: qualification is needed, because a plain Save inside this struct would
  // find this two-argument member instead of the namespace function.
  static void Save(const TaskSchedule& schedule, IContainer& container) { Tarsk::Save(container, schedule); }
  // Fills the caller's schedule in place and takes the container as const. As in Save, the
  // qualified name keeps the call from resolving to this member.
  static void Load(TaskSchedule& schedule, const IContainer& container) { Tarsk::Load(container, schedule); }
};

template <>
struct RecordSchema<PredefinedTasksSettings::TaskStartOptions> {
  using R = PredefinedTasksSettings::TaskStartOptions;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1986, 1992};
  // Schedule is the one field in this header whose record has no RecordSchema; ExternalRecordIO
  // above supplies its saving and loading. That specialization has to be declared before any code
  // that would instantiate the general template for TaskSchedule, so keep it ahead of this table.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Mode", &R::Mode),
      Field(2, L"Schedule", &R::Schedule),
  };
};

template <>
struct RecordSchema<PredefinedTasksSettings> {
  using R = PredefinedTasksSettings;
  // The two start options hold a whole schedule each, and a schedule's version is handled by its
  // own serializer. A change to the schedule format is therefore not a reason to raise this
  // number.
  static constexpr RecordVersion kVersion{2, 0, kAppSettingsSerFile, 2067, 2073};
  static constexpr auto kFields = std::tuple{
      Field(1, L"OasTaskStartOptions", &R::OasTaskStartOptions),
      Field(2, L"SCTaskStartOptions", &R::SCTaskStartOptions),
      Field(3, L"EnableSystemOdsTasksScheduling", &R::EnableSystemOdsTasksScheduling),
      Field(4, L"EnableUpdateTasksScheduling", &R::EnableUpdateTasksScheduling),
      Field(5, L"EnableWebTrafficMonitorTaskScheduling", &R::EnableWebTrafficMonitorTaskScheduling),
      Field(6, L"EnableMailTrafficMonitorTaskScheduling", &R::EnableMailTrafficMonitorTaskScheduling),
  };
};

// The numbers that go with the report are lower than those of the two tables above, so they do not
// follow the order of the tables; moving a table calls for no change to them.
template <>
struct RecordSchema<HSMSettings> {
  using R = HSMSettings;
  static constexpr RecordVersion kVersion{1, 0, kAppSettingsSerFile, 1925, 1931};
  static constexpr auto kFields = std::tuple{
      Field(1, L"ActionType", &R::ActionType),
  };
};

}  // namespace Tarsk::Settings
