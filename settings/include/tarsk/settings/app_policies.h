// The policy records that lock the application-settings sections. Every
// member is a policy field named after its key in the parameter form; where
// the key differs from the member name the comment gives it. Defaults are
// those of the section they lock; nothing is enforced by default.
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/policy_field.h"

namespace Tarsk::Settings {

// Policy type numbers. 10 and 17 are not used.
enum PolicyType : std::int32_t {
  // Policy numbers are not section numbers. They agree from 1 to 6 and then part: section 7 is
  // locked by policy 14, section 8 by policy 13 and section 9 by policy 18. Convert explicitly
  // between the two.
  kBLPolicyType = 1,
  kQuarantinePolicyType = 2,
  kBackupPolicyType = 3,
  kReportingPolicyType = 4,
  kHostBlockingPolicyType = 5,
  kTrustedZonePolicyType = 6,
  // Policies 7, 8 and 9 do not lock sections 7, 8 and 9, which hold notifications, predefined
  // tasks and HSM.
  kOasPolicyType = 7,
  kOdsPolicyType = 8,
  kSCPolicyType = 9,
  kUpdatePolicyType = 11,
  kRetranslateUpdatesPolicyType = 12,
  kPredefinedTasksPolicyType = 13,
  kNotificationPolicyType = 14,
  kWebTrafficMonitorPolicyType = 15,
  kMailTrafficMonitorPolicyType = 16,
  kHSMPolicyType = 18,
};

// Locks section 1, BLSettings.
struct BLPolicy {
  // The switch and its threshold are separate policy fields, so one can be locked while the other
  // stays with the section. The same holds for the other pairs in this record.
  PolicyField<bool> UseCpuUsageThreshold{false};
  PolicyField<std::uint8_t> CpuUsageThreshold{20};
  PolicyField<bool> UseFileSystemUsageThreshold{false};
  PolicyField<std::uint8_t> FileSystemUsageThreshold{35};
  PolicyField<bool> UseAutoScalability{true};
  PolicyField<std::uint16_t> ScalabilityProcessCount{2};
  PolicyField<std::uint16_t> ScalabilityProcessCountUsedByRtp{2};
  PolicyField<std::uint16_t> ScalabilityLowPriorityProcessCount{1};
  PolicyField<bool> OdsUseSelfRecovery{true};
  PolicyField<std::uint16_t> OdsSelfRecoveryAttempts{2};
  PolicyField<bool> StopScansIfNoSupply{true};
  PolicyField<bool> DontStartTasksIfNoSupply{true};
  PolicyField<bool> EnableTrace{false};
  PolicyField<std::int32_t> TraceMode{1};
  PolicyField<std::wstring> TraceFolder{};
  // The level is already set for debug output, but EnableTrace is false by default, so the two
  // have to be considered together.
  PolicyField<std::int32_t> TraceSeverityLevel{kTraceDebug};
  PolicyField<std::uint32_t> TraceFileMaxSize{50};
  PolicyField<std::wstring> TraceSubsystems{std::wstring(L"*")};
  // The warning default, 7, lies below the critical one, 14. The record does not compare them, so
  // keep that order when changing either.
  PolicyField<std::uint16_t> BasesOutdateThresholdWarning{7};
  PolicyField<std::uint16_t> BasesOutdateThresholdCritical{14};
  PolicyField<std::uint16_t> FullscanOutdateThreshold{30};
  PolicyField<std::uint16_t> CriticalAreasScanOutdateThreshold{30};
  PolicyField<bool> CreateCrashDump{false};
  PolicyField<std::wstring> CrashDumpFolder{};
  PolicyField<std::uint32_t> QBSizeCheckPeriod{1440};
  PolicyField<bool> AutoStartTrayIconApplication{true};
  PolicyField<bool> RtpUseSelfRecovery{true};
  // Kept apart from the Ods pair above, with its own default of 10 attempts against 2.
  PolicyField<std::uint16_t> RtpSelfRecoveryAttempts{10};

  // Compares member by member, so a field added to the record joins the comparison by itself. Its
  // type must be comparable too, or the operator becomes deleted.
  bool operator==(const BLPolicy&) const = default;
};

// Locks section 2, QuarantineSettings.
struct QuarantinePolicy {
  // The variable is stored unexpanded and the path ends in a backslash. Code that uses the default
  // as a real folder has to expand it first.
  PolicyField<std::wstring> StorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Quarantine\\")};
  PolicyField<bool> CheckSizeLimit{false};
  PolicyField<std::uint32_t> SizeLimit{200};
  // The two limits start differently: the free space check is on with 50, while the size check
  // above is off and its 200 is just a prepared value.
  PolicyField<bool> CheckFreeSpaceThreshold{true};
  PolicyField<std::uint32_t> FreeSpaceThreshold{50};
  PolicyField<bool> ScanAfterUpdate{true};
  PolicyField<std::wstring> RestorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Restored\\")};

  bool operator==(const QuarantinePolicy&) const = default;
};

// Locks section 3, BackupSettings.
struct BackupPolicy {
  PolicyField<std::wstring> StorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Backup\\")};
  PolicyField<bool> CheckSizeLimit{false};
  PolicyField<std::uint32_t> SizeLimit{200};
  PolicyField<bool> CheckFreeSpaceThreshold{true};
  PolicyField<std::uint32_t> FreeSpaceThreshold{50};
  // Key "RESTORE_PATH".
  PolicyField<std::wstring> RestorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Restored\\")};

  bool operator==(const BackupPolicy&) const = default;
};

// Locks section 4, ReportingSettings; each event store block as a whole.
struct ReportingPolicy {
  using EventStoreSettings = ReportingSettings::EventStoreSettings;

  // One lock covers the whole block, so a policy cannot fix the EventSeverity of a store and leave
  // its CustomEvents open. The empty braces take the defaults of the section's own type.
  PolicyField<EventStoreSettings> BLEventsStoreSettings{};
  PolicyField<EventStoreSettings> HBEventsStoreSettings{};
  PolicyField<EventStoreSettings> QuarantineEventsStoreSettings{};
  PolicyField<EventStoreSettings> BackupEventsStoreSettings{};
  PolicyField<EventStoreSettings> FileMonitorEventsStoreSettings{};
  PolicyField<EventStoreSettings> OdsEventsStoreSettings{};
  PolicyField<EventStoreSettings> SCEventsStoreSettings{};
  PolicyField<EventStoreSettings> UpdateEventsStoreSettings{};
  PolicyField<EventStoreSettings> WebTMEventsStoreSettings{};
  PolicyField<EventStoreSettings> MailTMEventsStoreSettings{};
  PolicyField<bool> UseTaskJournalsStorePeriod{true};
  PolicyField<std::uint16_t> TaskJournalsStorePeriod{30};
  PolicyField<bool> UseAuditStorePeriod{false};
  PolicyField<std::uint16_t> AuditStorePeriod{60};
  // As an example of the expansion, with the variable set to /var/lib/norva the migration test
  // expects the section's folder to read /var/lib/norva/Reports/.
  PolicyField<std::wstring> JournalsStoreFolder{std::wstring(L"%NORVAHALDEAPPDATA%\\Reports\\")};

  bool operator==(const ReportingPolicy&) const = default;
};

// Locks section 5, HostBlockingSettings.
struct HostBlockingPolicy {
  PolicyField<bool> Enabled{false};
  PolicyField<std::uint32_t> AttemptsThreshold{200};
  PolicyField<bool> AutoBlockEnabled{true};
  PolicyField<std::uint32_t> AutoBlockPeriod{15};
  PolicyField<bool> ExecActionEnabled{false};
  PolicyField<std::wstring> ExecActionCommandLine{};
  PolicyField<std::wstring> ExecActionImpersonationLogin{};
  // The password bytes exactly as the section holds them.
  PolicyField<ByteBlock> ExecActionImpersonationPassword{};
  PolicyField<bool> CheckExcludeList{false};
  // The list is one field, so it is locked as a unit and not host by host.
  PolicyField<RecordList<HostBlockingSettings::HostFilter>> ExcludeHostsList{};
  PolicyField<bool> IncreaseFileMonitorLevel{false};
  PolicyField<std::uint32_t> IncreaseFileMonitorLevelBlockedHostsThreshold{25};
  PolicyField<bool> RestoreFileMonitorLevel{true};
  // Lower than the 25 used for raising the level. Keep a gap between the two, or a count that
  // hovers around one number could switch the level back and forth.
  PolicyField<std::uint32_t> RestoreFileMonitorLevelBlockedHostsThreshold{15};

  bool operator==(const HostBlockingPolicy&) const = default;
};

// Locks section 6, TrustedZoneSettings.
struct TrustedZonePolicy {
  // The switch is off by default, independently of whether the list below it has entries.
  PolicyField<bool> TrustedProcessesEnabled{false};
  PolicyField<RecordList<TrustedZoneSettings::TrustedProcess>> TrustedProcesses{};
  PolicyField<bool> TrustAllBackupReadOperations{true};
  // Key "ExclutionRules".
  PolicyField<RecordList<TrustedZoneSettings::ExclusionRule>> ExclusionRules{};

  bool operator==(const TrustedZonePolicy&) const = default;
};

// Locks section 8, PredefinedTasksSettings.
struct PredefinedTasksPolicy {
  using TaskStartOptions = PredefinedTasksSettings::TaskStartOptions;

  // Start options are locked as a block for each task, whereas the scheduling fields further down
  // are single switches.
  PolicyField<TaskStartOptions> OasTaskStartOptions{};
  PolicyField<TaskStartOptions> SCTaskStartOptions{};
  PolicyField<bool> EnableSystemOdsTasksScheduling{true};
  PolicyField<bool> EnableUpdateTasksScheduling{true};
  PolicyField<bool> EnableWebTrafficMonitorTaskScheduling{true};
  PolicyField<bool> EnableMailTrafficMonitorTaskScheduling{true};

  bool operator==(const PredefinedTasksPolicy&) const = default;
};

// Locks section 7, NotificationSettings.
struct NotificationPolicy {
  // Alerts are locked as one list; a policy cannot hold the alert of a single event and leave the
  // rest open.
  PolicyField<RecordList<NotificationSettings::EventAlertOptions>> EventsAlertOptions{};
  PolicyField<std::uint16_t> TerminalUsersNotificationTimeout{60};

  bool operator==(const NotificationPolicy&) const = default;
};

// Locks section 9, HSMSettings.
struct HSMPolicy {
  // The only field of this policy, whose type number is 18 although the section it locks is 9.
  PolicyField<std::int32_t> ActionType{1};

  bool operator==(const HSMPolicy&) const = default;
};

}  // namespace Tarsk::Settings
