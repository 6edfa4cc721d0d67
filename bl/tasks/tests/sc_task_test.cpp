// The script-checking task of the main service: the buffers its workers
// receive, read back by the worker's own readers; the report's settings; the
// protection level; the settings it accepts.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/sc_task.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "task_test_support.h"
#include "wp/settingshelpers.h"

namespace Tarsk::BL::Testing::sc_task_test {
namespace {

namespace S = Tarsk::Settings;
namespace QS = Quenta::Serialization;

// Sets no settings and no context, so a test that compares them has to set them first. The two
// null arguments are enough here because no test in this file starts a worker.
std::unique_ptr<SCTask> MakeTask(std::uint32_t instances = 2) {
  return std::make_unique<SCTask>(std::make_shared<TaskSyncObject>(), MakeId(7), instances, nullptr, nullptr);
}

// Builds an equal value on every call, so a test can pass one call's result in and compare what
// comes back with another's.
S::SCTaskEnvironmentSettings Context() {
  S::TrustedZoneSettings tz;
  S::TrustedZoneSettings::ExclusionRule rule;
  rule.Objects.push_back(S::TrustedZoneSettings::ExclusionRule::Object{1, L"https://intranet/*"});
  rule.ApplyForScriptChecker = true;
  rule.Description = L"intranet";
  tz.ExclusionRules.value.push_back(rule);
  return S::BuildSCTaskEnvironment(tz);
}

S::SCSettings Settings(std::int32_t action) {
  S::SCSettings settings;
  settings.SuspiciousScriptAction.value = action;
  settings.UseHeuristicAnalyzer.value = false;
  return settings;
}

TEST(SCTaskTest, Identity) {
  auto task = MakeTask(3);
  // The type and the persistent id come from the class itself: MakeTask passes only the runtime id
  // and the instance count.
  EXPECT_EQ(task->GetType(), 4098u);
  EXPECT_EQ(platform::text::UuidToString(task->GetPersistentTaskId()), "00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(task->GetInstanceCount(), 3u);
}

// What the workers and the report receive reads back as it was given.
TEST(SCTaskTest, WorkersAndReportReceiveSettingsAndContext) {
  auto task = MakeTask();
  task->SetSettings(S::TaskSettingsHolder<S::SCSettings>(Settings(1)));
  task->SetContext(Context());

  std::vector<std::uint8_t> bytes;
  task->GetSettingsData(bytes);
  S::SCSettings settings;
  WP::ReadTaskSettings(settings, *QS::StlDTree::CreateContainer(bytes));
  EXPECT_EQ(settings, Settings(1));

  // The vector still holds the settings bytes, so the reads below also rely on PrepareContext
  // replacing the contents instead of appending to them.
  task->PrepareContext(bytes);
  const auto context = QS::StlDTree::CreateContainer(bytes);
  // Starting from 0 means that the major version 1 expected below can only have come from the
  // buffer.
  std::uint16_t major = 0, minor = 0;
  QS::ReadVersion(*context, QS::kVersionTag, major, minor);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 0u);
  S::SCTaskEnvironmentSettings read;
  WP::ReadTaskContext(read, *context);
  EXPECT_EQ(read, Context());

  S::SCTaskPackage report;
  S::LoadTaskPackage(report, *task->GetSettingsForReport());
  EXPECT_EQ(report.Settings, Settings(1));
  EXPECT_EQ(report.Environment, Context());
}

TEST(SCTaskTest, ProtectionLevelFollowsTheSuspiciousScriptAction) {
  // Action 1 gives level 3, action 2 gives level 2, and 0 and 3 give the custom level. In the last
  // row the user's 2 alone would give level 2, but the locked policy value 1 gives level 3.
  const struct {
    std::int32_t action;
    bool lockedPolicy;
    S::ProtectionLevel level;
  } cases[] = {
      {1, false, S::kProtectionLevel3},      {2, false, S::kProtectionLevel2}, {0, false, S::kProtectionLevelCustom},
      {3, false, S::kProtectionLevelCustom}, {2, true, S::kProtectionLevel3},  // the locked policy's 1 counts
  };
  for (const auto& c : cases) {
    // Two rows share action 2, so a failure traced as 2 is told apart by the level it expected.
    SCOPED_TRACE(c.action);
    S::SCSettings settings = Settings(c.action);
    if (c.lockedPolicy) {
      settings.SuspiciousScriptAction.policyValue = 1;
      settings.SuspiciousScriptAction.locked = true;
    }
    auto task = MakeTask();
    task->SetSettings(S::TaskSettingsHolder<S::SCSettings>(settings));
    EXPECT_EQ(task->GetProtectionLevel(), c.level);
  }
}

TEST(SCTaskTest, SettingsOfAnotherTaskTypeAreRefused) {
  auto task = MakeTask();
  // Known settings go in first, so the last check can show that the refused call left them in
  // place.
  task->SetSettings(S::TaskSettingsHolder<S::SCSettings>(Settings(1)));
  try {
    task->SetSettings(S::TaskSettingsHolder<S::OdsSettings>());
    // Records the failure without leaving the test, so the settings are still compared at the end.
    ADD_FAILURE() << "accepted";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 101u);
    EXPECT_STREQ(e.record()->file(), "bl/sctask");
  }
  EXPECT_EQ(task->GetSettings(), Settings(1));
}

}  // namespace
}  // namespace Tarsk::BL::Testing::sc_task_test
