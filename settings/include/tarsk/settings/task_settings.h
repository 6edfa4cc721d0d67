// The settings records of the task types: the scanning tasks, the script
// checker, the traffic monitors and the update family. Defaults are those a
// task created by the factory starts with; every settings field starts
// unlocked with the empty value (or the default record) as its policy value
// unless noted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarsk/settings/scan_settings.h"
#include "tarsk/settings/setting_field.h"

namespace Tarsk::Settings {

// Task type 4097: the real-time file monitor.
struct OasSettings {
  using ScanAction = BasicScanAction<OasRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OasRecords>;
  using ScanArea = BasicScanArea<OasRecords, ScanSettingsValues>;
  using ExcludedFromScanArea = BasicExcludedFromScanArea<OasRecords>;

  SettingField<std::int32_t> ScanByAccessType{3};
  SettingField<RecordList<ScanArea>> ScanScope{};
  SettingField<RecordList<ExcludedFromScanArea>> ExcludedFromScanScope{};
  SettingField<bool> UseTrustedZoneSettings{true};
  SettingField<bool> UseHeuristicAnalyzer{true};
  SettingField<std::int32_t> HeuristicAnalyzerLevel{2};

  bool operator==(const OasSettings&) const = default;
};

// Task type 8193: an on-demand scan.
struct OdsSettings {
  using ScanAction = BasicScanAction<OdsRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OdsRecords>;
  using ScanArea = BasicScanArea<OdsRecords, Settings::ScanSettings>;
  using ExcludedFromScanArea = BasicExcludedFromScanArea<OdsRecords>;

  SettingField<RecordList<ScanArea>> ScanScope{};
  SettingField<RecordList<ExcludedFromScanArea>> ExcludedFromScanScope{};
  SettingField<bool> UseLowPriorityProcess{false};
  SettingField<bool> FullScanTaskFlag{false};
  SettingField<bool> UseTrustedZoneSettings{true};
  SettingField<bool> UseHeuristicAnalyzer{true};
  SettingField<std::int32_t> HeuristicAnalyzerLevel{2};
  SettingField<bool> ScanCriticalAreasTaskFlag{false};

  bool operator==(const OdsSettings&) const = default;
};

// Task type 8194: the scan of quarantined objects.
struct ScanQuarantineSettings {
  SettingField<bool> ScanAllObjects{false};
  // Quarantine object identifiers.
  SettingField<std::vector<std::int64_t>> ScanObjects{};
  SettingField<Settings::ScanSettings> ScanSettings{};
  SettingField<bool> UseLowPriorityProcess{false};
  SettingField<bool> UseTrustedZoneSettings{false};
  SettingField<bool> UseHeuristicAnalyzer{true};
  SettingField<std::int32_t> HeuristicAnalyzerLevel{3};

  bool operator==(const ScanQuarantineSettings&) const = default;
};

// Task type 8195: the check of the application's own files. Plain values,
// the same in both forms.
struct CheckAppIntegritySettings {
  std::wstring AppFilesPath;
  std::wstring ZelkFilesPath;

  bool operator==(const CheckAppIntegritySettings&) const = default;
};

// Task type 4098: the script checker.
struct SCSettings {
  SettingField<std::int32_t> SuspiciousScriptAction{2};
  SettingField<bool> UseTrustedZoneSettings{true};
  SettingField<bool> UseHeuristicAnalyzer{true};
  SettingField<std::int32_t> HeuristicAnalyzerLevel{2};

  bool operator==(const SCSettings&) const = default;
};

// The block both traffic monitors begin with (stored under "Base"); its
// members are settings fields of the enclosing record.
struct TrafficMonitorBaseSettings {
  SettingField<bool> UseTrustedZoneSettings{true};
  SettingField<std::int32_t> ScanType{2};
  SettingField<std::vector<std::wstring>> ScanExtensionMasks{};
  SettingField<bool> ScanSfxArchived{true};
  SettingField<bool> ScanPacked{true};
  SettingField<bool> ScanOle{true};
  SettingField<bool> UseTimeLimit{true};
  SettingField<std::uint32_t> TimeLimit{60};

  bool operator==(const TrafficMonitorBaseSettings&) const = default;
};
using TrafficMonitorCommonSettings = TrafficMonitorBaseSettings;

// The web monitor's certainty entry has a single action.
struct WebActionsOnCertainty {
  std::int32_t DetectCertainty = 0;
  BasicScanAction<WebMonitorRecords> Action;

  bool operator==(const WebActionsOnCertainty&) const = default;
};

// Task type 4100: the web traffic monitor. Its action record defaults to 1,
// and so does the policy value of both action fields.
struct WebTrafficMonitorSettings {
  using ScanAction = BasicScanAction<WebMonitorRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<WebMonitorRecords, WebActionsOnCertainty>;

  TrafficMonitorBaseSettings Base;
  SettingField<bool> EnableHttp{true};
  SettingField<bool> EnableFtp{true};
  SettingField<bool> EnableAntiPhishing{true};
  SettingField<bool> ScanArchived{true};
  SettingField<bool> ScanPlainMail{false};
  SettingField<ScanAction> InfectedAction{ScanAction{1}};
  SettingField<ScanAction> SuspiciousAction{ScanAction{3}};
  SettingField<bool> UseAdvancedActions{false};
  SettingField<RecordList<ActionsOnVerdict>> AdvancedActions{};
  SettingField<bool> UseSizeLimit{true};
  SettingField<std::uint32_t> SizeLimit{8388608};
  SettingField<bool> EnableFinalByteScanningMode{true};
  SettingField<std::uint32_t> FinalByteScanningModeSizeThreshold{1024};

  bool operator==(const WebTrafficMonitorSettings&) const = default;
};

// Task type 4101: the mail traffic monitor.
struct MailTrafficMonitorSettings {
  using ScanAction = BasicScanAction<MailMonitorRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<MailMonitorRecords>;

  TrafficMonitorBaseSettings Base;
  SettingField<bool> EnableSmtp{true};
  SettingField<bool> EnablePop3{true};
  SettingField<bool> EnableImap{true};
  SettingField<std::int32_t> ScanScope{1};
  SettingField<bool> ScanArchived{false};
  SettingField<ScanAction> InfectedFirstAction{};
  SettingField<ScanAction> InfectedSecondAction{};
  SettingField<ScanAction> SuspiciousFirstAction{};
  SettingField<ScanAction> SuspiciousSecondAction{};
  SettingField<bool> UseAdvancedActions{false};
  SettingField<RecordList<ActionsOnVerdict>> AdvancedActions{};
  SettingField<bool> UseSizeLimit{false};
  SettingField<std::uint32_t> SizeLimit{8388608};

  bool operator==(const MailTrafficMonitorSettings&) const = default;
};

// The preset a traffic monitor's effective values match, tested in the
// order 2, 1, 3; 4 when none. There is no operation that sets a monitor to
// a level.
bool MatchesSecurityLevel(const WebTrafficMonitorSettings& settings, std::int32_t level);
bool MatchesSecurityLevel(const MailTrafficMonitorSettings& settings, std::int32_t level);
ProtectionLevel GetSecurityLevel(const WebTrafficMonitorSettings& settings);
ProtectionLevel GetSecurityLevel(const MailTrafficMonitorSettings& settings);

// ---- the update family ------------------------------------------------------

// Where updates come from.
struct UpdateSourceOptions {
  struct CustomSource {
    std::wstring Url;
    bool Enabled = true;

    bool operator==(const CustomSource&) const = default;
  };

  std::int32_t SourceType = 2;
  RecordList<CustomSource> CustomSources;
  bool UseVRServersWhenUnavailable = true;

  bool operator==(const UpdateSourceOptions&) const = default;
};

// How the update connects.
struct UpdateConnectionOptions {
  bool UseProxyForVRServers = true;
  bool UseProxyForCustomSources = false;
  std::int32_t ProxyUsage = 1;
  std::wstring ProxyServer;
  std::uint32_t ProxyPort = 8080;
  bool ProxyBypassLocalAddresses = true;
  std::int32_t ProxyAuthType = 0;
  std::wstring ProxyAuthUser;
  // Encrypted with the service's data-protection keys; never interpreted here.
  ByteBlock ProxyAuthPassword;
  bool UseFtpPassiveMode = true;
  std::uint32_t FtpConnectionTimeout = 10;
  std::wstring PreferredCountry = L"default";

  bool operator==(const UpdateConnectionOptions&) const = default;
};

// The block every update record begins with (stored under "CommonSettings").
struct UpdateCommonSettings {
  SettingField<UpdateSourceOptions> SourceOptions{};
  SettingField<UpdateConnectionOptions> ConnectionOptions{};

  bool operator==(const UpdateCommonSettings&) const = default;
};

// Task types 16385 (bases update) and 16390 (bases download).
struct UpdateBasesSettings {
  UpdateCommonSettings CommonSettings;

  bool operator==(const UpdateBasesSettings&) const = default;
};

// Task types 16386 (module update) and 16391 (module download).
struct UpdateComponentsSettings {
  UpdateCommonSettings CommonSettings;
  SettingField<std::int32_t> Action{1};
  SettingField<bool> AppRestartAllowed{false};
  SettingField<bool> ServerRebootAllowed{false};
  SettingField<bool> DownloadPlannedUpdatesInfo{true};

  bool operator==(const UpdateComponentsSettings&) const = default;
};

// Task type 16387: retranslation of updates to a folder for other computers.
struct RetranslateUpdatesSettings {
  UpdateCommonSettings CommonSettings;
  SettingField<std::wstring> RetranslationFolder{};
  SettingField<std::int32_t> RetranslationMode{1};

  bool operator==(const RetranslateUpdatesSettings&) const = default;
};

// Task type 16388: bases rollback; no settings.
struct RollbackBasesSettings {
  bool operator==(const RollbackBasesSettings&) const = default;
};

// Task type 16389: bases test. Plain values, the same in both forms.
struct TestBasesSettings {
  std::wstring AvdbPath;
  std::wstring SfdbPath;
  std::wstring AvdbTempPath;

  bool operator==(const TestBasesSettings&) const = default;
};

}  // namespace Tarsk::Settings
