/*
 * Writes the values of protection level 1 into on-access scan settings. The entry point fills a
 * scratch set of values from that level, then lays it over the scan areas, in the local list and
 * in the policy's list alike. Areas are replaced by changed copies, so other holders of the old
 * area objects see no change.
 */
#include "tarsk/bl/autoconfigurator.h"

#include <memory>

#include "tool/error.h"
#include "tarsk/settings/scan_settings.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::BL {

namespace {

constexpr std::int16_t kWrongSettings = 101;
constexpr std::int32_t kScanEveryAccess = 3;

// Scan type, limits and actions are taken over as they are. The switches in the list can be turned
// on but not off: an area that scans archives still does when the level leaves that out.
void ApplyTemplate(Settings::ScanSettingsValues& area, const Settings::ScanSettingsValues& level) {
  area.ScanType = level.ScanType;
  for (auto member : {&Settings::ScanSettingsValues::ScanSectors, &Settings::ScanSettingsValues::ScanStreams,
                      &Settings::ScanSettingsValues::ScanArchived, &Settings::ScanSettingsValues::ScanSfxArchived,
                      &Settings::ScanSettingsValues::ScanMailBases, &Settings::ScanSettingsValues::ScanPlainMail,
                      &Settings::ScanSettingsValues::ScanPacked, &Settings::ScanSettingsValues::ScanOle}) {
    if (level.*member) area.*member = true;
  }
  area.UseTimeLimit = level.UseTimeLimit;
  area.TimeLimit = level.TimeLimit;
  area.UseSizeLimit = level.UseSizeLimit;
  area.SizeLimit = level.SizeLimit;
  area.InfectedFirstAction = level.InfectedFirstAction;
  area.InfectedSecondAction = level.InfectedSecondAction;
  area.SuspiciousFirstAction = level.SuspiciousFirstAction;
  area.SuspiciousSecondAction = level.SuspiciousSecondAction;
  area.UseAdvancedActions = level.UseAdvancedActions;
  area.AdvancedActions = level.AdvancedActions;
  // A level that does restrict scanning to new and changed files leaves the area's flag and modes
  // alone. Otherwise the flag is cleared, and a mode changes only where the level has 1: area 0
  // with level 1 gives 1, area 1 with level 0 stays 1.
  if (!level.ScanOnlyNewAndChangedFiles) {
    area.ScanOnlyNewAndChangedFiles = false;
    for (auto member : {&Settings::ScanSettingsValues::ScanSfxArchivedMode,
                        &Settings::ScanSettingsValues::ScanPackedMode, &Settings::ScanSettingsValues::ScanOleMode}) {
      if (level.*member == 1) area.*member = 1;
    }
  }
}

// Every area of a list, each replaced by a changed copy: the list's areas
// may be shared with other copies of the settings.
void ApplyToAreas(Settings::RecordList<Settings::OasSettings::ScanArea>& areas,
                  const Settings::ScanSettingsValues& level) {
  for (auto& area : areas) {
    if (!area) continue;
    auto copy = std::make_shared<Settings::OasSettings::ScanArea>(*area);
    ApplyTemplate(copy->ScanSettings, level);
    area = std::move(copy);
  }
}

}  // namespace

void ApplyOasStrongModeSettings(Settings::TaskSettingsHolderBase& holder) {
  auto* oas = dynamic_cast<Settings::TaskSettingsHolder<Settings::OasSettings>*>(&holder);
  // Settings of another task type are refused before anything is changed.
  if (!oas) throw ProductError(kWrongSettings, "bl/autoconfigurator", 58);
  Settings::OasSettings& settings = oas->GetSettings();
  // The policy's values too: what a locked field hands out is what changes.
  settings.ScanByAccessType.value = kScanEveryAccess;
  settings.ScanByAccessType.policyValue = kScanEveryAccess;
  Settings::ScanSettingsValues level;
  Settings::ApplySecurityLevel(level, Settings::kProtectionLevel1);
  ApplyToAreas(settings.ScanScope.value, level);
  ApplyToAreas(settings.ScanScope.policyValue, level);
}

}  // namespace Tarsk::BL
