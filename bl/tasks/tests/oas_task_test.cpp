// The real-time protection task of the main service: the buffers its
// workers receive, read by the worker's own readers and translated into the
// component's rules as the worker does; the special context that exactly one
// instance holds; the report's settings; the protection level; the settings
// it accepts and the visitors it lets in.
#include "tarsk/bl/oas_task.h"

#include <gtest/gtest.h>

#include "component/records.h"
#include "platform/testing/binary_form_decoder.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "task_test_support.h"
#include "wp/onaccesstask.h"
#include "wp/scanparamstranslator.h"
#include "wp/settingshelpers.h"

namespace Tarsk::BL::Testing {
namespace {

namespace S = Tarsk::Settings;
using platform::testing::BinaryFormDecoder;

// Folder areas of the given preset levels.
S::OasSettings AreasAtLevels(std::initializer_list<std::int32_t> levels) {
  S::OasSettings settings;
  for (std::int32_t level : levels) {
    S::OasSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = L"/srv/share" + std::to_wstring(level);
    S::ApplySecurityLevel(area.ScanSettings, level);
    settings.ScanScope.value.push_back(area);
  }
  return settings;
}

// The trusted zone the context assigner would build: one trusted backup
// program, backup reads not trusted, one rule for the file monitor that
// excludes a folder.
OasTaskContext TrustedZoneContext() {
  S::TrustedZoneSettings tz;
  tz.TrustedProcessesEnabled.value = true;
  S::TrustedZoneSettings::TrustedProcess process;
  process.ExecutePath = L"/usr/bin";
  process.ExecuteModule = L"rsync";
  process.ExecuteModuleHash = {'h', 's'};
  tz.TrustedProcesses.value.push_back(process);
  tz.TrustAllBackupReadOperations.value = false;
  S::TrustedZoneSettings::ExclusionRule rule;
  rule.Objects.push_back(S::TrustedZoneSettings::ExclusionRule::Object{1, L"/srv/share/tmp/*"});
  rule.ApplyForFileMonitor = true;
  rule.Description = L"tmp";
  tz.ExclusionRules.value.push_back(rule);
  S::TrustedZoneSettings::ExclusionRule odsOnly = rule;
  odsOnly.ApplyForFileMonitor = false;
  odsOnly.Description = L"ods only";
  tz.ExclusionRules.value.push_back(odsOnly);
  return BuildOasTaskContext(tz);
}

std::unique_ptr<OasTask> MakeTask(std::uint32_t instances = 2) {
  auto task = std::make_unique<OasTask>(std::make_shared<TaskSyncObject>(), MakeId(7), instances, nullptr, nullptr);
  task->SetSettings(S::TaskSettingsHolder<S::OasSettings>(AreasAtLevels({2})));
  task->SetContext(TrustedZoneContext());
  return task;
}

std::shared_ptr<const QS::IContainer> Read(const std::vector<std::uint8_t>& bytes) {
  return QS::StlDTree::CreateContainer(bytes);
}

bool SpecialFlag(const std::vector<std::uint8_t>& context) {
  bool special = false;
  Read(context)->Read(QS::Tag{8, L"8"}, special);
  return special;
}

// The context's elements as a reader that knows nothing of the settings
// library sees them: version 1.2, "1" an empty record, then "2" to "8".
constexpr char kContextLayout[] =
    "1 container\n  65280 array 2\n    - ushort 1\n    - ushort 0\n"
    "2 bool false\n"
    "3 array 0\n"
    "4 array 1\n"
    "  - container\n"
    "    1 wstring \"rsync\"\n    2 wstring \"/usr/bin\"\n    3 binary \"hs\"\n    4 long 2\n    5 bool true\n"
    "    65280 array 2\n      - ushort 1\n      - ushort 0\n"
    "5 bool false\n"
    "6 bool true\n"
    "7 array 1\n"
    "  - container\n"
    "    1 bool true\n    2 bool true\n"
    "    3 array 1\n      - container\n        1 long 1\n        2 wstring \"/srv/share/tmp/*\"\n"
    "        65280 array 2\n          - ushort 1\n          - ushort 0\n"
    "    4 bool false\n    5 array 0\n    6 bool true\n    7 bool true\n    8 bool true\n    9 wstring \"tmp\"\n"
    "    65280 array 2\n      - ushort 1\n      - ushort 1\n"
    "8 bool SPECIAL\n"
    "65280 array 2\n  - ushort 1\n  - ushort 2\n";

std::string ContextLayout(bool special) {
  std::string layout = kContextLayout;
  layout.replace(layout.find("SPECIAL"), 7, special ? "true" : "false");
  return layout;
}

TEST(OasTaskTest, IsTheFixedRealTimeProtectionTask) {
  auto task = MakeTask(3);
  EXPECT_EQ(task->GetType(), 4097u);
  EXPECT_EQ(platform::text::UuidToString(task->GetPersistentTaskId()),
            "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(task->GetRuntimeTaskId(), MakeId(7));
  EXPECT_EQ(task->GetInstanceCount(), 3u);
  EXPECT_FALSE(task->UseLowPriorityProcess());
}

TEST(OasTaskTest, ContextCarriesTheTrustedZoneByElementNumber) {
  auto task = MakeTask();
  std::vector<std::uint8_t> common;
  task->PrepareContext(common);
  EXPECT_EQ(BinaryFormDecoder::Decode(common), ContextLayout(false));
  std::vector<std::uint8_t> special;
  ASSERT_TRUE(task->AssignInstanceContext(100, special));
  EXPECT_EQ(BinaryFormDecoder::Decode(special), ContextLayout(true));
}

// What the worker does with the buffers: its readers take the settings and
// the context, its translator builds the component's rules from them, and
// its on-access task is created from them.
TEST(OasTaskTest, TheWorkerReadsAndTranslatesWhatTheTaskSends) {
  auto task = MakeTask();
  std::vector<std::uint8_t> settingsBytes, contextBytes, specialBytes;
  task->GetSettingsData(settingsBytes);
  task->PrepareContext(contextBytes);
  ASSERT_TRUE(task->AssignInstanceContext(100, specialBytes));

  S::OasSettings settings;
  WP::ReadTaskSettings(settings, *Read(settingsBytes));
  EXPECT_EQ(settings, task->GetSettings());
  OasTaskContext context;
  WP::ReadTaskContext(context, *Read(contextBytes));
  EXPECT_EQ(context, task->GetContext());
  EXPECT_FALSE(context.Handover);
  WP::ReadTaskContext(context, *Read(specialBytes));
  EXPECT_TRUE(context.Handover);

  CLOASTASK::COASProtectionTask record;
  WP::BuildOnAccessParameters(settings, record);
  WP::BuildOnAccessContext(S::MakeOasTaskEnvironment(context), record);
  ASSERT_EQ(record.objects.Count(), 1u);
  EXPECT_EQ(record.scan_backup_access, 1u);  // backup reads are not trusted
  EXPECT_EQ(record.use_trusted_processes, 1u);
  ASSERT_TRUE(record.trusted && record.trusted->zone && record.trusted->processes);
  ASSERT_EQ(record.trusted->zone->Count(), 1u);  // the on-demand rule stays out
  EXPECT_EQ((*record.trusted->zone)[0]->masks.Entries(), (std::vector<std::wstring>{L"/srv/share/tmp/*"}));
  ASSERT_EQ(record.trusted->processes->Count(), 1u);
  EXPECT_EQ((*record.trusted->processes)[0]->path, L"/usr/bin/rsync");
  EXPECT_EQ((*record.trusted->processes)[0]->hash, (std::vector<std::uint8_t>{'h', 's'}));

  WP::TaskStartArgs args;
  args.runtimeTaskId = task->GetRuntimeTaskId();
  args.taskType = static_cast<std::int32_t>(task->GetType());
  args.settings = Read(settingsBytes);
  for (const auto* bytes : {&contextBytes, &specialBytes}) {
    args.context = Read(*bytes);
    try {
      WP::OnAccessTask worker(args, WP::OnAccessTaskServices{});
    } catch (const BasicError& e) {
      ADD_FAILURE() << e.GetFullDescription();
    }
  }
}

TEST(OasTaskTest, ExactlyOneLiveInstanceHoldsTheSpecialContext) {
  auto task = MakeTask(3);
  std::vector<std::uint8_t> first, second, third;
  EXPECT_EQ(task->GetSpecialInstance(), 0);
  ASSERT_TRUE(task->AssignInstanceContext(100, first));
  EXPECT_TRUE(SpecialFlag(first));
  EXPECT_EQ(task->GetSpecialInstance(), 100);
  EXPECT_FALSE(task->AssignInstanceContext(200, second));
  EXPECT_TRUE(second.empty());  // the caller sends the common context

  // A context reload: the holder keeps its special context.
  first.clear();
  ASSERT_TRUE(task->AssignInstanceContext(100, first));
  EXPECT_TRUE(SpecialFlag(first));

  // The end of another worker changes nothing; the holder's end frees it
  // before the worker-task base handles the crash (which this build's base
  // refuses with 108), and the next instance that asks gets it.
  const auto crash = [&](std::int32_t pid) {
    try {
      task->OnWPCrashed(pid, true);
    } catch (const Task::BaseError& e) {
      EXPECT_EQ(e.code(), 108u);
    }
  };
  crash(200);
  EXPECT_EQ(task->GetSpecialInstance(), 100);
  EXPECT_FALSE(task->AssignInstanceContext(300, third));
  crash(100);
  EXPECT_EQ(task->GetSpecialInstance(), 0);
  ASSERT_TRUE(task->AssignInstanceContext(300, third));
  EXPECT_TRUE(SpecialFlag(third));
  EXPECT_EQ(task->GetSpecialInstance(), 300);

  // The task's own context never carries the flag.
  std::vector<std::uint8_t> common;
  task->PrepareContext(common);
  EXPECT_FALSE(SpecialFlag(common));
  OasTaskContext flagged = task->GetContext();
  flagged.Handover = true;
  task->SetContext(flagged);
  EXPECT_FALSE(task->GetContext().Handover);
  task->PrepareContext(common);
  EXPECT_FALSE(SpecialFlag(common));
}

// The instance that holds the special context is the task's protection.
// Its worker ended and no new instance takes its place (no recovery left):
// the task fails, with 209, whatever the other instance does; the end of the
// other worker leaves the task running. After a restart of the service the
// bound instance whose worker holds the file filter keeps the special
// context, and a run none of whose instances holds it is not taken over.
TEST(OasTaskTest, TheTaskRunsOnlyWhileAnInstanceIntercepts) {
  struct Observer : TaskObserver {
    void OnTaskStateChanged(TaskState) override {}
    void OnTaskEvent(const Events::EventPtr& event) override {
      if (auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(event.get())) codes.push_back(error->code);
    }
    std::vector<std::uint32_t> codes;
  };
  // Instances in workers 100 and 200, running.
  const auto running = [](OasTask& task) {
    for (const std::int32_t pid : {100, 200}) {
      auto instance = std::make_shared<WPTaskInstance>(OasTask::kType, OasTask::kPersistentId, MakeId(7));
      instance->SetState(kTaskStateRunning);
      task.BindInstance(pid, 0, instance);
    }
    task.RestoreState();
    ASSERT_EQ(task.GetState(), kTaskStateRunning);
  };
  struct Case {
    const char* name;
    bool restarted;        // bound after a restart, not started by this service
    std::int32_t crashed;  // the worker that ends, no recovery left
    TaskState after;
  } cases[] = {
      {"the intercepting worker", false, 100, kTaskStateFailed},
      {"the other worker", false, 200, kTaskStateRunning},
      {"the intercepting worker, after a restart", true, 200, kTaskStateFailed},
      {"the other worker, after a restart", true, 100, kTaskStateRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask();
    Observer observer;
    task->SetObserver(&observer);
    running(*task);
    if (c.restarted) {
      ASSERT_TRUE(task->BindInterceptor([](std::int32_t pid) { return pid == 200; }));
      EXPECT_EQ(task->GetSpecialInstance(), 200);
    } else {
      std::vector<std::uint8_t> special;
      ASSERT_TRUE(task->AssignInstanceContext(100, special));
    }
    EXPECT_TRUE(task->OnWPCrashed(c.crashed, false));
    EXPECT_EQ(task->GetState(), c.after);
    EXPECT_EQ(observer.codes, std::vector<std::uint32_t>{209});
  }

  auto orphan = MakeTask();
  running(*orphan);
  EXPECT_FALSE(orphan->BindInterceptor([](std::int32_t) { return false; }));
  EXPECT_EQ(orphan->GetState(), kTaskStateDisposed);
  EXPECT_EQ(orphan->GetSpecialInstance(), 0);
}

// The report keeps the settings and the trusted zone as the package record
// that the report's reader takes back.
TEST(OasTaskTest, ReportKeepsTheSettingsAndTheTrustedZone) {
  auto task = MakeTask();
  const auto report = task->GetSettingsForReport();
  ASSERT_TRUE(report);
  const std::string layout = BinaryFormDecoder::Decode(QS::StlDTree::ToBinary(*report));
  ASSERT_EQ(layout.find("ERROR"), std::string::npos) << layout;
  EXPECT_TRUE(layout.ends_with("\n65280 array 2\n  - ushort 2\n  - ushort 0\n")) << layout;
  EXPECT_NE(layout.find("2 container\n  1 container\n    65280 array 2\n      - ushort 1\n      - ushort 0\n"
                        "  2 bool true\n  3 array 1\n"),
            std::string::npos)
      << layout;

  S::OasTaskPackage package;
  S::LoadTaskPackage(package, *report);
  EXPECT_EQ(package.Settings, task->GetSettings());
  EXPECT_EQ(package.Environment, S::MakeOasTaskEnvironment(task->GetContext()));
  EXPECT_EQ(package.Environment.ExclusionRules.size(), 1u);
  EXPECT_FALSE(package.Environment.TrustAllBackupReadOperations);
}

TEST(OasTaskTest, ProtectionLevelIsTheLevelEveryAreaMatches) {
  S::OasSettings custom = AreasAtLevels({1});
  custom.ScanScope.value[0]->ScanSettings.ScanPacked = false;  // every preset scans packed files
  S::OasSettings customSecond = AreasAtLevels({3, 3});
  customSecond.ScanScope.value[1]->ScanSettings.ScanPacked = false;
  // A policy's areas count when the scope is locked.
  S::OasSettings locked = AreasAtLevels({1});
  locked.ScanScope.policyValue = AreasAtLevels({3}).ScanScope.value;
  locked.ScanScope.locked = true;
  S::OasSettings lockedEmpty = AreasAtLevels({2});
  lockedEmpty.ScanScope.locked = true;

  struct Case {
    const char* name;
    S::OasSettings settings;
    std::int32_t level;
  } cases[] = {
      {"no area", S::OasSettings{}, 4},
      {"one area at 1", AreasAtLevels({1}), 1},
      {"one area at 2", AreasAtLevels({2}), 2},
      {"three areas at 3", AreasAtLevels({3, 3, 3}), 3},
      {"areas at different levels", AreasAtLevels({2, 1}), 4},
      {"a custom first area", custom, 4},
      {"a custom second area", customSecond, 4},
      {"a locked scope", locked, 3},
      {"a locked empty scope", lockedEmpty, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = MakeTask();
    task->SetSettings(S::TaskSettingsHolder<S::OasSettings>(c.settings));
    EXPECT_EQ(task->GetProtectionLevel(), c.level);
  }
}

TEST(OasTaskTest, SettingsOfAnotherTaskTypeAreRefused) {
  auto task = MakeTask();
  const S::OasSettings before = task->GetSettings();
  const S::TaskSettingsHolder<S::OdsSettings> ods;
  const S::TaskSettingsHolder<S::SCSettings> sc;
  for (const S::TaskSettingsHolderBase* holder : {static_cast<const S::TaskSettingsHolderBase*>(&ods),
                                                  static_cast<const S::TaskSettingsHolderBase*>(&sc)}) {
    try {
      task->SetSettings(*holder);
      ADD_FAILURE() << "accepted";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.code(), 101u);
      EXPECT_STREQ(e.record()->file(), "bl/oastask");
    }
  }
  EXPECT_EQ(task->GetSettings(), before);
}

// A visitor of its own class visits it; a worker-task visitor still does;
// a visitor of other classes does nothing.
TEST(OasTaskTest, VisitorsOfItsClassOrOfWorkerTasksVisitIt) {
  struct OasVisitor : TaskVisitor<OasTask> {
    void Visit(OasTask& task) override { level = task.GetProtectionLevel(); }
    std::int32_t level = 0;
  };
  struct WorkerVisitor : TaskVisitor<WPTask> {
    void Visit(WPTask& task) override { instances = task.GetInstanceCount(); }
    std::uint32_t instances = 0;
  };
  auto task = MakeTask(2);
  OasVisitor oas;
  WorkerVisitor worker;
  detail::FullScanTaskDetector detector;
  task->Accept(oas);
  task->Accept(worker);
  task->Accept(detector);
  EXPECT_EQ(oas.level, 2);
  EXPECT_EQ(worker.instances, 2u);
  EXPECT_FALSE(detector.detected);
}

}  // namespace
}  // namespace Tarsk::BL::Testing
