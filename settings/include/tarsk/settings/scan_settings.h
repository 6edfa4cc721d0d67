// The scan settings family shared by the scanning tasks: the action record,
// the per-verdict and per-certainty action lists, the offline-file options,
// the two scan settings blocks, the scan and exclusion areas and the
// protection-level presets.
//
// Twin records (the action record of a file-monitor block and of an
// on-demand block, their advanced action lists, their areas) have one stored
// form but report a refused version at their own place, so each is an
// instance of one template over the family it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarsk/settings/setting_field.h"

namespace Tarsk::Settings {

// The families of twin records.
struct OasRecords {
  static constexpr std::int32_t kDefaultAction = 3;
};
struct OdsRecords {
  static constexpr std::int32_t kDefaultAction = 3;
};
struct WebMonitorRecords {
  static constexpr std::int32_t kDefaultAction = 1;
};
struct MailMonitorRecords {
  static constexpr std::int32_t kDefaultAction = 3;
};

// An action to take on an object ("ActionType"); always stored as a nested
// record, never as a bare number.
template <class F>
struct BasicScanAction {
  std::int32_t ActionType = F::kDefaultAction;

  bool operator==(const BasicScanAction&) const = default;
};

// The actions for one detection certainty.
template <class F>
struct BasicActionsOnCertainty {
  std::int32_t DetectCertainty = 0;
  BasicScanAction<F> FirstAction;
  BasicScanAction<F> SecondAction;

  bool operator==(const BasicActionsOnCertainty&) const = default;
};

// The actions for one verdict, per certainty.
template <class F, class C = BasicActionsOnCertainty<F>>
struct BasicActionsOnVerdict {
  using ActionsOnCertainty = C;

  std::int32_t Verdict = 1;
  RecordList<C> Actions;

  bool operator==(const BasicActionsOnVerdict&) const = default;
};

// Handling of offline files kept by a hierarchical storage manager.
struct ScanHSMOptions {
  std::int32_t ActionType = 2;
  bool ScanRecentlyTouched = true;
  bool ScanNoRecall = false;
  std::uint32_t TouchedInDays = 15;

  bool operator==(const ScanHSMOptions&) const = default;
};

// The plain scan settings block of one file-monitor scan area (and of the
// on-access templates). The defaults are exactly protection level 2.
struct ScanSettingsValues {
  using ScanAction = BasicScanAction<OasRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OasRecords>;

  std::int32_t ScanType = 2;
  std::vector<std::wstring> ScanExtensionMasks;
  bool ScanSectors = true;
  bool ScanStreams = true;
  bool ScanArchived = false;
  bool ScanSfxArchived = true;
  bool ScanMailBases = false;
  bool ScanPlainMail = false;
  bool ScanPacked = true;
  bool ScanOle = true;
  bool UseTimeLimit = true;
  std::uint32_t TimeLimit = 60;
  bool UseSizeLimit = true;
  std::uint32_t SizeLimit = 8388608;
  ScanAction InfectedFirstAction;
  ScanAction InfectedSecondAction;
  ScanAction SuspiciousFirstAction;
  ScanAction SuspiciousSecondAction;
  bool UseAdvancedActions = false;
  RecordList<ActionsOnVerdict> AdvancedActions;
  bool UseExcludeMasks = false;
  std::vector<std::wstring> ExcludeMasks;
  bool UseExcludeThreats = false;
  std::vector<std::wstring> ExcludeThreats;
  bool UseVUdizovi = true;
  bool UseDAzizo = true;
  bool ScanOnlyNewAndChangedFiles = true;
  std::int32_t ScanArchivedMode = 2;
  std::int32_t ScanSfxArchivedMode = 2;
  std::int32_t ScanMailBasesMode = 2;
  std::int32_t ScanPlainMailMode = 2;
  std::int32_t ScanPackedMode = 2;
  std::int32_t ScanOleMode = 2;
  bool UseMicrosoftSignChecking = false;

  bool operator==(const ScanSettingsValues&) const = default;
};

// The scan settings block of one on-demand scan area and of the quarantine
// scan; every member is a settings field.
struct ScanSettings {
  using ScanAction = BasicScanAction<OdsRecords>;
  using ActionsOnVerdict = BasicActionsOnVerdict<OdsRecords>;

  SettingField<bool> ScanObjects{true};
  SettingField<bool> ScanSubfolders{true};
  SettingField<bool> ScanSubfiles{true};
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
  SettingField<bool> UseMicrosoftSignChecking{true};
  SettingField<Settings::ScanHSMOptions> ScanHSMOptions{};

  bool operator==(const ScanSettings&) const = default;
};

// One scan area: what it is and the block that says how it is scanned.
template <class F, class Block>
struct BasicScanArea {
  std::int32_t AreaType = 0;
  std::wstring AreaName;
  std::wstring AreaDesc;
  Block ScanSettings;

  bool operator==(const BasicScanArea&) const = default;
};

// An area excluded from scanning.
template <class F>
struct BasicExcludedFromScanArea {
  std::int32_t AreaType = 0;
  std::wstring AreaName;

  bool operator==(const BasicExcludedFromScanArea&) const = default;
};

// The preset a scan settings block matches: 1, 2 or 3, and 4 for custom
// settings that match none of them.
enum ProtectionLevel : std::int32_t {
  kProtectionLevel1 = 1,
  kProtectionLevel2 = 2,
  kProtectionLevel3 = 3,
  kProtectionLevelCustom = 4,
};

// Sets the block to preset 1, 2 or 3; any other number leaves it unchanged.
// On the settings-field block only the values change, never a policy value
// or a lock.
void ApplySecurityLevel(ScanSettingsValues& block, std::int32_t level);
void ApplySecurityLevel(ScanSettings& block, std::int32_t level);

// Whether the block holds every value that preset `level` (1 to 3) sets;
// false for any other number.
bool MatchesSecurityLevel(const ScanSettingsValues& block, std::int32_t level);

// The preset the block matches, tested in the order 2, 1, 3; 4 when none.
ProtectionLevel GetSecurityLevel(const ScanSettingsValues& block);

}  // namespace Tarsk::Settings
