// Element tables of the policy records of the application-settings sections
// in the parameter form. The settings records nested in their values use
// their archive element tables; the schedule has its own table here because
// its archive serializer lives with the task records.
#pragma once

#include <tuple>

#include "tarsk/settings/app_policies.h"
#include "tarsk/settings/app_settings_ser.h"
#include "tarsk/settings/param_form.h"

namespace Tarsk::Settings {

// Compile-time descriptions from which the parameter form can handle the policy records
// generically. Each ParamSchema specialization pairs a version with a tuple of fields, and each
// field ties a tag id and a tag name to a member pointer, with an optional minor gate as the last
// argument. The member pointer carries the member's type, so no type is spelled out in a table.
// There is no run-time state and no order of calls; what has to stay consistent is the id, name,
// member and gate within an entry. Ids start at 1 in each table and run without gaps.
inline constexpr const char kPolicySerFile[] = "settings/policy_ser";
// The schedule reports a refused version under its own serializer, in this
// form as in the others.
inline constexpr const char kTaskScheduleParamSerFile[] = "settings/task_schedule_ser";

// Serves the parameter form only. The archive form reaches a schedule through ExternalRecordIO,
// which forwards to Tarsk::Save and Tarsk::Load and does not look at this table. A member added to
// TaskSchedule therefore has to be considered in both places, and the compiler does not point out
// an entry that is left out here.
template <>
struct ParamSchema<TaskSchedule> {
  using R = TaskSchedule;
  static constexpr RecordVersion kVersion{1, 0, kTaskScheduleParamSerFile, 2140, 2146};
  // The fields are listed without conditions: DurationLimit, for example, has its entry whether or
  // not EnableDurationLimit is set, so the value behind a switch keeps its own tag. No entry has a
  // gate, which fits the minor version 0 above.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Enable", &R::Enable),
      Field(2, L"ActivateTime", &R::ActivateTime),
      Field(3, L"EnableDeactivate", &R::EnableDeactivate),
      Field(4, L"DeactivateTime", &R::DeactivateTime),
      Field(5, L"Frequency", &R::Frequency),
      Field(6, L"UnitCount", &R::UnitCount),
      Field(7, L"DaysOfWeek", &R::DaysOfWeek),
      Field(8, L"StartTime", &R::StartTime),
      Field(9, L"EnableDurationLimit", &R::EnableDurationLimit),
      Field(10, L"DurationLimit", &R::DurationLimit),
      Field(11, L"EnableSuspend", &R::EnableSuspend),
      Field(12, L"SuspendFrom", &R::SuspendFrom),
      Field(13, L"SuspendTill", &R::SuspendTill),
      Field(14, L"RunMissedTasks", &R::RunMissedTasks),
      Field(15, L"EnableRandomizationPeriod", &R::EnableRandomizationPeriod),
      Field(16, L"RandomizationPeriod", &R::RandomizationPeriod),
  };
};

// Ids match those of BLSettings, but three tag names do not: 9 and 10 are OdsUseSelfRecovery and
// OdsSelfRecoveryAttempts here against UseSelfRecovery and SelfRecoveryAttempts there, and 27 is
// RtpUseSelfRecovery against UseRtpSelfRecovery. Code that carries values between the policy and
// the section cannot match them by name alone.
template <>
struct ParamSchema<BLPolicy> {
  using R = BLPolicy;
  static constexpr RecordVersion kVersion{2, 1, kPolicySerFile, 61, 67};
  // The last two entries are gated with 1, the minor number of version 2.1. A 2.0 record thus has
  // ids 1 to 26 and a 2.1 record has 1 to 28. Dropping a gate would make the field count as part
  // of 2.0 as well.
  static constexpr auto kFields = std::tuple{
      Field(1, L"UseCpuUsageThreshold", &R::UseCpuUsageThreshold),
      Field(2, L"CpuUsageThreshold", &R::CpuUsageThreshold),
      Field(3, L"UseFileSystemUsageThreshold", &R::UseFileSystemUsageThreshold),
      Field(4, L"FileSystemUsageThreshold", &R::FileSystemUsageThreshold),
      Field(5, L"UseAutoScalability", &R::UseAutoScalability),
      Field(6, L"ScalabilityProcessCount", &R::ScalabilityProcessCount),
      Field(7, L"ScalabilityProcessCountUsedByRtp", &R::ScalabilityProcessCountUsedByRtp),
      Field(8, L"ScalabilityLowPriorityProcessCount", &R::ScalabilityLowPriorityProcessCount),
      Field(9, L"OdsUseSelfRecovery", &R::OdsUseSelfRecovery),
      Field(10, L"OdsSelfRecoveryAttempts", &R::OdsSelfRecoveryAttempts),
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
      Field(27, L"RtpUseSelfRecovery", &R::RtpUseSelfRecovery, 1),
      Field(28, L"RtpSelfRecoveryAttempts", &R::RtpSelfRecoveryAttempts, 1),
  };
};

// The first five fields have the same ids and names as in BackupPolicy, but id 6 is
// ScanAfterUpdate here and the restore path there, so the two tables are not interchangeable.
template <>
struct ParamSchema<QuarantinePolicy> {
  using R = QuarantinePolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 131, 137};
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
struct ParamSchema<BackupPolicy> {
  using R = BackupPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 171, 177};
  // The restore path has the tag name RESTORE_PATH here, while the quarantine policy and the
  // BackupSettings table use RestorePath. The name is part of the parameter data, not just a
  // label, so changing it to match the member changes the format.
  static constexpr auto kFields = std::tuple{
      Field(1, L"StorePath", &R::StorePath),
      Field(2, L"CheckSizeLimit", &R::CheckSizeLimit),
      Field(3, L"SizeLimit", &R::SizeLimit),
      Field(4, L"CheckFreeSpaceThreshold", &R::CheckFreeSpaceThreshold),
      Field(5, L"FreeSpaceThreshold", &R::FreeSpaceThreshold),
      Field(6, L"RESTORE_PATH", &R::RestorePath),
  };
};

// Ids 2 and 3 are the reverse of those in ReportingSettings: here 2 is HBEventsStoreSettings and 3
// is QuarantineEventsStoreSettings. The names agree in both tables, the ids do not, so matching
// the policy to the section by id would exchange the two components' settings.
template <>
struct ParamSchema<ReportingPolicy> {
  using R = ReportingPolicy;
  static constexpr RecordVersion kVersion{1, 1, kPolicySerFile, 221, 227};
  // Ids 1 to 8 make up version 1.0; ids 9 to 15 carry gate 1 and come with 1.1.
  static constexpr auto kFields = std::tuple{
      Field(1, L"BLEventsStoreSettings", &R::BLEventsStoreSettings),
      Field(2, L"HBEventsStoreSettings", &R::HBEventsStoreSettings),
      Field(3, L"QuarantineEventsStoreSettings", &R::QuarantineEventsStoreSettings),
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

template <>
struct ParamSchema<HostBlockingPolicy> {
  using R = HostBlockingPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 301, 307};
  // Ids and names are the same as in the HostBlockingSettings table, all fourteen of them. A
  // change to one table breaks that match unless the other follows.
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

template <>
struct ParamSchema<TrustedZonePolicy> {
  using R = TrustedZonePolicy;
  static constexpr RecordVersion kVersion{1, 1, kPolicySerFile, 361, 367};
  // The name of field 4 is spelled differently from its member, and the same spelling is the key
  // in the TrustedZoneSettings table. Keep the string as it is when the member is renamed. Its
  // gate of 1 means a 1.0 record ends at id 3.
  static constexpr auto kFields = std::tuple{
      Field(1, L"TrustedProcessesEnabled", &R::TrustedProcessesEnabled),
      Field(2, L"TrustedProcesses", &R::TrustedProcesses),
      Field(3, L"TrustAllBackupReadOperations", &R::TrustAllBackupReadOperations),
      Field(4, L"ExclutionRules", &R::ExclusionRules, 1),
  };
};

template <>
struct ParamSchema<PredefinedTasksPolicy> {
  using R = PredefinedTasksPolicy;
  // Major version 2 with minor 0: the six fields below need no gate, since they all belong to the
  // first minor of this major.
  static constexpr RecordVersion kVersion{2, 0, kPolicySerFile, 401, 407};
  static constexpr auto kFields = std::tuple{
      Field(1, L"OasTaskStartOptions", &R::OasTaskStartOptions),
      Field(2, L"SCTaskStartOptions", &R::SCTaskStartOptions),
      Field(3, L"EnableSystemOdsTasksScheduling", &R::EnableSystemOdsTasksScheduling),
      Field(4, L"EnableUpdateTasksScheduling", &R::EnableUpdateTasksScheduling),
      Field(5, L"EnableWebTrafficMonitorTaskScheduling", &R::EnableWebTrafficMonitorTaskScheduling),
      Field(6, L"EnableMailTrafficMonitorTaskScheduling", &R::EnableMailTrafficMonitorTaskScheduling),
  };
};

template <>
struct ParamSchema<NotificationPolicy> {
  using R = NotificationPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 441, 447};
  // The list of alert options is a single field of the policy; the settings records inside it
  // bring their own ids and versions, so id 1 in a nested record does not clash with id 1 here.
  static constexpr auto kFields = std::tuple{
      Field(1, L"EventsAlertOptions", &R::EventsAlertOptions),
      Field(2, L"TerminalUsersNotificationTimeout", &R::TerminalUsersNotificationTimeout),
  };
};

template <>
struct ParamSchema<HSMPolicy> {
  using R = HSMPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 471, 477};
  // A lone field still goes into a tuple, so code that walks kFields treats this record like the
  // larger ones.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ActionType", &R::ActionType),
  };
};

}  // namespace Tarsk::Settings
