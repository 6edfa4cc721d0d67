// The policy records that lock the settings of the scanning, monitoring and
// update tasks, and the two policy records nested in them ("CommonSettings"
// of the update policies, "Base" of the traffic-monitor policies), whose own
// fields are policy fields. Nothing is enforced by default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarsk/settings/policy_field.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::Settings {

// Locks the real-time file monitor, task type 4097.
struct OasPolicy {
  PolicyField<std::int32_t> ScanByAccessType{3};
  PolicyField<RecordList<OasSettings::ScanArea>> ScanScope{};
  PolicyField<RecordList<OasSettings::ExcludedFromScanArea>> ExcludedFromScanScope{};
  PolicyField<bool> UseTrustedZoneSettings{true};
  PolicyField<bool> UseHeuristicAnalyzer{false};
  PolicyField<std::int32_t> HeuristicAnalyzerLevel{1};

  bool operator==(const OasPolicy&) const = default;
};

// Locks an on-demand scan, task type 8193: one flat scan settings block that
// the application lays over every scan area of the scan, and three fields of
// the scan itself ("UseTrustedZoneSettings", "UseHeuristicAnalyzer",
// "HeuristicAnalyzerLevel").
struct OdsPolicy {
  using ScanAction = OdsSettings::ScanAction;

  PolicyField<bool> ScanObjects{true};
  PolicyField<bool> ScanSubfolders{true};
  PolicyField<bool> ScanSubfiles{true};
  PolicyField<std::int32_t> ScanType{0};
  PolicyField<std::vector<std::wstring>> ScanExtensionMasks{};
  PolicyField<bool> ScanSectors{true};
  PolicyField<bool> ScanStreams{true};
  PolicyField<bool> ScanArchived{true};
  PolicyField<bool> ScanSfxArchived{true};
  PolicyField<bool> ScanMailBases{false};
  PolicyField<bool> ScanPlainMail{false};
  PolicyField<bool> ScanPacked{true};
  PolicyField<bool> ScanOle{true};
  PolicyField<bool> UseTimeLimit{false};
  PolicyField<std::uint32_t> TimeLimit{60};
  PolicyField<bool> UseSizeLimit{false};
  PolicyField<std::uint32_t> SizeLimit{8388608};
  PolicyField<ScanAction> InfectedFirstAction{ScanAction{3}};
  PolicyField<ScanAction> InfectedSecondAction{ScanAction{3}};
  PolicyField<ScanAction> SuspiciousFirstAction{ScanAction{3}};
  PolicyField<ScanAction> SuspiciousSecondAction{ScanAction{3}};
  PolicyField<bool> UseAdvancedActions{false};
  PolicyField<RecordList<OdsSettings::ActionsOnVerdict>> AdvancedActions{};
  PolicyField<bool> UseExcludeMasks{false};
  PolicyField<std::vector<std::wstring>> ExcludeMasks{};
  PolicyField<bool> UseExcludeThreats{false};
  PolicyField<std::vector<std::wstring>> ExcludeThreats{};
  PolicyField<bool> UseVUdizovi{true};
  PolicyField<bool> UseDAzizo{true};
  PolicyField<bool> UseTrustedZoneSettings{true};
  PolicyField<bool> ScanOnlyNewAndChangedFiles{false};
  PolicyField<std::int32_t> ScanArchivedMode{0};
  PolicyField<std::int32_t> ScanSfxArchivedMode{0};
  PolicyField<std::int32_t> ScanMailBasesMode{0};
  PolicyField<std::int32_t> ScanPlainMailMode{0};
  PolicyField<std::int32_t> ScanPackedMode{0};
  PolicyField<std::int32_t> ScanOleMode{0};
  PolicyField<bool> UseMicrosoftSignChecking{false};
  PolicyField<bool> UseHeuristicAnalyzer{true};
  PolicyField<std::int32_t> HeuristicAnalyzerLevel{2};

  bool operator==(const OdsPolicy&) const = default;
};

// Locks the script checker, task type 4098.
struct SCPolicy {
  PolicyField<std::int32_t> SuspiciousScriptAction{2};
  PolicyField<bool> UseTrustedZoneSettings{true};
  PolicyField<bool> UseHeuristicAnalyzer{false};
  PolicyField<std::int32_t> HeuristicAnalyzerLevel{1};

  bool operator==(const SCPolicy&) const = default;
};

// "CommonSettings" of the update policies: the policy twin of
// UpdateCommonSettings.
struct UpdateCommonPolicy {
  PolicyField<UpdateSourceOptions> SourceOptions{};
  PolicyField<UpdateConnectionOptions> ConnectionOptions{};

  bool operator==(const UpdateCommonPolicy&) const = default;
};

// Locks the bases update (16385) and the module update (16386).
struct UpdatePolicy {
  UpdateCommonPolicy CommonSettings;
  PolicyField<std::int32_t> Action{1};
  PolicyField<bool> AppRestartAllowed{false};
  PolicyField<bool> ServerRebootAllowed{false};
  PolicyField<bool> DownloadPlannedUpdatesInfo{true};

  bool operator==(const UpdatePolicy&) const = default;
};

// Locks the retranslation of updates, task type 16387.
struct RetranslateUpdatesPolicy {
  UpdateCommonPolicy CommonSettings;
  PolicyField<std::wstring> RetranslationFolder{};
  PolicyField<std::int32_t> RetranslationMode{1};

  bool operator==(const RetranslateUpdatesPolicy&) const = default;
};

// "Base" of the traffic-monitor policies: the policy twin of
// TrafficMonitorBaseSettings.
struct TrafficMonitorBasePolicy {
  PolicyField<bool> UseTrustedZoneSettings{true};
  PolicyField<std::int32_t> ScanType{2};
  PolicyField<std::vector<std::wstring>> ScanExtensionMasks{};
  PolicyField<bool> ScanSfxArchived{true};
  PolicyField<bool> ScanPacked{true};
  PolicyField<bool> ScanOle{true};
  PolicyField<bool> UseTimeLimit{true};
  PolicyField<std::uint32_t> TimeLimit{60};

  bool operator==(const TrafficMonitorBasePolicy&) const = default;
};

// Locks the web traffic monitor, task type 4100.
struct WebTrafficMonitorPolicy {
  using ScanAction = WebTrafficMonitorSettings::ScanAction;

  TrafficMonitorBasePolicy Base;
  PolicyField<bool> EnableHttp{true};
  PolicyField<bool> EnableFtp{true};
  PolicyField<bool> EnableAntiPhishing{true};
  PolicyField<bool> ScanArchived{true};
  PolicyField<bool> ScanPlainMail{false};
  PolicyField<ScanAction> InfectedAction{ScanAction{1}};
  PolicyField<ScanAction> SuspiciousAction{ScanAction{3}};
  PolicyField<bool> UseAdvancedActions{false};
  PolicyField<RecordList<WebTrafficMonitorSettings::ActionsOnVerdict>> AdvancedActions{};
  PolicyField<bool> UseSizeLimit{true};
  PolicyField<std::uint32_t> SizeLimit{8388608};
  PolicyField<bool> EnableFinalByteScanningMode{true};
  PolicyField<std::uint32_t> FinalByteScanningModeSizeThreshold{1024};

  bool operator==(const WebTrafficMonitorPolicy&) const = default;
};

// Locks the mail traffic monitor, task type 4101.
struct MailTrafficMonitorPolicy {
  using ScanAction = MailTrafficMonitorSettings::ScanAction;

  TrafficMonitorBasePolicy Base;
  PolicyField<bool> EnableSmtp{true};
  PolicyField<bool> EnablePop3{true};
  PolicyField<bool> EnableImap{true};
  PolicyField<std::int32_t> ScanScope{1};
  PolicyField<bool> ScanArchived{false};
  PolicyField<ScanAction> InfectedFirstAction{ScanAction{3}};
  PolicyField<ScanAction> InfectedSecondAction{ScanAction{3}};
  PolicyField<ScanAction> SuspiciousFirstAction{ScanAction{3}};
  PolicyField<ScanAction> SuspiciousSecondAction{ScanAction{3}};
  PolicyField<bool> UseAdvancedActions{false};
  PolicyField<RecordList<MailTrafficMonitorSettings::ActionsOnVerdict>> AdvancedActions{};
  PolicyField<bool> UseSizeLimit{false};
  PolicyField<std::uint32_t> SizeLimit{8388608};

  bool operator==(const MailTrafficMonitorPolicy&) const = default;
};

}  // namespace Tarsk::Settings
