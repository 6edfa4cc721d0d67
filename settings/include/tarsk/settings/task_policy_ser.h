// Element tables of the task policy records and of the two nested policy
// records in the parameter form. The settings records nested in their values
// (areas, scan blocks, actions, update sources and connections) use their
// archive element tables.
#pragma once

#include <tuple>

#include "tarsk/settings/app_policy_ser.h"
#include "tarsk/settings/param_form.h"
#include "tarsk/settings/task_policies.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::Settings {

// The ids and names are those of the OasSettings table, 1 to 6 in the same order, so a lock and
// the setting it governs can be matched by either. The member pointer is separate from the tag:
// renaming a C++ member leaves the tag as it is, while changing the number or the literal changes
// the tag.
template <>
struct ParamSchema<OasPolicy> {
  using R = OasPolicy;
  // Major 2, minor 0, while OasSettings stands at 1.2: a policy and its settings record are
  // versioned apart. At minor 0 no entry needs a gate, although the last three fields are gated in
  // the settings table.
  static constexpr RecordVersion kVersion{2, 0, kPolicySerFile, 531, 537};
  // A tuple, because a pointer to a PolicyField<bool> member and one to a
  // PolicyField<std::int32_t> member are different types, which an array could not hold side by
  // side.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanByAccessType", &R::ScanByAccessType),
      Field(2, L"ScanScope", &R::ScanScope),
      Field(3, L"ExcludedFromScanScope", &R::ExcludedFromScanScope),
      Field(4, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings),
      Field(5, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer),
      Field(6, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel),
  };
};

// Ids 1 to 29 carry the same names as in the ScanSettings table. UseTrustedZoneSettings then takes
// id 30, so the block fields after it are one higher than there: ScanOnlyNewAndChangedFiles is 31
// here and 30 there, UseMicrosoftSignChecking 38 here and 37 there. Ids must not be copied across,
// and ScanHSMOptions has no entry here.
template <>
struct ParamSchema<OdsPolicy> {
  using R = OdsPolicy;
  static constexpr RecordVersion kVersion{1, 2, kPolicySerFile, 641, 647};
  // The fourth argument is the minor version from which an entry belongs to the record. At minor 0
  // these are ids 1 to 29, at minor 1 also 30 to 37, at minor 2 all 40. The highest gate equals
  // the minor in kVersion, so the two have to move together when a field is added.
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
      Field(30, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
      Field(31, L"ScanOnlyNewAndChangedFiles", &R::ScanOnlyNewAndChangedFiles, 1),
      Field(32, L"ScanArchivedMode", &R::ScanArchivedMode, 1),
      Field(33, L"ScanSfxArchivedMode", &R::ScanSfxArchivedMode, 1),
      Field(34, L"ScanMailBasesMode", &R::ScanMailBasesMode, 1),
      Field(35, L"ScanPlainMailMode", &R::ScanPlainMailMode, 1),
      Field(36, L"ScanPackedMode", &R::ScanPackedMode, 1),
      Field(37, L"ScanOleMode", &R::ScanOleMode, 1),
      Field(38, L"UseMicrosoftSignChecking", &R::UseMicrosoftSignChecking, 2),
      Field(39, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer, 2),
      Field(40, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel, 2),
  };
};

// Ids, names and gates agree with SCSettings: one entry at minor 0, two at minor 1, four at minor
// 2.
template <>
struct ParamSchema<SCPolicy> {
  using R = SCPolicy;
  static constexpr RecordVersion kVersion{1, 2, kPolicySerFile, 751, 757};
  static constexpr auto kFields = std::tuple{
      Field(1, L"SuspiciousScriptAction", &R::SuspiciousScriptAction),
      Field(2, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
      Field(3, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer, 2),
      Field(4, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel, 2),
  };
};

template <>
struct ParamSchema<UpdateCommonPolicy> {
  using R = UpdateCommonPolicy;
  // Set on records that their parent holds as a plain member, not wrapped in a PolicyField, so
  // that the locks sit on the fields inside. Both update policies embed this one as
  // CommonSettings.
  static constexpr bool kPolicyRecord = true;
  // A nested record has its own version: this one is at 2.0, like UpdateCommonSettings, while the
  // two policies around it are at 1.0.
  static constexpr RecordVersion kVersion{2, 0, kPolicySerFile, 801, 807};
  // Each entry locks a whole options record. One PolicyField surrounds all twelve connection
  // fields, so the proxy port, for example, cannot be locked without the rest.
  static constexpr auto kFields = std::tuple{
      Field(1, L"SourceOptions", &R::SourceOptions),
      Field(2, L"ConnectionOptions", &R::ConnectionOptions),
  };
};

// Two tasks share this policy, but their settings differ. Ids 1 to 5 match
// UpdateComponentsSettings, while UpdateBasesSettings has id 1 alone, so entries 2 to 5 have no
// counterpart in the bases update.
template <>
struct ParamSchema<UpdatePolicy> {
  using R = UpdatePolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 851, 857};
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
      Field(2, L"Action", &R::Action),
      Field(3, L"AppRestartAllowed", &R::AppRestartAllowed),
      Field(4, L"ServerRebootAllowed", &R::ServerRebootAllowed),
      Field(5, L"DownloadPlannedUpdatesInfo", &R::DownloadPlannedUpdatesInfo),
  };
};

template <>
struct ParamSchema<RetranslateUpdatesPolicy> {
  using R = RetranslateUpdatesPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 901, 907};
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
      Field(2, L"RetranslationFolder", &R::RetranslationFolder),
      Field(3, L"RetranslationMode", &R::RetranslationMode),
  };
};

template <>
struct ParamSchema<TrafficMonitorBasePolicy> {
  using R = TrafficMonitorBasePolicy;
  // As with UpdateCommonPolicy, the block is a plain member of both monitor policies, and its
  // eight fields are locked one by one.
  static constexpr bool kPolicyRecord = true;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 951, 957};
  static constexpr auto kFields = std::tuple{
      Field(1, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings),
      Field(2, L"ScanType", &R::ScanType),
      Field(3, L"ScanExtensionMasks", &R::ScanExtensionMasks),
      Field(4, L"ScanSfxArchived", &R::ScanSfxArchived),
      Field(5, L"ScanPacked", &R::ScanPacked),
      Field(6, L"ScanOle", &R::ScanOle),
      Field(7, L"UseTimeLimit", &R::UseTimeLimit),
      Field(8, L"TimeLimit", &R::TimeLimit),
  };
};

// Base is a single nested entry. Its fields keep their own numbering, so UseTrustedZoneSettings,
// id 1 inside Base, does not clash with id 1 here.
template <>
struct ParamSchema<WebTrafficMonitorPolicy> {
  using R = WebTrafficMonitorPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 1011, 1017};
  static constexpr auto kFields = std::tuple{
      Field(1, L"Base", &R::Base),
      Field(2, L"EnableHttp", &R::EnableHttp),
      Field(3, L"EnableFtp", &R::EnableFtp),
      Field(4, L"EnableAntiPhishing", &R::EnableAntiPhishing),
      Field(5, L"ScanArchived", &R::ScanArchived),
      Field(6, L"ScanPlainMail", &R::ScanPlainMail),
      Field(7, L"InfectedAction", &R::InfectedAction),
      Field(8, L"SuspiciousAction", &R::SuspiciousAction),
      Field(9, L"UseAdvancedActions", &R::UseAdvancedActions),
      Field(10, L"AdvancedActions", &R::AdvancedActions),
      Field(11, L"UseSizeLimit", &R::UseSizeLimit),
      Field(12, L"SizeLimit", &R::SizeLimit),
      Field(13, L"EnableFinalByteScanningMode", &R::EnableFinalByteScanningMode),
      Field(14, L"FinalByteScanningModeSizeThreshold", &R::FinalByteScanningModeSizeThreshold),
  };
};

// As long as the web table, yet only id 1 means the same in both. ScanArchived is 6 here and 5
// there, SizeLimit 14 here and 12 there, so an id has a meaning only together with its record.
template <>
struct ParamSchema<MailTrafficMonitorPolicy> {
  using R = MailTrafficMonitorPolicy;
  static constexpr RecordVersion kVersion{1, 0, kPolicySerFile, 1081, 1087};
  static constexpr auto kFields = std::tuple{
      Field(1, L"Base", &R::Base),
      Field(2, L"EnableSmtp", &R::EnableSmtp),
      Field(3, L"EnablePop3", &R::EnablePop3),
      Field(4, L"EnableImap", &R::EnableImap),
      Field(5, L"ScanScope", &R::ScanScope),
      Field(6, L"ScanArchived", &R::ScanArchived),
      Field(7, L"InfectedFirstAction", &R::InfectedFirstAction),
      Field(8, L"InfectedSecondAction", &R::InfectedSecondAction),
      Field(9, L"SuspiciousFirstAction", &R::SuspiciousFirstAction),
      Field(10, L"SuspiciousSecondAction", &R::SuspiciousSecondAction),
      Field(11, L"UseAdvancedActions", &R::UseAdvancedActions),
      Field(12, L"AdvancedActions", &R::AdvancedActions),
      Field(13, L"UseSizeLimit", &R::UseSizeLimit),
      Field(14, L"SizeLimit", &R::SizeLimit),
  };
};

}  // namespace Tarsk::Settings
