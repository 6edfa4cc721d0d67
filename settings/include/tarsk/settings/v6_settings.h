// The settings records of the previous major version of the product
// (settings version 6), kept so that its exported settings can still be
// read and converted. A version-6 record is only ever filled by reading.
// Nested records that version 6 stored exactly as today are the current
// types; the scan family is the current templates over version-6 families,
// so that its records report refused versions as version-6 records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/scan_settings.h"
#include "tarsk/settings/setting_field.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::Settings::Version6 {

// ---- application-settings sections (1 to 8; there is no section 9) ---------

struct BLSettings {
  // Like most fields here, this switch and its threshold are two separate settings fields, each
  // with its own value, policy value and lock. A policy can therefore lock the threshold while
  // leaving the switch free.
  SettingField<bool> UseCpuUsageThreshold{false};
  // Held in eight bits, so it can store 0 to 255. Narrowing a wider number without a range check
  // would wrap: 300 would arrive here as 44.
  SettingField<std::uint8_t> CpuUsageThreshold{20};
  SettingField<bool> UseFileSystemUsageThreshold{false};
  SettingField<std::uint8_t> FileSystemUsageThreshold{35};
  SettingField<bool> UseAutoScalability{true};
  // The three process counts keep their numbers while UseAutoScalability is true, as it is by
  // default. The struct does not tie them to each other, so code that changes one must look after
  // its relation to the others.
  SettingField<std::uint16_t> ScalabilityProcessCount{2};
  SettingField<std::uint16_t> ScalabilityProcessCountUsedByRtp{2};
  SettingField<std::uint16_t> ScalabilityLowPriorityProcessCount{1};
  SettingField<bool> UseSelfRecovery{true};
  SettingField<std::uint16_t> SelfRecoveryAttempts{2};
  SettingField<bool> StopScansIfNoSupply{true};
  SettingField<bool> DontStartTasksIfNoSupply{true};
  SettingField<bool> UseReportsStorePeriod{true};
  SettingField<std::uint16_t> ReportsStorePeriod{30};
  SettingField<bool> EnableTrace{false};
  SettingField<std::int32_t> TraceMode{1};
  // Empty by default. The current trace code replaces an empty folder with kDefaultTraceFolder
  // when it builds the configuration text, so an empty string carried over is a meaningful setting
  // and not an absent one.
  SettingField<std::wstring> TraceFolder{};
  SettingField<std::int32_t> TraceSeverityLevel{5};
  // The current configuration text multiplies the field of this name by 1024. Carried over
  // unchanged, the default 50 becomes roll=51200, and anything above 4194303 reaches the cap of
  // 4294967295.
  SettingField<std::uint32_t> TraceFileMaxSize{50};
  // In the current trace code a filter containing a semicolon, a parenthesis or a control
  // character raises ProductError 4, so a converted filter has to satisfy that rule before a
  // configuration text can be built from it.
  SettingField<std::wstring> TraceSubsystems{std::wstring(L"*")};
  SettingField<std::uint16_t> BasesOutdateThresholdWarning{7};
  // The defaults keep the warning threshold below the critical one, 7 against 14. They are
  // independent fields, so a change to either default has to preserve that order by hand.
  SettingField<std::uint16_t> BasesOutdateThresholdCritical{14};
  SettingField<std::uint16_t> FullscanOutdateThreshold{30};
  SettingField<bool> CreateCrashDump{false};
  SettingField<std::wstring> CrashDumpFolder{};
  SettingField<std::uint32_t> QBSizeCheckPeriod{1440};
  SettingField<bool> UseAuditStorePeriod{false};
  SettingField<std::uint16_t> AuditStorePeriod{60};
  SettingField<bool> AutoStartTrayIconApplication{true};

  // The defaulted comparison covers each member, so a newly added field joins it without further
  // work. The field's type must itself be comparable, otherwise this operator becomes deleted and
  // code that compares records stops compiling.
  bool operator==(const BLSettings&) const = default;
};

// Both limits are stored as a switch beside a number, so a number survives while its switch is
// off. By default the size limit of 200 is present but disabled, while the free-space threshold of
// 50 is enabled.
struct QuarantineSettings {
  // The variable between percent signs is stored unexpanded, so code that opens the folder must
  // expand it first. The doubled backslashes are C++ escapes, and the stored text ends in a single
  // backslash.
  SettingField<std::wstring> StorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Quarantine\\")};
  SettingField<bool> CheckSizeLimit{false};
  SettingField<std::uint32_t> SizeLimit{200};
  SettingField<bool> CheckFreeSpaceThreshold{true};
  SettingField<std::uint32_t> FreeSpaceThreshold{50};
  SettingField<bool> ScanAfterUpdate{true};
  SettingField<std::wstring> RestorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Restored\\")};

  bool operator==(const QuarantineSettings&) const = default;
};

// Repeats the quarantine layout without ScanAfterUpdate, but as a type of its own, so the two
// sections cannot be assigned to one another by mistake. Their store folders differ by default,
// while both restore to the same folder.
struct BackupSettings {
  SettingField<std::wstring> StorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Backup\\")};
  SettingField<bool> CheckSizeLimit{false};
  SettingField<std::uint32_t> SizeLimit{200};
  SettingField<bool> CheckFreeSpaceThreshold{true};
  SettingField<std::uint32_t> FreeSpaceThreshold{50};
  SettingField<std::wstring> RestorePath{std::wstring(L"%NORVAHALDEAPPDATA%\\Restored\\")};

  bool operator==(const BackupSettings&) const = default;
};

// Eight event store blocks, numbered differently from the current section.
struct ReportingSettings {
  using EventStoreSettings = Settings::ReportingSettings::EventStoreSettings;

  // The element type is the current one, so a block's contents need no conversion. Because the
  // numbering differs, blocks must be matched with the current section by name; matching by
  // position would attach one store's settings to another.
  SettingField<EventStoreSettings> BLEventsStoreSettings{};
  SettingField<EventStoreSettings> QuarantineEventsStoreSettings{};
  SettingField<EventStoreSettings> HBEventsStoreSettings{};
  SettingField<EventStoreSettings> BackupEventsStoreSettings{};
  SettingField<EventStoreSettings> FileMonitorEventsStoreSettings{};
  SettingField<EventStoreSettings> OdsEventsStoreSettings{};
  SettingField<EventStoreSettings> SCEventsStoreSettings{};
  SettingField<EventStoreSettings> UpdateEventsStoreSettings{};

  bool operator==(const ReportingSettings&) const = default;
};

// The host filter is the current type, so entries of the exclude list can be carried over as they
// are. Only the section around them is specific to version 6.
struct HostBlockingSettings {
  using HostFilter = Settings::HostBlockingSettings::HostFilter;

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
  // The default of 15 lies below the 25 of the increase threshold, which leaves a gap of ten
  // between the two. Changing either default to meet the other would close that gap.
  SettingField<std::uint32_t> RestoreFileMonitorLevelBlockedHostsThreshold{15};

  bool operator==(const HostBlockingSettings&) const = default;
};

// Trusted processes use the current type and can be copied unchanged, whereas exclusion rules use
// the nested version-6 type and must be converted one by one.
struct TrustedZoneSettings {
  using TrustedProcess = Settings::TrustedZoneSettings::TrustedProcess;

  // The current rule with the description stored under "RuleDescription".
  struct ExclusionRule {
    using Object = Settings::TrustedZoneSettings::ExclusionRule::Object;

    // The members of a rule are plain values without a policy value or lock of their own. The lock
    // sits on the ExclusionRules list as a whole, so a locked policy takes effect with its
    // complete list, not rule by rule.
    bool Enabled = true;
    bool UseObjects = true;
    RecordList<Object> Objects;
    bool UseThreatNameMasks = false;
    std::vector<std::wstring> ThreatNameMasks;
    bool ApplyForFileMonitor = true;
    bool ApplyForOnDemandScan = true;
    bool ApplyForScriptChecker = true;
    std::wstring RuleDescription;

    bool operator==(const ExclusionRule&) const = default;
  };

  SettingField<bool> TrustedProcessesEnabled{false};
  // One settings field wraps the whole list. When it is locked, the effective list is the policy's
  // list, and the local entries are not merged into it.
  SettingField<RecordList<TrustedProcess>> TrustedProcesses{};
  SettingField<bool> TrustAllBackupReadOperations{true};
  // Stored under the key "ExclutionRules".
  SettingField<RecordList<ExclusionRule>> ExclusionRules{};

  bool operator==(const TrustedZoneSettings&) const = default;
};

// Event alert options reuse the current record type, so the list entries keep their present layout
// and need no version-6 counterpart.
struct NotificationSettings {
  using EventAlertOptions = Settings::NotificationSettings::EventAlertOptions;

  SettingField<RecordList<EventAlertOptions>> EventsAlertOptions{};
  SettingField<std::uint16_t> TerminalUsersNotificationTimeout{60};

  bool operator==(const NotificationSettings&) const = default;
};

// Four independent switches, all on by default. Each has its own lock, so a policy can fix the
// scheduling of one group of tasks and leave the others to the local value.
struct PredefinedTasksSettings {
  SettingField<bool> EnableFileMonitorTaskScheduling{true};
  SettingField<bool> EnableSCTaskScheduling{true};
  SettingField<bool> EnableSystemOdsTasksScheduling{true};
  SettingField<bool> EnableUpdateTasksScheduling{true};

  bool operator==(const PredefinedTasksSettings&) const = default;
};

// ---- the scan family --------------------------------------------------------

struct OasRecords {
  // The enclosing struct serves as a template argument that names the record family. Types built
  // from it, such as BasicScanAction<OasRecords>, are distinct from the current ones, so
  // conversion has to copy them member by member.
  static constexpr std::int32_t kDefaultAction = 3;
};
// Carries the same default action, 3, as OasRecords, yet must remain a separate type: merging them
// would make the file-monitor and on-demand scan actions one type and lose the family they belong
// to.
struct OdsRecords {
  static constexpr std::int32_t kDefaultAction = 3;
};

// The scan settings block of a file-monitor area; every member a settings
// field. Unlike today there is no "UseMicrosoftSignChecking".
struct OasScanSettings {
  using ScanAction = BasicScanAction<OasRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OasRecords>;

  SettingField<std::int32_t> ScanType{2};
  SettingField<std::vector<std::wstring>> ScanExtensionMasks{};
  SettingField<bool> ScanSectors{true};
  SettingField<bool> ScanStreams{true};
  SettingField<bool> ScanArchived{false};
  SettingField<bool> ScanSfxArchived{true};
  SettingField<bool> ScanMailBases{false};
  SettingField<bool> ScanPlainMail{false};
  SettingField<bool> ScanPacked{true};
  SettingField<bool> ScanOle{true};
  SettingField<bool> UseTimeLimit{true};
  SettingField<std::uint32_t> TimeLimit{60};
  SettingField<bool> UseSizeLimit{true};
  // The default is 8 x 1024 x 1024. The on-demand block holds the same number with its
  // UseSizeLimit off, so the number alone does not show whether a limit is wanted.
  SettingField<std::uint32_t> SizeLimit{8388608};
  SettingField<ScanAction> InfectedFirstAction{};
  SettingField<ScanAction> InfectedSecondAction{};
  SettingField<ScanAction> SuspiciousFirstAction{};
  SettingField<ScanAction> SuspiciousSecondAction{};
  SettingField<bool> UseAdvancedActions{false};
  SettingField<RecordList<ActionsOnVerdict>> AdvancedActions{};
  SettingField<bool> UseExcludeMasks{false};
  SettingField<std::vector<std::wstring>> ExcludeMasks{};
  SettingField<bool> UseExcludeThreats{false};
  SettingField<std::vector<std::wstring>> ExcludeThreats{};
  SettingField<bool> UseVUdizovi{true};
  SettingField<bool> UseDAzizo{true};
  SettingField<bool> ScanOnlyNewAndChangedFiles{true};
  // The modes are stored apart from the switches above. ScanArchived is off by default while its
  // mode is already 2, so conversion has to carry both parts and cannot derive one from the other.
  SettingField<std::int32_t> ScanArchivedMode{2};
  SettingField<std::int32_t> ScanSfxArchivedMode{2};
  SettingField<std::int32_t> ScanMailBasesMode{2};
  SettingField<std::int32_t> ScanPlainMailMode{2};
  SettingField<std::int32_t> ScanPackedMode{2};
  SettingField<std::int32_t> ScanOleMode{2};

  // Compares values, policy values and locks, which is stricter than GetSecurityLevel. Two blocks
  // can have the same effective values, and so the same level, and still be unequal here.
  bool operator==(const OasScanSettings&) const = default;
};

// The scan settings block of an on-demand area: the file-monitor block with
// three leading fields and on-demand defaults.
struct OdsScanSettings {
  using ScanAction = BasicScanAction<OdsRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OdsRecords>;

  // These three fields have no counterpart in the file-monitor block. From ScanType on, the two
  // blocks list the same fields in the same order, so a change to one usually needs checking
  // against the other.
  SettingField<bool> ScanObjects{true};
  SettingField<bool> ScanSubfolders{true};
  SettingField<bool> ScanSubfiles{true};
  // Among the shared fields, the defaults that differ from the file-monitor block are this one,
  // ScanArchived, the time and size limit switches, ScanOnlyNewAndChangedFiles and the six modes,
  // which are 1 here and 2 there.
  SettingField<std::int32_t> ScanType{1};
  SettingField<std::vector<std::wstring>> ScanExtensionMasks{};
  SettingField<bool> ScanSectors{true};
  SettingField<bool> ScanStreams{true};
  SettingField<bool> ScanArchived{true};
  SettingField<bool> ScanSfxArchived{true};
  SettingField<bool> ScanMailBases{false};
  SettingField<bool> ScanPlainMail{false};
  SettingField<bool> ScanPacked{true};
  SettingField<bool> ScanOle{true};
  SettingField<bool> UseTimeLimit{false};
  SettingField<std::uint32_t> TimeLimit{60};
  SettingField<bool> UseSizeLimit{false};
  SettingField<std::uint32_t> SizeLimit{8388608};
  SettingField<ScanAction> InfectedFirstAction{};
  SettingField<ScanAction> InfectedSecondAction{};
  SettingField<ScanAction> SuspiciousFirstAction{};
  SettingField<ScanAction> SuspiciousSecondAction{};
  SettingField<bool> UseAdvancedActions{false};
  SettingField<RecordList<ActionsOnVerdict>> AdvancedActions{};
  SettingField<bool> UseExcludeMasks{false};
  SettingField<std::vector<std::wstring>> ExcludeMasks{};
  SettingField<bool> UseExcludeThreats{false};
  SettingField<std::vector<std::wstring>> ExcludeThreats{};
  SettingField<bool> UseVUdizovi{true};
  SettingField<bool> UseDAzizo{true};
  SettingField<bool> ScanOnlyNewAndChangedFiles{false};
  SettingField<std::int32_t> ScanArchivedMode{1};
  SettingField<std::int32_t> ScanSfxArchivedMode{1};
  SettingField<std::int32_t> ScanMailBasesMode{1};
  SettingField<std::int32_t> ScanPlainMailMode{1};
  SettingField<std::int32_t> ScanPackedMode{1};
  SettingField<std::int32_t> ScanOleMode{1};

  bool operator==(const OdsScanSettings&) const = default;
};

// ---- task settings (no traffic-monitor tasks in version 6) ------------------

// Task type 4097.
struct OasSettings {
  using ScanAction = BasicScanAction<OasRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OasRecords>;
  using ScanArea = BasicScanArea<OasRecords, OasScanSettings>;
  using ExcludedFromScanArea = BasicExcludedFromScanArea<OasRecords>;

  SettingField<std::int32_t> ScanByAccessType{3};
  // Locks exist at two levels: one on this whole list, and one on each field of the
  // OasScanSettings block used by the areas. Conversion must preserve both, or a setting fixed by
  // policy would become editable.
  SettingField<RecordList<ScanArea>> ScanScope{};
  SettingField<RecordList<ExcludedFromScanArea>> ExcludedFromScanScope{};
  SettingField<bool> UseTrustedZoneSettings{true};

  bool operator==(const OasSettings&) const = default;
};

// Task type 8193.
struct OdsSettings {
  using ScanAction = BasicScanAction<OdsRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OdsRecords>;
  using ScanArea = BasicScanArea<OdsRecords, OdsScanSettings>;
  using ExcludedFromScanArea = BasicExcludedFromScanArea<OdsRecords>;

  // The areas are built from OdsRecords and OdsScanSettings, so this list cannot be exchanged with
  // that of OasSettings, although both fields have the same name.
  SettingField<RecordList<ScanArea>> ScanScope{};
  SettingField<RecordList<ExcludedFromScanArea>> ExcludedFromScanScope{};
  SettingField<bool> UseLowPriorityProcess{false};
  SettingField<bool> FullScanTaskFlag{false};
  SettingField<bool> UseTrustedZoneSettings{true};

  bool operator==(const OdsSettings&) const = default;
};

// Task type 4098.
struct SCSettings {
  SettingField<std::int32_t> SuspiciousScriptAction{2};
  SettingField<bool> UseTrustedZoneSettings{true};

  bool operator==(const SCSettings&) const = default;
};

// Task type 8194; plain members only.
struct ScanQuarantineSettings {
  // A plain member has neither a policy value nor a lock, so what is read is already the effective
  // value.
  bool ScanAllObjects = false;
  // Quarantine object identifiers.
  std::vector<std::int64_t> ScanObjects;
  // The block itself is a plain member, but its fields are still settings fields. Reading one here
  // must therefore respect its lock, unlike the plain members beside it.
  OdsScanSettings ScanSettings;
  bool UseLowPriorityProcess = false;

  bool operator==(const ScanQuarantineSettings&) const = default;
};

// Task type 8195: laid out as today, but read as a version-6 record, so a
// refused version names the version-6 reader.
struct CheckAppIntegritySettings {
  std::wstring AppFilesPath;
  std::wstring ZelkFilesPath;

  bool operator==(const CheckAppIntegritySettings&) const = default;
};

// Task type 16388: no fields; read as a version-6 record like the others.
struct RollbackBasesSettings {
  // With no members to compare, any two of these records are equal.
  bool operator==(const RollbackBasesSettings&) const = default;
};

// Task type 16389.
struct TestBasesSettings {
  std::wstring AvdbPath;
  std::wstring SfdbPath;

  bool operator==(const TestBasesSettings&) const = default;
};

// The block every update record begins with: source and connection as flat
// settings fields.
struct UpdateCommonSettings {
  using UpdateCustomSource = UpdateSourceOptions::CustomSource;

  // Each connection detail is locked separately, so a policy may fix ProxyServer while ProxyPort
  // stays local. The effective connection can then mix policy and local values, and must be worked
  // out field by field.
  SettingField<std::int32_t> SourceType{2};
  SettingField<RecordList<UpdateCustomSource>> CustomSources{};
  SettingField<bool> UseVRServersWhenUnavailable{true};
  SettingField<bool> UseProxyForVRServers{true};
  SettingField<bool> UseProxyForCustomSources{false};
  SettingField<std::wstring> PreferredCountry{std::wstring(L"default")};
  SettingField<std::int32_t> ProxyUsage{1};
  SettingField<std::wstring> ProxyServer{};
  // A TCP port ends at 65535, but this field has 32 bits. Code that narrows it must check the
  // range first, since 65536 would turn into 0.
  SettingField<std::uint32_t> ProxyPort{3128};
  SettingField<bool> ProxyBypassLocalAddresses{true};
  SettingField<std::int32_t> ProxyAuthType{0};
  SettingField<std::wstring> ProxyAuthUser{};
  // Encrypted with the service's data-protection keys; never interpreted here.
  SettingField<ByteBlock> ProxyAuthPassword{};
  SettingField<bool> UseFtpPassiveMode{true};
  SettingField<std::uint32_t> FtpConnectionTimeout{10};

  bool operator==(const UpdateCommonSettings&) const = default;
};

// Task type 16385.
struct UpdateBasesSettings {
  // Embedded as a plain member, so no single lock covers the whole block; locks exist only on the
  // fields inside it.
  UpdateCommonSettings CommonSettings;

  bool operator==(const UpdateBasesSettings&) const = default;
};

// Task type 16386.
struct UpdateComponentsSettings {
  UpdateCommonSettings CommonSettings;
  SettingField<std::int32_t> Action{1};
  SettingField<bool> AppRestartAllowed{false};
  SettingField<bool> ServerRebootAllowed{false};
  SettingField<bool> DownloadPlannedUpdatesInfo{true};

  bool operator==(const UpdateComponentsSettings&) const = default;
};

// Task type 16387.
struct RetranslateUpdatesSettings {
  UpdateCommonSettings CommonSettings;
  SettingField<std::wstring> RetranslationFolder{};
  SettingField<std::int32_t> RetranslationMode{1};

  bool operator==(const RetranslateUpdatesSettings&) const = default;
};

// The predefined protection level a version-6 scan settings block matches by
// its effective values (policy value where locked): tested in the order 2,
// 1, 3; 4 (custom) when none matches.
ProtectionLevel GetSecurityLevel(const OasScanSettings& block);
// Chosen by the block's type. A ScanArchived whose value is false but whose locked policy value is
// true is tested as true; without the lock it is tested as false. The order of the tests decides
// the result if a block fits more than one level.
ProtectionLevel GetSecurityLevel(const OdsScanSettings& block);

}  // namespace Tarsk::Settings::Version6
