// The protection-level presets of the scan settings blocks and their
// recognition, for the scan blocks and for the traffic monitors.
#include <type_traits>

#include "tarsk/settings/scan_settings.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::Settings {

namespace {

constexpr std::uint32_t kPresetTimeLimit = 60;
// Written and compared at level 3 only. Level 2 of the plain block and of the web monitor turns
// the size limit on but leaves the size itself open.
constexpr std::uint32_t kPresetSizeLimit = 8388608;

// Relies on the three preset levels being consecutive numbers. For a level outside them the apply
// functions change nothing and the match functions answer false.
bool IsPresetLevel(std::int32_t level) { return level >= kProtectionLevel1 && level <= kProtectionLevel3; }

// The four actions of a preset: infected first and second, suspicious first
// and second. Level 2 leaves every choice to the default action 3.
struct PresetActions {
  // ActionsOf fills these by position, so the order matters: {1, 2, 5, 4} means infected 1 then 2,
  // suspicious 5 then 4.
  std::int32_t infectedFirst, infectedSecond, suspiciousFirst, suspiciousSecond;
};

// Levels 1 and 3 share one set. Any level other than 2 would get it as well, so callers test
// IsPresetLevel first.
PresetActions ActionsOf(std::int32_t level) {
  if (level == kProtectionLevel2) return {3, 3, 3, 3};
  return {1, 2, 5, 4};
}

// Visits every field that the preset of `level` sets on the plain block,
// with the value it sets. Applying and recognising use this one list.
template <class Block, class Op>
void VisitValuesPreset(Block& b, std::int32_t level, Op&& op) {
  const bool l1 = level == kProtectionLevel1;
  const bool l3 = level == kProtectionLevel3;
  const PresetActions a = ActionsOf(level);
  op(b.ScanType, l3 ? 3 : 2);
  op(b.ScanSectors, true);
  op(b.ScanStreams, true);
  op(b.ScanArchived, false);
  op(b.ScanSfxArchived, !l3);
  op(b.ScanMailBases, false);
  op(b.ScanPlainMail, false);
  op(b.ScanPacked, true);
  op(b.ScanOle, !l3);
  op(b.UseTimeLimit, true);
  op(b.TimeLimit, kPresetTimeLimit);
  op(b.UseSizeLimit, !l1);
  // Visited at level 3 only. At the other levels applying keeps the old size, and recognition
  // accepts any size.
  if (l3) op(b.SizeLimit, kPresetSizeLimit);
  op(b.InfectedFirstAction.ActionType, a.infectedFirst);
  op(b.InfectedSecondAction.ActionType, a.infectedSecond);
  op(b.SuspiciousFirstAction.ActionType, a.suspiciousFirst);
  op(b.SuspiciousSecondAction.ActionType, a.suspiciousSecond);
  op(b.UseAdvancedActions, false);
  op(b.UseExcludeMasks, false);
  op(b.UseExcludeThreats, false);
  op(b.ScanOnlyNewAndChangedFiles, !l1);
  // The modes belong to level 1 alone; at levels 2 and 3 they are neither set nor compared.
  if (l1) {
    op(b.ScanSfxArchivedMode, 1);
    op(b.ScanPackedMode, 1);
    op(b.ScanOleMode, 1);
  }
}

// The fields of both traffic monitors' base block that every level checks.
template <class Check>
void VisitMonitorBase(const TrafficMonitorBaseSettings& b, std::int32_t level, Check&& check) {
  const bool l3 = level == kProtectionLevel3;
  check(b.ScanType, l3 ? 3 : 2);
  check(b.ScanSfxArchived, !l3);
  check(b.ScanPacked, true);
  check(b.ScanOle, !l3);
  check(b.UseTimeLimit, true);
  check(b.TimeLimit, kPresetTimeLimit);
}

// Compares a field's effective value: the policy value when it is locked.
struct EffectiveMatch {
  // Can only go from true to false, so one mismatch is final and the order of the checks does not
  // affect the result.
  bool matches = true;

  template <class T, class V>
  void operator()(const SettingField<T>& field, const V& expected) {
    // Action fields are structures, and just their ActionType counts; other members may differ
    // without spoiling the match.
    if constexpr (std::is_class_v<T>) {
      matches = matches && field.Effective().ActionType == expected;
    } else {
      matches = matches && field.Effective() == static_cast<T>(expected);
    }
  }
};

template <class Settings, class MatchFn>
ProtectionLevel RecogniseLevel(const Settings& s, MatchFn&& matches) {
  // The order does not change the answer, because no block can match two presets: ScanType sets
  // level 3 apart, and levels 1 and 2 differ in UseSizeLimit or, for mail, in the actions.
  for (std::int32_t level : {kProtectionLevel2, kProtectionLevel1, kProtectionLevel3}) {
    if (matches(s, level)) return static_cast<ProtectionLevel>(level);
  }
  return kProtectionLevelCustom;
}

}  // namespace

void ApplySecurityLevel(ScanSettingsValues& block, std::int32_t level) {
  if (!IsPresetLevel(level)) return;
  VisitValuesPreset(block, level, [](auto& field, auto value) {
    // The list passes plain numbers and booleans, so the value is cast to the field's own type.
    // The match below makes the same cast, which is why a block just set to level 3 is recognised
    // as level 3.
    field = static_cast<std::remove_reference_t<decltype(field)>>(value);
  });
}

bool MatchesSecurityLevel(const ScanSettingsValues& block, std::int32_t level) {
  if (!IsPresetLevel(level)) return false;
  bool matches = true;
  VisitValuesPreset(block, level, [&](const auto& field, auto value) {
    matches = matches && field == static_cast<std::remove_cvref_t<decltype(field)>>(value);
  });
  return matches;
}

ProtectionLevel GetSecurityLevel(const ScanSettingsValues& block) {
  // A lambda is needed because MatchesSecurityLevel is overloaded and its bare name could not be
  // deduced as a template argument.
  return RecogniseLevel(block, [](const ScanSettingsValues& b, std::int32_t l) { return MatchesSecurityLevel(b, l); });
}

// Has its own list, since the values differ from the plain block: ScanType is 2 at level 3 and 1
// otherwise, and the time limit is on at level 3 alone. It writes the local values, so a field
// locked by policy still yields the policy value from Effective().
void ApplySecurityLevel(ScanSettings& b, std::int32_t level) {
  if (!IsPresetLevel(level)) return;
  const bool l1 = level == kProtectionLevel1;
  const bool l3 = level == kProtectionLevel3;
  const PresetActions a = ActionsOf(level);
  b.ScanObjects.value = true;
  b.ScanType.value = l3 ? 2 : 1;
  b.ScanSectors.value = true;
  b.ScanStreams.value = true;
  b.ScanArchived.value = !l3;
  b.ScanSfxArchived.value = true;
  b.ScanMailBases.value = l1;
  b.ScanPlainMail.value = l1;
  b.ScanPacked.value = true;
  b.ScanOle.value = true;
  b.UseTimeLimit.value = l3;
  b.UseSizeLimit.value = l3;
  // At levels 1 and 2 both limits are switched off above, and their old numbers stay in place.
  if (l3) {
    b.TimeLimit.value = kPresetTimeLimit;
    b.SizeLimit.value = kPresetSizeLimit;
  }
  b.InfectedFirstAction.value.ActionType = a.infectedFirst;
  b.InfectedSecondAction.value.ActionType = a.infectedSecond;
  b.SuspiciousFirstAction.value.ActionType = a.suspiciousFirst;
  b.SuspiciousSecondAction.value.ActionType = a.suspiciousSecond;
  b.UseAdvancedActions.value = false;
  b.UseExcludeMasks.value = false;
  b.UseExcludeThreats.value = false;
  b.ScanOnlyNewAndChangedFiles.value = l3;
  if (!l3) {
    b.ScanArchivedMode.value = 1;
    b.ScanSfxArchivedMode.value = 1;
    b.ScanPackedMode.value = 1;
    b.ScanOleMode.value = 1;
  }
  if (l1) {
    b.ScanMailBasesMode.value = 1;
    b.ScanPlainMailMode.value = 1;
  }
  // Stores the level number itself as the action type.
  b.ScanHSMOptions.value.ActionType = level;
}

// Both actions are the same at every level, so UseSizeLimit singles out level 1 and ScanType level
// 3.
bool MatchesSecurityLevel(const WebTrafficMonitorSettings& s, std::int32_t level) {
  if (!IsPresetLevel(level)) return false;
  const bool l1 = level == kProtectionLevel1;
  const bool l3 = level == kProtectionLevel3;
  EffectiveMatch m;
  // Bound by reference, so mismatches in the base block stay recorded in m for the checks that
  // follow.
  VisitMonitorBase(s.Base, level, m);
  m(s.ScanArchived, !l3);
  m(s.ScanPlainMail, false);
  m(s.InfectedAction, 1);
  m(s.SuspiciousAction, 3);
  m(s.UseAdvancedActions, false);
  m(s.UseSizeLimit, !l1);
  if (l3) m(s.SizeLimit, kPresetSizeLimit);
  return m.matches;
}

bool MatchesSecurityLevel(const MailTrafficMonitorSettings& s, std::int32_t level) {
  if (!IsPresetLevel(level)) return false;
  const bool l3 = level == kProtectionLevel3;
  const PresetActions a = ActionsOf(level);
  EffectiveMatch m;
  VisitMonitorBase(s.Base, level, m);
  m(s.ScanArchived, false);
  m(s.InfectedFirstAction, a.infectedFirst);
  m(s.InfectedSecondAction, a.infectedSecond);
  m(s.SuspiciousFirstAction, a.suspiciousFirst);
  m(s.SuspiciousSecondAction, a.suspiciousSecond);
  m(s.UseAdvancedActions, false);
  // Differs from the web monitor, where level 2 has the limit on as well. Here levels 1 and 2
  // agree on everything but the four actions.
  m(s.UseSizeLimit, l3);
  if (l3) m(s.SizeLimit, kPresetSizeLimit);
  return m.matches;
}

ProtectionLevel GetSecurityLevel(const WebTrafficMonitorSettings& settings) {
  return RecogniseLevel(settings,
                        [](const WebTrafficMonitorSettings& s, std::int32_t l) { return MatchesSecurityLevel(s, l); });
}

ProtectionLevel GetSecurityLevel(const MailTrafficMonitorSettings& settings) {
  return RecogniseLevel(settings,
                        [](const MailTrafficMonitorSettings& s, std::int32_t l) { return MatchesSecurityLevel(s, l); });
}

}  // namespace Tarsk::Settings
