// Element tables of the task-settings records and of the records nested in
// them: tag ids and names, versions, minor gates and where a reader reports
// a major version it does not accept.
#pragma once

#include <tuple>

#include "tarsk/settings/archive.h"
#include "tarsk/settings/scan_settings.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::Settings {

// Both arrays are inline so that each translation unit refers to the same object. The kVersion
// members below are defined in this header and refer to them; with internal linkage, their
// definitions would differ from one translation unit to the next.
inline constexpr const char kTaskSettingsSerFile[] = "settings/task_settings_ser";
// Used by the three update records CustomSource, UpdateSourceOptions and UpdateConnectionOptions;
// the other tables here report from kTaskSettingsSerFile.
inline constexpr const char kSharedStructsSerFile[] = "settings/shared_settings_structs_ser";

// Versions of the twin records of each family.
template <class F>
struct FamilyVersions;

// The primary template is only declared, so a record family without a specialization does not
// compile instead of silently getting some version. Every constant in the four families is at 1.0;
// what sets them apart is the place reported when a major version is refused.
template <>
struct FamilyVersions<OasRecords> {
  static constexpr RecordVersion kAction{1, 0, kTaskSettingsSerFile, 56, 62};
  static constexpr RecordVersion kCertainty{1, 0, kTaskSettingsSerFile, 121, 127};
  static constexpr RecordVersion kVerdict{1, 0, kTaskSettingsSerFile, 190, 196};
  // Used by the two area tables, which the real-time monitor and the on-demand scan need and the
  // traffic monitors do not.
  static constexpr RecordVersion kArea{1, 0, kTaskSettingsSerFile, 584, 590};
  static constexpr RecordVersion kExcludedArea{1, 0, kTaskSettingsSerFile, 657, 663};
};

// The element tables are shared between families, but the versions are not. A version can be
// raised here without touching the real-time monitor, whereas a field added to a shared table
// reaches each family that uses it, and all their versions have to follow.
template <>
struct FamilyVersions<OdsRecords> {
  static constexpr RecordVersion kAction{1, 0, kTaskSettingsSerFile, 821, 827};
  static constexpr RecordVersion kCertainty{1, 0, kTaskSettingsSerFile, 886, 892};
  static constexpr RecordVersion kVerdict{1, 0, kTaskSettingsSerFile, 955, 961};
  static constexpr RecordVersion kArea{1, 0, kTaskSettingsSerFile, 1471, 1477};
  static constexpr RecordVersion kExcludedArea{1, 0, kTaskSettingsSerFile, 1544, 1550};
};

// There is no kArea or kExcludedArea, as this family has no scan areas. That compiles because the
// initializer of a static member in a class template is instantiated only when used; an area
// record of this family would fail to compile as soon as its version was asked for.
template <>
struct FamilyVersions<WebMonitorRecords> {
  static constexpr RecordVersion kAction{1, 0, kTaskSettingsSerFile, 2032, 2038};
  // Taken up by the WebActionsOnCertainty table, not by the generic certainty table.
  static constexpr RecordVersion kCertainty{1, 0, kTaskSettingsSerFile, 2093, 2099};
  static constexpr RecordVersion kVerdict{1, 0, kTaskSettingsSerFile, 2158, 2164};
};

// Has no areas either, but unlike the web family it uses the generic certainty table with a first
// and a second action.
template <>
struct FamilyVersions<MailMonitorRecords> {
  static constexpr RecordVersion kAction{1, 0, kTaskSettingsSerFile, 2380, 2386};
  static constexpr RecordVersion kCertainty{1, 0, kTaskSettingsSerFile, 2445, 2451};
  static constexpr RecordVersion kVerdict{1, 0, kTaskSettingsSerFile, 2514, 2520};
};

// ---- the scan settings family ---------------------------------------------

template <class F>
struct RecordSchema<BasicScanAction<F>> {
  using R = BasicScanAction<F>;
  // The family chooses the version, so one table serves the action records of all four families,
  // which are distinct C++ types.
  static constexpr RecordVersion kVersion = FamilyVersions<F>::kAction;
  static constexpr auto kFields = std::tuple{
      Field(1, L"ActionType", &R::ActionType),
  };
};

// Covers the certainty records with two actions. The web monitor has a record type of its own,
// described by the next table.
template <class F>
struct RecordSchema<BasicActionsOnCertainty<F>> {
  using R = BasicActionsOnCertainty<F>;
  static constexpr RecordVersion kVersion = FamilyVersions<F>::kCertainty;
  static constexpr auto kFields = std::tuple{
      Field(1, L"DetectCertainty", &R::DetectCertainty),
      Field(2, L"FirstAction", &R::FirstAction),
      Field(3, L"SecondAction", &R::SecondAction),
  };
};

// Id 2 is the single Action here, but FirstAction in the generic table, and there is no id 3. The
// two layouts are therefore not interchangeable, even though both start with DetectCertainty.
template <>
struct RecordSchema<WebActionsOnCertainty> {
  using R = WebActionsOnCertainty;
  static constexpr RecordVersion kVersion = FamilyVersions<WebMonitorRecords>::kCertainty;
  static constexpr auto kFields = std::tuple{
      Field(1, L"DetectCertainty", &R::DetectCertainty),
      Field(2, L"Action", &R::Action),
  };
};

// Leaving the second argument open lets this table match both the short form, such as
// BasicActionsOnVerdict<OasRecords>, and the web form that names WebActionsOnCertainty.
template <class F, class C>
struct RecordSchema<BasicActionsOnVerdict<F, C>> {
  using R = BasicActionsOnVerdict<F, C>;
  // Depends on the family alone; the type of the certainty entries does not influence the version
  // of the verdict record.
  static constexpr RecordVersion kVersion = FamilyVersions<F>::kVerdict;
  static constexpr auto kFields = std::tuple{
      Field(1, L"Verdict", &R::Verdict),
      Field(2, L"Actions", &R::Actions),
  };
};

// Reached through id 38 of the ScanSettings table. Like any explicit specialization, it has to be
// declared before something instantiates the schema for this type.
template <>
struct RecordSchema<ScanHSMOptions> {
  using R = ScanHSMOptions;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 1028, 1034};
  static constexpr auto kFields = std::tuple{
      Field(1, L"ActionType", &R::ActionType),
      Field(2, L"ScanRecentlyTouched", &R::ScanRecentlyTouched),
      Field(3, L"ScanNoRecall", &R::ScanNoRecall),
      Field(4, L"TouchedInDays", &R::TouchedInDays),
  };
};

// The scan block of the real-time monitor's areas. It is the ScanSettings table without
// ScanObjects, ScanSubfolders and ScanSubfiles at the front and ScanHSMOptions at the end, so each
// id is three lower: ScanType is 1 here and 4 there, UseMicrosoftSignChecking 34 here and 37
// there.
template <>
struct RecordSchema<ScanSettingsValues> {
  using R = ScanSettingsValues;
  // Major 2 with minor 0: all 34 entries belong to the record from the start, so the fields gated
  // 1 and 2 in ScanSettings have no gate here.
  static constexpr RecordVersion kVersion{2, 0, kTaskSettingsSerFile, 383, 389};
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
      Field(27, L"ScanOnlyNewAndChangedFiles", &R::ScanOnlyNewAndChangedFiles),
      Field(28, L"ScanArchivedMode", &R::ScanArchivedMode),
      Field(29, L"ScanSfxArchivedMode", &R::ScanSfxArchivedMode),
      Field(30, L"ScanMailBasesMode", &R::ScanMailBasesMode),
      Field(31, L"ScanPlainMailMode", &R::ScanPlainMailMode),
      Field(32, L"ScanPackedMode", &R::ScanPackedMode),
      Field(33, L"ScanOleMode", &R::ScanOleMode),
      Field(34, L"UseMicrosoftSignChecking", &R::UseMicrosoftSignChecking),
  };
};

// The scan block of the on-demand areas and of the quarantine scan. A field added to one of the
// two scan blocks is not added to the other, nor to OdsPolicy, whose flat copy of this block has
// its own table.
template <>
struct RecordSchema<ScanSettings> {
  using R = ScanSettings;
  // Minor 3 is the highest gate below, held by ScanHSMOptions alone.
  static constexpr RecordVersion kVersion{1, 3, kTaskSettingsSerFile, 1245, 1251};
  // At minor 0 the record consists of ids 1 to 29; minor 1 adds 30 to 36, minor 2 adds 37 and
  // minor 3 adds 38. Gates rise with the ids, so the entries of an older minor are always a
  // leading part of the table.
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
      Field(37, L"UseMicrosoftSignChecking", &R::UseMicrosoftSignChecking, 2),
      Field(38, L"ScanHSMOptions", &R::ScanHSMOptions, 3),
  };
};

// Serves both area types. The real-time monitor instantiates the area with ScanSettingsValues and
// the on-demand scan with ScanSettings, so the element under id 4 has the same name in both but a
// different table and version behind it: 2.0 with 34 entries, or 1.3 with 38.
template <class F, class B>
struct RecordSchema<BasicScanArea<F, B>> {
  using R = BasicScanArea<F, B>;
  // Follows the family, not the scan block: the nested block brings its own version.
  static constexpr RecordVersion kVersion = FamilyVersions<F>::kArea;
  static constexpr auto kFields = std::tuple{
      Field(1, L"AreaType", &R::AreaType),
      Field(2, L"AreaName", &R::AreaName),
      Field(3, L"AreaDesc", &R::AreaDesc),
      Field(4, L"ScanSettings", &R::ScanSettings),
  };
};

// An excluded area needs no scan block, so ids 1 and 2, the same as in BasicScanArea, are enough.
// AreaDesc is not stored either.
template <class F>
struct RecordSchema<BasicExcludedFromScanArea<F>> {
  using R = BasicExcludedFromScanArea<F>;
  static constexpr RecordVersion kVersion = FamilyVersions<F>::kExcludedArea;
  static constexpr auto kFields = std::tuple{
      Field(1, L"AreaType", &R::AreaType),
      Field(2, L"AreaName", &R::AreaName),
  };
};

// ---- the scanning tasks -----------------------------------------------------

template <>
struct RecordSchema<OasSettings> {
  using R = OasSettings;
  // Still at major 1 with gates, unlike OasPolicy at 2.0, although both tables have the same six
  // ids and names.
  static constexpr RecordVersion kVersion{1, 2, kTaskSettingsSerFile, 738, 744};
  // At minor 0 only ids 1 to 3 belong to the record; UseTrustedZoneSettings joins at minor 1 and
  // the two heuristic fields at minor 2.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanByAccessType", &R::ScanByAccessType),
      Field(2, L"ScanScope", &R::ScanScope),
      Field(3, L"ExcludedFromScanScope", &R::ExcludedFromScanScope),
      Field(4, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
      Field(5, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer, 2),
      Field(6, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel, 2),
  };
};

// The scan options are not listed here: they live in each area of ScanScope, under id 4 of the
// area. OdsPolicy is laid out differently, as one flat block, so its ids do not correspond to
// these.
template <>
struct RecordSchema<OdsSettings> {
  using R = OdsSettings;
  static constexpr RecordVersion kVersion{1, 2, kTaskSettingsSerFile, 1633, 1639};
  // Ids 1 to 4 belong to minor 0, id 5 to minor 1 and ids 6 to 8 to minor 2. The two task flags
  // are far apart because FullScanTaskFlag is ungated and ScanCriticalAreasTaskFlag is gated 2.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanScope", &R::ScanScope),
      Field(2, L"ExcludedFromScanScope", &R::ExcludedFromScanScope),
      Field(3, L"UseLowPriorityProcess", &R::UseLowPriorityProcess),
      Field(4, L"FullScanTaskFlag", &R::FullScanTaskFlag),
      Field(5, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
      Field(6, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer, 2),
      Field(7, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel, 2),
      Field(8, L"ScanCriticalAreasTaskFlag", &R::ScanCriticalAreasTaskFlag, 2),
  };
};

// Has a single ScanSettings block as one settings field, in place of a list of areas. ScanObjects
// under id 2 is a list of identifiers here, not the switch of the same name inside the block.
template <>
struct RecordSchema<ScanQuarantineSettings> {
  using R = ScanQuarantineSettings;
  static constexpr RecordVersion kVersion{1, 2, kTaskSettingsSerFile, 1748, 1754};
  // UseTrustedZoneSettings is gated 2 here but 1 in the other scanning tasks, so gates must not be
  // copied by name. No entry is gated 1, which leaves minor 0 and minor 1 with the same four ids.
  static constexpr auto kFields = std::tuple{
      Field(1, L"ScanAllObjects", &R::ScanAllObjects),
      Field(2, L"ScanObjects", &R::ScanObjects),
      Field(3, L"ScanSettings", &R::ScanSettings),
      Field(4, L"UseLowPriorityProcess", &R::UseLowPriorityProcess),
      Field(5, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 2),
      Field(6, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer, 2),
      Field(7, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel, 2),
  };
};

// Both members are plain strings instead of settings fields, so these elements hold the value
// alone, with no lock or policy value beside it.
template <>
struct RecordSchema<CheckAppIntegritySettings> {
  using R = CheckAppIntegritySettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 3176, 3182};
  static constexpr auto kFields = std::tuple{
      Field(1, L"AppFilesPath", &R::AppFilesPath),
      Field(2, L"ZelkFilesPath", &R::ZelkFilesPath),
  };
};

// ---- script checker and traffic monitors ------------------------------------

template <>
struct RecordSchema<SCSettings> {
  using R = SCSettings;
  static constexpr RecordVersion kVersion{1, 2, kTaskSettingsSerFile, 1844, 1850};
  // SCPolicy repeats these ids and gates, so a change to one table has to be weighed against the
  // other.
  static constexpr auto kFields = std::tuple{
      Field(1, L"SuspiciousScriptAction", &R::SuspiciousScriptAction),
      Field(2, L"UseTrustedZoneSettings", &R::UseTrustedZoneSettings, 1),
      Field(3, L"UseHeuristicAnalyzer", &R::UseHeuristicAnalyzer, 2),
      Field(4, L"HeuristicAnalyzerLevel", &R::HeuristicAnalyzerLevel, 2),
  };
};

// TrafficMonitorCommonSettings is an alias of this type and therefore uses this table too; a
// second specialization for the alias would be a redefinition.
template <>
struct RecordSchema<TrafficMonitorBaseSettings> {
  using R = TrafficMonitorBaseSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 1947, 1953};
  // Numbered on its own, apart from the enclosing monitor record, so fields can be appended here
  // without moving the ids of either monitor.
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

// Base is stored as one nested record under id 1, not spread into this table, and has its own
// version. WebTrafficMonitorPolicy uses the same 14 ids and names.
template <>
struct RecordSchema<WebTrafficMonitorSettings> {
  using R = WebTrafficMonitorSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 2271, 2277};
  // Ids 7 and 8 hold one action each, where the mail monitor stores a first and a second one. From
  // there on the numbering of the two monitors cannot line up.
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

// The four actions under ids 7 to 10 push the later fields two places on from the web table:
// UseAdvancedActions is 11 here and 9 there, SizeLimit 14 here and 12 there.
template <>
struct RecordSchema<MailTrafficMonitorSettings> {
  using R = MailTrafficMonitorSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 2627, 2633};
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

// ---- the update family --------------------------------------------------------

template <>
struct RecordSchema<UpdateSourceOptions::CustomSource> {
  using R = UpdateSourceOptions::CustomSource;
  // The first of the records that report from the shared-structures place.
  static constexpr RecordVersion kVersion{1, 0, kSharedStructsSerFile, 60, 66};
  static constexpr auto kFields = std::tuple{
      Field(1, L"Url", &R::Url),
      Field(2, L"Enabled", &R::Enabled),
  };
};

// A plain record without locks of its own; the lock belongs to the SettingField around it in
// UpdateCommonSettings. The policy form uses this same table for the value inside its PolicyField.
template <>
struct RecordSchema<UpdateSourceOptions> {
  using R = UpdateSourceOptions;
  static constexpr RecordVersion kVersion{1, 0, kSharedStructsSerFile, 129, 135};
  static constexpr auto kFields = std::tuple{
      Field(1, L"SourceType", &R::SourceType),
      Field(2, L"CustomSources", &R::CustomSources),
      Field(3, L"UseVRServersWhenUnavailable", &R::UseVRServersWhenUnavailable),
  };
};

// Like UpdateSourceOptions, it is locked or released as a whole through the field that holds it,
// and it is shared by the settings and the policy form.
template <>
struct RecordSchema<UpdateConnectionOptions> {
  using R = UpdateConnectionOptions;
  static constexpr RecordVersion kVersion{1, 0, kSharedStructsSerFile, 238, 244};
  // Id 9 is the password as the encrypted byte block the member already holds. The table only
  // points at those bytes; it neither encrypts nor decrypts them.
  static constexpr auto kFields = std::tuple{
      Field(1, L"UseProxyForVRServers", &R::UseProxyForVRServers),
      Field(2, L"UseProxyForCustomSources", &R::UseProxyForCustomSources),
      Field(3, L"ProxyUsage", &R::ProxyUsage),
      Field(4, L"ProxyServer", &R::ProxyServer),
      Field(5, L"ProxyPort", &R::ProxyPort),
      Field(6, L"ProxyBypassLocalAddresses", &R::ProxyBypassLocalAddresses),
      Field(7, L"ProxyAuthType", &R::ProxyAuthType),
      Field(8, L"ProxyAuthUser", &R::ProxyAuthUser),
      Field(9, L"ProxyAuthPassword", &R::ProxyAuthPassword),
      Field(10, L"UseFtpPassiveMode", &R::UseFtpPassiveMode),
      Field(11, L"FtpConnectionTimeout", &R::FtpConnectionTimeout),
      Field(12, L"PreferredCountry", &R::PreferredCountry),
  };
};

// Nested under id 1 in all three update settings records that have a table with fields from this
// block, so a change here reaches each of them.
template <>
struct RecordSchema<UpdateCommonSettings> {
  using R = UpdateCommonSettings;
  // At 2.0, while the records that embed it are at 1.0. The version of a nested record is
  // independent of its parent, and UpdateCommonPolicy has the same 2.0.
  static constexpr RecordVersion kVersion{2, 0, kTaskSettingsSerFile, 2740, 2746};
  static constexpr auto kFields = std::tuple{
      Field(1, L"SourceOptions", &R::SourceOptions),
      Field(2, L"ConnectionOptions", &R::ConnectionOptions),
  };
};

// The common block is wrapped in a record of its own, which gives the bases update a version
// separate from the block.
template <>
struct RecordSchema<UpdateBasesSettings> {
  using R = UpdateBasesSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 2801, 2807};
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
  };
};

// Ids 1 to 5 agree with UpdatePolicy, which locks this task as well as the bases update.
template <>
struct RecordSchema<UpdateComponentsSettings> {
  using R = UpdateComponentsSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 2874, 2880};
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
      Field(2, L"Action", &R::Action),
      Field(3, L"AppRestartAllowed", &R::AppRestartAllowed),
      Field(4, L"ServerRebootAllowed", &R::ServerRebootAllowed),
      Field(5, L"DownloadPlannedUpdatesInfo", &R::DownloadPlannedUpdatesInfo),
  };
};

// Ids 2 and 3 mean something else in UpdateComponentsSettings, where they are Action and
// AppRestartAllowed; only CommonSettings is common to both.
template <>
struct RecordSchema<RetranslateUpdatesSettings> {
  using R = RetranslateUpdatesSettings;
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 2955, 2961};
  static constexpr auto kFields = std::tuple{
      Field(1, L"CommonSettings", &R::CommonSettings),
      Field(2, L"RetranslationFolder", &R::RetranslationFolder),
      Field(3, L"RetranslationMode", &R::RetranslationMode),
  };
};

template <>
struct RecordSchema<TestBasesSettings> {
  using R = TestBasesSettings;
  static constexpr RecordVersion kVersion{1, 2, kTaskSettingsSerFile, 3040, 3046};
  // The ids are explicit numbers, not positions: the third entry has id 6, and 3 to 5 do not
  // occur. Renumbering it to 3 would change its tag. It is gated 2, so at minor 0 and minor 1 the
  // record has the first two paths only.
  static constexpr auto kFields = std::tuple{
      Field(1, L"AvdbPath", &R::AvdbPath),
      Field(2, L"SfdbPath", &R::SfdbPath),
      Field(6, L"AvdbTempPath", &R::AvdbTempPath, 2),
  };
};

// A record without members still needs a table, since the schema is looked up by type; here it
// contributes a version and nothing else.
template <>
struct RecordSchema<RollbackBasesSettings> {
  static constexpr RecordVersion kVersion{1, 0, kTaskSettingsSerFile, 3119, 3125};
  // An empty tuple, so going through the entries does nothing. The alias R is left out because
  // there is no member to point at.
  static constexpr auto kFields = std::tuple<>{};
};

}  // namespace Tarsk::Settings
