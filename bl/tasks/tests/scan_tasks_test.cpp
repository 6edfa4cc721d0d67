// The on-demand and quarantine scan tasks: the buffers their worker
// receives and the settings their report keeps, byte for byte against golden
// buffers that the test decodes itself; the settings they accept; the
// answers they give the task manager.
#include "tarsk/bl/scan_tasks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/binary_form_decoder.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {
using platform::testing::BinaryFormDecoder;
using platform::testing::FromHex;
namespace {

// An on-demand scan of the full-scan kind whose low-priority setting a policy
// locks to on, with one trusted-zone rule for on-demand scans and HSM
// settings whose action a policy locks to 2.
std::unique_ptr<OdsTask> MakeFullScan() {
  auto task = std::make_unique<OdsTask>(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2), nullptr, nullptr);
  Settings::OdsSettings settings;
  settings.FullScanTaskFlag.value = true;
  settings.UseLowPriorityProcess.policyValue = true;
  settings.UseLowPriorityProcess.locked = true;
  task->SetSettings(Settings::TaskSettingsHolder<Settings::OdsSettings>(settings));
  OdsTaskContext context;
  Settings::TrustedZoneSettings::ExclusionRule rule;
  rule.Description = L"tmp";
  rule.Enabled = true;
  rule.ApplyForOnDemandScan = true;
  context.ExclusionRules.push_back(rule);
  context.HSM.ActionType.value = 3;
  context.HSM.ActionType.policyValue = 2;
  context.HSM.ActionType.locked = true;
  task->SetContext(context);
  return task;
}

// OdsSettings, full form 1.2: every setting an array {value, policy value,
// locked}; 1 ScanScope, 2 ExcludedFromScanScope, 3 UseLowPriorityProcess,
// 4 FullScanTaskFlag, 5 UseTrustedZoneSettings, 6 UseHeuristicAnalyzer,
// 7 HeuristicAnalyzerLevel, 8 ScanCriticalAreasTaskFlag; 65280 the version.
constexpr char kOdsSettingsGolden[] =
    "0000000000000009000000010000000d00000000000000030000000d00000000"
    "000000000000000d00000000000000000000000b00000000020000000d000000"
    "00000000030000000d00000000000000000000000d0000000000000000000000"
    "0b00000000030000000d00000000000000030000000b000000000b010000000b"
    "01000000040000000d00000000000000030000000b010000000b000000000b00"
    "000000050000000d00000000000000030000000b010000000b000000000b0000"
    "0000060000000d00000000000000030000000b010000000b000000000b000000"
    "00070000000d0000000000000003000000050000000200000005000000000000"
    "000b00000000080000000d00000000000000030000000b000000000b00000000"
    "0b000000ff000000000d0000000000000002000000040001000000040002";
constexpr char kOdsSettingsLayout[] =
    "1 array 3\n  - array 0\n  - array 0\n  - bool false\n"
    "2 array 3\n  - array 0\n  - array 0\n  - bool false\n"
    "3 array 3\n  - bool false\n  - bool true\n  - bool true\n"
    "4 array 3\n  - bool true\n  - bool false\n  - bool false\n"
    "5 array 3\n  - bool true\n  - bool false\n  - bool false\n"
    "6 array 3\n  - bool true\n  - bool false\n  - bool false\n"
    "7 array 3\n  - long 2\n  - long 0\n  - bool false\n"
    "8 array 3\n  - bool false\n  - bool false\n  - bool false\n"
    "65280 array 2\n  - ushort 1\n  - ushort 2\n";

// The on-demand scan's context, version 2.0: 1 an empty record (1.0); 2 the
// exclusion rules (each a rule record, 1.1: 1 Enabled, 2 UseObjects,
// 3 Objects, 4 UseThreatNameMasks, 5 ThreatNameMasks, 6 ApplyForFileMonitor,
// 7 ApplyForOnDemandScan, 8 ApplyForScriptChecker, 9 Description); 3 the HSM
// settings in the full form (1.0: 1 ActionType).
constexpr char kOdsContextGolden[] =
    "0000000000000004000000010000000e00000000000000010000ff000000000d"
    "0000000000000002000000040001000000040000000000020000000d00000000"
    "000000010000000e000000000000000a000000010000000b0100000002000000"
    "0b01000000030000000d0000000000000000000000040000000b000000000500"
    "00000d0000000000000000000000060000000b01000000070000000b01000000"
    "080000000b01000000090000000a00000000000000030074006d00700000ff00"
    "0000000d0000000000000002000000040001000000040001000000030000000e"
    "0000000000000002000000010000000d00000000000000030000000500000003"
    "00000005000000020000000b010000ff000000000d0000000000000002000000"
    "0400010000000400000000ff000000000d000000000000000200000004000200"
    "0000040000";
constexpr char kOdsContextLayout[] =
    "1 container\n  65280 array 2\n    - ushort 1\n    - ushort 0\n"
    "2 array 1\n"
    "  - container\n"
    "    1 bool true\n    2 bool true\n    3 array 0\n    4 bool false\n    5 array 0\n"
    "    6 bool true\n    7 bool true\n    8 bool true\n    9 wstring \"tmp\"\n"
    "    65280 array 2\n      - ushort 1\n      - ushort 1\n"
    "3 container\n  1 array 3\n    - long 3\n    - long 2\n    - bool true\n"
    "  65280 array 2\n    - ushort 1\n    - ushort 0\n"
    "65280 array 2\n  - ushort 2\n  - ushort 0\n";

// Indents every line of a layout by one level.
std::string Nested(const std::string& layout) {
  std::istringstream in(layout);
  std::string out, line;
  while (std::getline(in, line)) out += "  " + line + "\n";
  return out;
}

std::vector<std::uint8_t> ReadGoldenFile(const std::string& name) {
  std::ifstream in(std::string(NORVA_TASKS_GOLDEN_DIR) + "/" + name);
  std::string text, line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') text += line;
  }
  return FromHex(text);
}

std::vector<std::uint8_t> Bytes(const std::shared_ptr<Quenta::Serialization::IContainer>& container) {
  return Quenta::Serialization::StlDTree::ToBinary(*container);
}

TEST(ScanTasksTest, OnDemandScanBuffersMatchTheirGoldens) {
  // The goldens say what their layouts say.
  ASSERT_EQ(BinaryFormDecoder::Decode(FromHex(kOdsSettingsGolden)), kOdsSettingsLayout);
  ASSERT_EQ(BinaryFormDecoder::Decode(FromHex(kOdsContextGolden)), kOdsContextLayout);

  auto task = MakeFullScan();
  std::vector<std::uint8_t> settings, context;
  task->GetSettingsData(settings);
  task->PrepareContext(context);
  EXPECT_EQ(settings, FromHex(kOdsSettingsGolden));
  EXPECT_EQ(context, FromHex(kOdsContextGolden));

  // The report keeps both, version 2.0.
  const std::string reportLayout = "1 container\n" + Nested(kOdsSettingsLayout) + "2 container\n" +
                                   Nested(kOdsContextLayout) + "65280 array 2\n  - ushort 2\n  - ushort 0\n";
  EXPECT_EQ(BinaryFormDecoder::Decode(Bytes(task->GetSettingsForReport())), reportLayout);
}

TEST(ScanTasksTest, QuarantineScanBuffersMatchTheirGoldens) {
  const std::vector<std::uint8_t> golden = ReadGoldenFile("scan_quarantine_settings.hex");
  const std::string layout = BinaryFormDecoder::Decode(golden);
  ASSERT_EQ(layout.find("ERROR"), std::string::npos) << layout;
  // ScanQuarantineSettings, full form 1.2: 1 ScanAllObjects, 2 ScanObjects,
  // 3 ScanSettings (a record, 1.3), 4 UseLowPriorityProcess,
  // 5 UseTrustedZoneSettings, 6 UseHeuristicAnalyzer, 7 HeuristicAnalyzerLevel.
  EXPECT_TRUE(layout.ends_with("\n65280 array 2\n  - ushort 1\n  - ushort 2\n"));
  for (const char* top : {"1 array 3\n", "\n2 array 3\n", "\n3 array 3\n  - container\n", "\n4 array 3\n",
                          "\n5 array 3\n", "\n6 array 3\n", "\n7 array 3\n  - long 3\n"}) {
    EXPECT_NE(layout.find(top), std::string::npos) << top;
  }

  ScanQuarantineTask task(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(3), nullptr, nullptr);
  std::vector<std::uint8_t> settings, context{9};
  task.GetSettingsData(settings);
  task.PrepareContext(context);
  EXPECT_EQ(settings, golden);
  EXPECT_TRUE(context.empty());  // the quarantine scan has no context
  EXPECT_EQ(BinaryFormDecoder::Decode(Bytes(task.GetSettingsForReport())),
            "1 container\n" + Nested(layout) + "65280 array 2\n  - ushort 2\n  - ushort 0\n");
}

// A holder of another task type's settings is refused with 101 and the
// settings stay as they were.
TEST(ScanTasksTest, SettingsOfAnotherTaskTypeAreRefused) {
  auto ods = MakeFullScan();
  ScanQuarantineTask quarantine(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(3), nullptr, nullptr);
  const Settings::OdsSettings odsBefore = ods->GetSettings();
  const Settings::ScanQuarantineSettings quarantineBefore = quarantine.GetSettings();

  const Settings::TaskSettingsHolder<Settings::OasSettings> oas;
  const Settings::TaskSettingsHolder<Settings::ScanQuarantineSettings> quarantineSettings;
  const Settings::TaskSettingsHolder<Settings::OdsSettings> odsSettings;
  struct Case {
    Task* task;
    const Settings::TaskSettingsHolderBase* holder;
    const char* source;
  };
  for (const Case& c :
       {Case{ods.get(), &oas, "bl/odstask"}, Case{ods.get(), &quarantineSettings, "bl/odstask"},
        Case{&quarantine, &oas, "bl/scanquarantinetask"}, Case{&quarantine, &odsSettings, "bl/scanquarantinetask"}}) {
    try {
      c.task->SetSettings(*c.holder);
      ADD_FAILURE() << "accepted";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.code(), 101u);
      EXPECT_STREQ(e.record()->file(), c.source);
    }
  }
  EXPECT_EQ(ods->GetSettings(), odsBefore);
  EXPECT_EQ(quarantine.GetSettings(), quarantineBefore);
}

// What the task manager asks: the full-scan and critical-areas detectors and
// the worker's priority, from the effective values.
TEST(ScanTasksTest, AnswersComeFromTheEffectiveSettings) {
  struct Case {
    bool full, fullLocked, fullPolicy, critical;
    bool isFull, isCritical;
  };
  const Case cases[] = {
      {false, false, false, false, false, false}, {true, false, false, false, true, true},
      {false, false, false, true, false, true},   {true, true, false, false, false, false},
      {false, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    OdsTask task(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2), nullptr, nullptr);
    Settings::OdsSettings s;
    s.FullScanTaskFlag = {c.full};
    s.FullScanTaskFlag.policyValue = c.fullPolicy;
    s.FullScanTaskFlag.locked = c.fullLocked;
    s.ScanCriticalAreasTaskFlag = {c.critical};
    task.SetSettings(Settings::TaskSettingsHolder<Settings::OdsSettings>(s));
    EXPECT_EQ(task.IsFullScanTask(), c.isFull);
    EXPECT_EQ(task.IsScanCriticalAreasTask(), c.isCritical);
    detail::FullScanTaskDetector full;
    detail::ScanCriticalAreasTaskDetector critical;
    task.Accept(full);
    task.Accept(critical);
    EXPECT_EQ(full.detected, c.isFull);
    EXPECT_EQ(critical.detected, c.isCritical);
  }

  // A locked low-priority setting takes the policy's value.
  auto ods = MakeFullScan();
  EXPECT_TRUE(ods->UseLowPriorityProcess());
  ScanQuarantineTask quarantine(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(3), nullptr, nullptr);
  Settings::ScanQuarantineSettings q;
  q.UseLowPriorityProcess = {true};
  q.UseLowPriorityProcess.locked = true;  // policy value false
  quarantine.SetSettings(Settings::TaskSettingsHolder<Settings::ScanQuarantineSettings>(q));
  EXPECT_FALSE(quarantine.UseLowPriorityProcess());
}

}  // namespace
}  // namespace Tarsk::BL::Testing
