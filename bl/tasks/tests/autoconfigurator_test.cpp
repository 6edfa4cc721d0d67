// The strong mode of real-time file protection: what it changes in the
// settings' scan areas, what it keeps, and the task manager handing out
// the changed settings only while the mode is on.
#include "tarsk/bl/autoconfigurator.h"

#include <gtest/gtest.h>

#include "tool/error.h"
#include "tarsk/settings/task_settings.h"
#include "task_manager_fixture.h"

namespace Tarsk::BL::Testing {
namespace {

using Settings::OasSettings;
using Area = OasSettings::ScanArea;

std::shared_ptr<Area> MakeArea(const std::function<void(Settings::ScanSettingsValues&)>& change) {
  auto area = std::make_shared<Area>();
  area->AreaType = 5;
  area->AreaName = L"/srv";
  change(area->ScanSettings);
  return area;
}

TEST(StrongMode, SetsLevelOneAndKeepsWhatTheLevelDoesNotForce) {
  Settings::TaskSettingsHolder<OasSettings> holder;
  OasSettings& settings = holder.GetSettings();
  settings.ScanByAccessType.value = 1;
  settings.ScanScope.value.push_back(MakeArea([](Settings::ScanSettingsValues& s) {
    s.ScanArchived = true;           // on stays on although the level has it off
    s.ScanPacked = false;            // off goes on where the level has it on
    s.InfectedFirstAction.ActionType = 3;
    s.ExcludeMasks = {L"*.tmp"};     // kept
    s.UseExcludeMasks = true;        // kept
    s.ScanExtensionMasks = {L"*.exe"};  // kept
    s.ScanOnlyNewAndChangedFiles = true;
    s.ScanArchivedMode = 3;          // kept
    s.ScanOleMode = 2;               // level 1 sets 1
    s.UseTimeLimit = false;
    s.UseAdvancedActions = true;
    s.AdvancedActions.push_back(std::make_shared<Settings::ScanSettingsValues::ActionsOnVerdict>());
  }));
  const auto shared = settings.ScanScope.value[0];
  const Area before = *shared;

  ApplyOasStrongModeSettings(holder);

  EXPECT_EQ(settings.ScanByAccessType.Effective(), 3);
  const Settings::ScanSettingsValues& s = settings.ScanScope.value[0]->ScanSettings;
  Settings::ScanSettingsValues level;
  Settings::ApplySecurityLevel(level, Settings::kProtectionLevel1);
  EXPECT_TRUE(s.ScanArchived);
  EXPECT_TRUE(s.ScanPacked);
  EXPECT_EQ(s.InfectedFirstAction, level.InfectedFirstAction);
  EXPECT_EQ(s.SuspiciousSecondAction, level.SuspiciousSecondAction);
  EXPECT_EQ(s.ScanType, level.ScanType);
  EXPECT_EQ(s.UseTimeLimit, level.UseTimeLimit);
  EXPECT_EQ(s.TimeLimit, level.TimeLimit);
  EXPECT_EQ(s.UseSizeLimit, level.UseSizeLimit);
  EXPECT_FALSE(s.UseAdvancedActions);
  EXPECT_TRUE(s.AdvancedActions.empty());
  EXPECT_FALSE(s.ScanOnlyNewAndChangedFiles);
  EXPECT_EQ(s.ScanOleMode, 1);
  EXPECT_EQ(s.ScanArchivedMode, 3);
  EXPECT_EQ(s.ExcludeMasks, std::vector<std::wstring>{L"*.tmp"});
  EXPECT_TRUE(s.UseExcludeMasks);
  EXPECT_EQ(s.ScanExtensionMasks, std::vector<std::wstring>{L"*.exe"});
  EXPECT_EQ(settings.ScanScope.value[0]->AreaName, L"/srv");
  EXPECT_EQ(*shared, before) << "an area shared with another copy of the settings is not changed";
}

TEST(StrongMode, AnEmptyScopeOnlyChangesTheAccessTypeAndOtherSettingsAreRefused) {
  Settings::TaskSettingsHolder<OasSettings> holder;
  holder.GetSettings().ScanByAccessType.value = 2;
  ApplyOasStrongModeSettings(holder);
  OasSettings expected;
  expected.ScanByAccessType.value = 3;
  expected.ScanByAccessType.policyValue = 3;
  EXPECT_EQ(holder.GetSettings(), expected);

  Settings::TaskSettingsHolder<Settings::OdsSettings> other;
  const Settings::OdsSettings untouched = other.GetSettings();
  try {
    ApplyOasStrongModeSettings(other);
    ADD_FAILURE() << "settings of another task were taken";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code() & 0xFFFF, 101u);
  }
  EXPECT_EQ(other.GetSettings(), untouched);
}

// The task manager hands out the stored protection settings with the strong
// mode applied only while it is on; the stored ones never change.
TEST_F(TaskManagerTest, StrongModeAppliesToTheProtectionSettingsItHandsOut) {
  const platform::Uuid ptid = PredefinedTaskId(1);
  auto stored = std::make_shared<Settings::TaskSettingsHolder<OasSettings>>();
  stored->GetSettings().ScanByAccessType.value = 1;
  stored->GetSettings().ScanScope.value.push_back(
      MakeArea([](Settings::ScanSettingsValues& s) { s.InfectedFirstAction.ActionType = 3; }));
  director.taskSettings[ptid] = stored;
  // What the settings manager keeps shares the areas with what it hands out.
  const std::shared_ptr<Area> kept = stored->GetSettings().ScanScope.value[0];

  auto access = [&] {
    auto holder = manager->GetPersistentTaskSettings(ptid);
    return dynamic_cast<Settings::TaskSettingsHolder<OasSettings>&>(*holder).GetSettings().ScanByAccessType.Effective();
  };
  EXPECT_EQ(access(), 1) << "the mode is off";
  manager->SetStrongMode(true);
  EXPECT_TRUE(manager->IsStrongModeOn());
  auto holder = manager->GetPersistentTaskSettings(ptid);
  const auto& strong = dynamic_cast<Settings::TaskSettingsHolder<OasSettings>&>(*holder).GetSettings();
  EXPECT_EQ(strong.ScanByAccessType.Effective(), 3);
  EXPECT_NE(strong.ScanScope.value[0]->ScanSettings.InfectedFirstAction.ActionType, 3);
  EXPECT_EQ(kept->ScanSettings.InfectedFirstAction.ActionType, 3) << "the stored settings keep their values";
  manager->DisableStrongMode();
  EXPECT_FALSE(manager->IsStrongModeOn());
}

}  // namespace
}  // namespace Tarsk::BL::Testing
