// The application-settings sections of the main service and the plain records
// nested in them. Every member of a section record is a settings field; the
// members of nested records are plain values. Defaults are those a fresh
// installation starts with; folder defaults keep "%NORVAHALDEAPPDATA%"
// unexpanded, it is expanded where the folder is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/settings/setting_field.h"

namespace Tarsk::Settings {

// "TraceSeverityLevel" values; other values are stored unchanged.
enum TraceSeverityLevel : std::int32_t {
  kTraceInfo = 1,
  kTraceWarning = 2,
  kTraceError = 3,
  kTraceCritical = 4,
  kTraceDebug = 5,
};

// Section 1: service-wide settings.
struct BLSettings {
  SettingField<bool> UseCpuUsageThreshold{false};
  SettingField<std::uint8_t> CpuUsageThreshold{20};
  SettingField<bool> UseFileSystemUsageThreshold{false};
  SettingField<std::uint8_t> FileSystemUsageThreshold{35};
  SettingField<bool> UseAutoScalability{true};
  SettingField<std::uint16_t> ScalabilityProcessCount{2};
  SettingField<std::uint16_t> ScalabilityProcessCountUsedByRtp{2};
  SettingField<std::uint16_t> ScalabilityLowPriorityProcessCount{1};
  SettingField<bool> UseSelfRecovery{true};
  SettingField<std::uint16_t> SelfRecoveryAttempts{2};
  SettingField<bool> StopScansIfNoSupply{true};
  SettingField<bool> DontStartTasksIfNoSupply{true};
  SettingField<bool> EnableTrace{false};
  SettingField<std::int32_t> TraceMode{1};
  SettingField<std::wstring> TraceFolder{};
  SettingField<std::int32_t> TraceSeverityLevel{kTraceDebug};
  // In units of 1024 bytes; 0 means no size limit.
  SettingField<std::uint32_t> TraceFileMaxSize{50};
  SettingField<std::wstring> TraceSubsystems{std::wstring(L"*")};
  SettingField<std::uint16_t> BasesOutdateThresholdWarning{7};
  SettingField<std::uint16_t> BasesOutdateThresholdCritical{14};
  SettingField<std::uint16_t> FullscanOutdateThreshold{30};
  SettingField<std::uint16_t> CriticalAreasScanOutdateThreshold{30};
  SettingField<bool> CreateCrashDump{false};
  SettingField<std::wstring> CrashDumpFolder{};
  // Minutes.
  SettingField<std::uint32_t> QBSizeCheckPeriod{1440};
  SettingField<bool> AutoStartTrayIconApplication{true};
  SettingField<bool> UseRtpSelfRecovery{true};
  SettingField<std::uint16_t> RtpSelfRecoveryAttempts{10};

  bool operator==(const BLSettings&) const = default;
};

// Section 2: the quarantine store.
struct QuarantineSettings {
  SettingField<std::wstring> StorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Quarantine\\")};
  SettingField<bool> CheckSizeLimit{false};
  SettingField<std::uint32_t> SizeLimit{200};
  SettingField<bool> CheckFreeSpaceThreshold{true};
  SettingField<std::uint32_t> FreeSpaceThreshold{50};
  SettingField<bool> ScanAfterUpdate{true};
  SettingField<std::wstring> RestorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Restored\\")};

  bool operator==(const QuarantineSettings&) const = default;
};

// Section 3: the backup store; the quarantine's members without the rescan.
struct BackupSettings {
  SettingField<std::wstring> StorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Backup\\")};
  SettingField<bool> CheckSizeLimit{false};
  SettingField<std::uint32_t> SizeLimit{200};
  SettingField<bool> CheckFreeSpaceThreshold{true};
  SettingField<std::uint32_t> FreeSpaceThreshold{50};
  SettingField<std::wstring> RestorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Restored\\")};

  bool operator==(const BackupSettings&) const = default;
};

// Section 4: what each component stores in the reports and the event log.
struct ReportingSettings {
  struct EventStoreSettings {
    // The storage choice for one event type.
    struct EventParams {
      std::int32_t EventType = 0;
      bool WriteToReports = true;
      bool WriteToEventLog = true;

      bool operator==(const EventParams&) const = default;
    };

    std::int32_t EventSeverity = 4;
    bool UseCustomEvents = false;
    RecordList<EventParams> CustomEvents;

    bool operator==(const EventStoreSettings&) const = default;
  };

  SettingField<EventStoreSettings> BLEventsStoreSettings{};
  SettingField<EventStoreSettings> QuarantineEventsStoreSettings{};
  SettingField<EventStoreSettings> HBEventsStoreSettings{};
  SettingField<EventStoreSettings> BackupEventsStoreSettings{};
  SettingField<EventStoreSettings> FileMonitorEventsStoreSettings{};
  SettingField<EventStoreSettings> OdsEventsStoreSettings{};
  SettingField<EventStoreSettings> SCEventsStoreSettings{};
  SettingField<EventStoreSettings> UpdateEventsStoreSettings{};
  SettingField<EventStoreSettings> WebTMEventsStoreSettings{};
  SettingField<EventStoreSettings> MailTMEventsStoreSettings{};
  SettingField<bool> UseTaskJournalsStorePeriod{true};
  SettingField<std::uint16_t> TaskJournalsStorePeriod{30};
  SettingField<bool> UseAuditStorePeriod{false};
  SettingField<std::uint16_t> AuditStorePeriod{60};
  SettingField<std::wstring> JournalsStoreFolder{std::wstring(L"%NORVAHALDEAPPDATA%\\Reports\\")};

  bool operator==(const ReportingSettings&) const = default;
};

// Section 5: blocking of network hosts.
struct HostBlockingSettings {
  // A host never blocked: by name mask or by address range. The addresses
  // are narrow strings.
  struct HostFilter {
    std::wstring HostNameMask;
    std::string StartIPAddress;
    std::string FinishIPAddress;

    bool operator==(const HostFilter&) const = default;
  };

  SettingField<bool> Enabled{false};
  SettingField<std::uint32_t> AttemptsThreshold{200};
  SettingField<bool> AutoBlockEnabled{true};
  SettingField<std::uint32_t> AutoBlockPeriod{15};
  SettingField<bool> ExecActionEnabled{false};
  SettingField<std::wstring> ExecActionCommandLine{};
  SettingField<std::wstring> ExecActionImpersonationLogin{};
  // Encrypted with the service's data-protection keys; never interpreted here.
  SettingField<ByteBlock> ExecActionImpersonationPassword{};
  SettingField<bool> CheckExcludeList{false};
  SettingField<RecordList<HostFilter>> ExcludeHostsList{};
  SettingField<bool> IncreaseFileMonitorLevel{false};
  SettingField<std::uint32_t> IncreaseFileMonitorLevelBlockedHostsThreshold{25};
  SettingField<bool> RestoreFileMonitorLevel{true};
  SettingField<std::uint32_t> RestoreFileMonitorLevelBlockedHostsThreshold{15};

  bool operator==(const HostBlockingSettings&) const = default;
};

// Section 6: trusted processes and exclusion rules.
struct TrustedZoneSettings {
  struct TrustedProcess {
    std::wstring ExecuteModule;
    std::wstring ExecutePath;
    ByteBlock ExecuteModuleHash;
    std::int32_t ExecuteModuleHashType = 2;
    bool IsTrustedProcess = true;

    bool operator==(const TrustedProcess&) const = default;
  };

  struct ExclusionRule {
    struct Object {
      std::int32_t Type = 0;
      std::wstring Path;

      bool operator==(const Object&) const = default;
    };

    bool Enabled = true;
    bool UseObjects = true;
    RecordList<Object> Objects;
    bool UseThreatNameMasks = false;
    std::vector<std::wstring> ThreatNameMasks;
    bool ApplyForFileMonitor = true;
    bool ApplyForOnDemandScan = true;
    bool ApplyForScriptChecker = true;
    std::wstring Description;

    bool operator==(const ExclusionRule&) const = default;
  };

  SettingField<bool> TrustedProcessesEnabled{false};
  SettingField<RecordList<TrustedProcess>> TrustedProcesses{};
  SettingField<bool> TrustAllBackupReadOperations{true};
  // Stored under the key "ExclutionRules".
  SettingField<RecordList<ExclusionRule>> ExclusionRules{};

  bool operator==(const TrustedZoneSettings&) const = default;
};

// Section 7: whom the service notifies of which events, and how.
struct NotificationSettings {
  struct NetsendSettings {
    std::vector<std::wstring> Recipients;

    bool operator==(const NetsendSettings&) const = default;
  };

  struct EmailSettings {
    std::vector<std::wstring> Recipients;
    std::wstring EmailFrom;
    std::wstring EmailSubject;
    std::wstring SmtpServer;
    std::uint32_t SmtpPort = 25;
    bool SmtpServerAuthRequired = false;
    std::wstring SmtpServerAuthUser;
    // Encrypted with the service's data-protection keys; never interpreted here.
    ByteBlock SmtpServerAuthPassword;

    bool operator==(const EmailSettings&) const = default;
  };

  // The command run for a notification and the account it runs under
  // (stored under the key "CmdExecSettings").
  struct ImpersonationSettings {
    std::wstring CommandLine;
    std::wstring ImpersonationLogin;
    // Encrypted with the service's data-protection keys; never interpreted here.
    ByteBlock ImpersonationPassword;

    bool operator==(const ImpersonationSettings&) const = default;
  };

  struct EventAlertOptions {
    std::int32_t EventType = 0;
    std::int32_t EventSeverity = 3;
    bool NotifyTerminalUsers = false;
    bool NotifyNetworkUsersUsingNetsend = false;
    std::wstring UserMessage;
    bool NotifyAdminUsingNetsend = false;
    bool NotifyAdminUsingEmail = false;
    bool NotifyAdminUsingCmdExec = false;
    std::wstring AdminMessage;
    NotificationSettings::NetsendSettings AdminNetsendSettings;
    NotificationSettings::EmailSettings EmailSettings;
    NotificationSettings::ImpersonationSettings CmdExecSettings;
    bool EnableThroughput = false;
    std::uint32_t ThroughputLimit = 100;
    std::uint16_t ThroughputPeriod = 1;

    bool operator==(const EventAlertOptions&) const = default;
  };

  SettingField<RecordList<EventAlertOptions>> EventsAlertOptions{};
  SettingField<std::uint16_t> TerminalUsersNotificationTimeout{60};

  bool operator==(const NotificationSettings&) const = default;
};

// Section 8: how the predefined protection tasks start and which task kinds
// may be scheduled. The settings manager never stores this section.
struct PredefinedTasksSettings {
  // The start of one predefined task.
  struct TaskStartOptions {
    std::int32_t Mode = 2;
    TaskSchedule Schedule;

    bool operator==(const TaskStartOptions&) const = default;
  };

  SettingField<TaskStartOptions> OasTaskStartOptions{};
  SettingField<TaskStartOptions> SCTaskStartOptions{};
  SettingField<bool> EnableSystemOdsTasksScheduling{true};
  SettingField<bool> EnableUpdateTasksScheduling{true};
  SettingField<bool> EnableWebTrafficMonitorTaskScheduling{true};
  SettingField<bool> EnableMailTrafficMonitorTaskScheduling{true};

  bool operator==(const PredefinedTasksSettings&) const = default;
};

// Section 9: the action applied to offline files of a storage manager.
struct HSMSettings {
  SettingField<std::int32_t> ActionType{1};

  bool operator==(const HSMSettings&) const = default;
};

}  // namespace Tarsk::Settings
