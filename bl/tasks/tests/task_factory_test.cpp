// The task factory, the assembly of a new instance, the traffic-monitor and
// integrity-check task classes, and the context assigners.
#include <gtest/gtest.h>

#include "platform/testing/binary_form_decoder.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/oas_task.h"
#include "tarsk/bl/sc_task.h"
#include "tarsk/bl/scan_tasks.h"
#include "tarsk/bl/update_tasks.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/bl/traffic_monitor_task.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "task_manager_fixture.h"

namespace Tarsk::BL::Testing::task_factory_test {
namespace {

namespace QS = Quenta::Serialization;
using namespace Settings::task_type;
using ExclusionRule = Settings::TrustedZoneSettings::ExclusionRule;

std::int32_t ErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProductError& e) {
    return static_cast<std::int32_t>(e.code());
  }
  return 0;
}

std::vector<std::uint8_t> Bytes(const std::shared_ptr<QS::IContainer>& container) {
  return container ? QS::StlDTree::ToBinary(*container) : std::vector<std::uint8_t>{};
}

ExclusionRule Rule(const wchar_t* description, bool enabled, bool fileMonitor, bool onDemand, bool scriptChecker) {
  ExclusionRule rule;
  rule.Description = description;
  rule.Enabled = enabled;
  rule.ApplyForFileMonitor = fileMonitor;
  rule.ApplyForOnDemandScan = onDemand;
  rule.ApplyForScriptChecker = scriptChecker;
  return rule;
}

std::vector<std::wstring> Descriptions(const Settings::RecordList<ExclusionRule>& rules) {
  std::vector<std::wstring> out;
  for (const auto& rule : rules) out.push_back(rule->Description);
  return out;
}

class TaskFactoryTest : public TaskManagerTest {
 protected:
  TaskPtr Create(TaskType type) {
    return manager->CreateTask(type, std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2));
  }
  // The real-time process count the manager reads from the service settings.
  void SetRealTimeProcesses(std::uint16_t count) {
    Settings::BLSettings settings;
    settings.UseAutoScalability = {false};
    settings.ScalabilityProcessCountUsedByRtp = {count};
    director.blSettings = settings;
    manager->LoadBLSettings(true);
  }
};

// ---- The factory ---------------------------------------------------------------------

TEST_F(TaskFactoryTest, ClassesByType) {
  SetRealTimeProcesses(2);
  struct Case {
    TaskType type;
    std::function<bool(Task&)> isClass;
    std::uint32_t instances;
  };
  const Case made[] = {
      {kOas, [](Task& t) { return dynamic_cast<OasTask*>(&t) != nullptr; }, 2},
      {kScriptChecker, [](Task& t) { return dynamic_cast<SCTask*>(&t) != nullptr; }, 2},
      {kWebTrafficMonitor, [](Task& t) { return dynamic_cast<WebTrafficMonitorTask*>(&t) != nullptr; }, 2},
      {kMailTrafficMonitor, [](Task& t) { return dynamic_cast<MailTrafficMonitorTask*>(&t) != nullptr; }, 2},
      {kOds, [](Task& t) { return dynamic_cast<OdsTask*>(&t) != nullptr; }, 1},
      {kScanQuarantine, [](Task& t) { return dynamic_cast<ScanQuarantineTask*>(&t) != nullptr; }, 1},
      {kCheckAppIntegrity, [](Task& t) { return dynamic_cast<CheckAppIntegrityTask*>(&t) != nullptr; }, 1},
      {kRetranslateUpdates, [](Task& t) { return dynamic_cast<RetranslateUpdatesTask*>(&t) != nullptr; }, 1},
      {kTestBases, [](Task& t) { return dynamic_cast<TestBasesTask*>(&t) != nullptr; }, 1},
      {kDownloadBases, [](Task& t) { return dynamic_cast<DownloadBasesTask*>(&t) != nullptr; }, 1},
  };
  for (const auto& c : made) {
    SCOPED_TRACE(c.type);
    TaskPtr task = Create(c.type);
    ASSERT_TRUE(task);
    EXPECT_TRUE(c.isClass(*task));
    EXPECT_EQ(task->GetType(), c.type);
    EXPECT_EQ(task->GetRuntimeTaskId(), MakeId(2));
    EXPECT_EQ(task->GetState(), kTaskStatePreparedToStart);
    EXPECT_EQ(dynamic_cast<WPTask&>(*task).GetInstanceCount(), c.instances);
  }

  // A real-time task keeps the count it was made with.
  TaskPtr before = Create(kWebTrafficMonitor);
  SetRealTimeProcesses(3);
  EXPECT_EQ(dynamic_cast<WPTask&>(*before).GetInstanceCount(), 2u);
  EXPECT_EQ(dynamic_cast<WPTask&>(*Create(kMailTrafficMonitor)).GetInstanceCount(), 3u);

  // Types the factory never makes, and classes not in this build.
  for (TaskType type : {0, 4099, 8196, kDownloadComponents}) EXPECT_EQ(ErrorCode([&] { Create(type); }), 101) << type;
  // The tasks of steps run in the service itself.
  EXPECT_TRUE(std::dynamic_pointer_cast<UpdateBasesTask>(Create(kUpdateBases)));
  EXPECT_TRUE(std::dynamic_pointer_cast<UpdateComponentsTask>(Create(kUpdateComponents)));
  EXPECT_TRUE(std::dynamic_pointer_cast<RollbackBasesTask>(Create(kRollbackBases)));
}

// ---- The task classes --------------------------------------------------------------------

TEST_F(TaskFactoryTest, TrafficMonitorTasks) {
  auto web = std::dynamic_pointer_cast<WebTrafficMonitorTask>(Create(kWebTrafficMonitor));
  ASSERT_TRUE(web);
  // Another monitor's settings are refused and the settings stay.
  Settings::WebTrafficMonitorSettings settings;
  settings.EnableFtp = {false};
  settings.ScanPlainMail = {true};  // no predefined level scans plain mail
  web->SetSettings(Settings::TaskSettingsHolder<Settings::WebTrafficMonitorSettings>(settings));
  EXPECT_EQ(ErrorCode([&] {
              web->SetSettings(Settings::TaskSettingsHolder<Settings::MailTrafficMonitorSettings>());
            }),
            101);
  EXPECT_EQ(web->GetSettings(), settings);

  // The workers get the settings alone; the report settings and environment.
  Settings::TrafficMonitorTaskEnvironmentSettings environment;
  environment.ExclusionRules = {Rule(L"kept", true, true, true, true)};
  web->SetEnvironment(environment);
  std::vector<std::uint8_t> data;
  web->GetSettingsData(data);
  auto sent = QS::StlDTree::CreateContainer();
  Settings::SaveFull(settings, *sent);
  EXPECT_EQ(data, QS::StlDTree::ToBinary(*sent));
  EXPECT_EQ(Bytes(web->GetSettingsForReport()),
            Bytes(Settings::CreateTaskPackage(Settings::WebTrafficMonitorSettingsForReport{settings, environment})));
  std::vector<std::uint8_t> context{9};
  web->PrepareContext(context);
  EXPECT_TRUE(context.empty());

  // The security level of settings that match no predefined level is 4;
  // the retriever asks the task.
  EXPECT_EQ(web->GetSecurityLevel(), 4);
  detail::RtpTaskProtectionLevelRetriever retriever;
  web->Accept(retriever);
  EXPECT_EQ(retriever.level, 4);
  auto mail = std::dynamic_pointer_cast<MailTrafficMonitorTask>(Create(kMailTrafficMonitor));
  mail->SetSettings(Settings::TaskSettingsHolder<Settings::MailTrafficMonitorSettings>());
  mail->Accept(retriever);
  EXPECT_EQ(retriever.level, 2);  // the defaults

  // A visitor of another class is not visited: its level stays 4.
  detail::RtpTaskProtectionLevelRetriever untouched;
  Create(kOds)->Accept(untouched);
  EXPECT_EQ(untouched.level, 4);
}

TEST_F(TaskFactoryTest, IntegrityCheckTask) {
  TaskPtr task = Create(kCheckAppIntegrity);
  const Settings::CheckAppIntegritySettings paths{L"/opt/norva", L"/opt/norva/zelk"};
  task->SetSettings(Settings::TaskSettingsHolder<Settings::CheckAppIntegritySettings>(paths));
  EXPECT_EQ(ErrorCode([&] { task->SetSettings(Settings::TaskSettingsHolder<Settings::OdsSettings>()); }), 101);
  EXPECT_EQ(dynamic_cast<CheckAppIntegrityTask&>(*task).GetSettings(), paths);
  EXPECT_EQ(task->GetSettingsForReport(), nullptr);
  std::vector<std::uint8_t> data;
  task->GetSettingsData(data);
  auto sent = QS::StlDTree::CreateContainer();
  Settings::SaveFull(paths, *sent);
  EXPECT_EQ(data, QS::StlDTree::ToBinary(*sent));
}

// ---- Context assigners -----------------------------------------------------------------------------

// The on-demand scan's context: the enabled rules meant for on-demand scans
// of the effective list, in order, and the HSM settings; what the worker
// reads from the context it is sent.
TEST_F(TaskFactoryTest, OnDemandScanContext) {
  Settings::TrustedZoneSettings trustedZone;
  trustedZone.ExclusionRules.value = {Rule(L"local", true, true, true, true)};
  trustedZone.ExclusionRules.policyValue = {
      Rule(L"policy 1", true, false, true, false), Rule(L"disabled", false, true, true, true),
      Rule(L"file monitor only", true, true, false, true), Rule(L"policy 2", true, true, true, true)};
  trustedZone.ExclusionRules.locked = true;
  Settings::HSMSettings hsm;
  hsm.ActionType = {2};
  director.trustedZoneSettings = trustedZone;
  director.hsmSettings = hsm;

  auto task = std::dynamic_pointer_cast<OdsTask>(Create(kOds));
  manager->AssignTaskContext(*task);
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"policy 1", L"policy 2"}));
  EXPECT_EQ(task->GetContext().HSM, hsm);

  std::vector<std::uint8_t> sent;
  task->PrepareContext(sent);
  Settings::OdsTaskEnvironmentSettings received;
  Settings::LoadEnvironment(received, *QS::StlDTree::CreateContainer(sent));
  EXPECT_EQ(received, task->GetContext());
  // The worker refuses a start whose context does not read as one: an
  // empty container is no context.
  Settings::OdsTaskEnvironmentSettings none;
  EXPECT_ANY_THROW(Settings::LoadEnvironment(none, *QS::StlDTree::CreateContainer()));

  // A settings read that fails leaves the context as it was.
  director.hsmSettings.reset();
  trustedZone.ExclusionRules.locked = false;
  director.trustedZoneSettings = trustedZone;
  manager->AssignTaskContext(*task);
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"policy 1", L"policy 2"}));
}

// The real-time protection task: the one stored task of its class whatever
// id it is asked for, its context the file monitor's part of the trusted
// zone, and its protection level what the retriever reads.
TEST_F(TaskFactoryTest, RealTimeProtectionTask) {
  Settings::TrustedZoneSettings trustedZone;
  trustedZone.ExclusionRules.value = {Rule(L"all", true, true, true, true), Rule(L"ods only", true, false, true, true),
                                      Rule(L"disabled", false, true, true, true)};
  Settings::TrustedZoneSettings::TrustedProcess process;
  process.ExecutePath = L"/usr/bin";
  process.ExecuteModule = L"rsync";
  trustedZone.TrustedProcesses.value.push_back(process);
  trustedZone.TrustedProcessesEnabled = {true};
  trustedZone.TrustAllBackupReadOperations = {false};
  director.trustedZoneSettings = trustedZone;

  auto task = std::dynamic_pointer_cast<OasTask>(Create(kOas));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->GetPersistentTaskId(), OasTask::kPersistentId);
  manager->AssignTaskContext(*task);
  EXPECT_EQ(task->GetContext(), BuildOasTaskContext(trustedZone));
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"all"}));
  EXPECT_EQ(task->GetContext().TrustedProcesses.size(), 1u);
  EXPECT_FALSE(task->GetContext().TrustAllBackupReadOperations);

  // A settings read that fails leaves the context as it was.
  director.trustedZoneSettings.reset();
  manager->AssignTaskContext(*task);
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"all"}));

  detail::RtpTaskProtectionLevelRetriever retriever;
  task->Accept(retriever);
  EXPECT_EQ(retriever.level, 4);  // no scan area
  Settings::OasSettings settings;
  Settings::OasSettings::ScanArea area;
  Settings::ApplySecurityLevel(area.ScanSettings, 3);
  settings.ScanScope.value.push_back(area);
  task->SetSettings(Settings::TaskSettingsHolder<Settings::OasSettings>(settings));
  task->Accept(retriever);
  EXPECT_EQ(retriever.level, 3);
}

// The script checker takes the rules that are enabled and apply to scripts,
// keeps its context when the trusted zone cannot be read, and reports the
// level its suspicious-script action gives; a running one given a new
// context by a reload assigner sends it to its workers.
TEST_F(TaskFactoryTest, ScriptCheckingTask) {
  Settings::TrustedZoneSettings trustedZone;
  trustedZone.ExclusionRules.value = {Rule(L"scripts", true, false, false, true),
                                      Rule(L"files", true, true, true, false),
                                      Rule(L"disabled", false, true, true, true), Rule(L"all", true, true, true, true)};
  director.trustedZoneSettings = trustedZone;

  auto task = std::dynamic_pointer_cast<SCTask>(Create(kScriptChecker));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->GetPersistentTaskId(), SCTask::kPersistentId);
  manager->AssignTaskContext(*task);
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"scripts", L"all"}));

  director.trustedZoneSettings.reset();
  manager->AssignTaskContext(*task);
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"scripts", L"all"}));

  // A policy that locks the rules gives its own list.
  trustedZone.ExclusionRules.policyValue = {Rule(L"policy", true, false, false, true)};
  trustedZone.ExclusionRules.locked = true;
  director.trustedZoneSettings = trustedZone;
  manager->AssignTaskContext(*task);
  EXPECT_EQ(Descriptions(task->GetContext().ExclusionRules), (std::vector<std::wstring>{L"policy"}));

  detail::RtpTaskProtectionLevelRetriever retriever;
  task->Accept(retriever);
  EXPECT_EQ(retriever.level, 2);  // the default action reports suspicious scripts
}

// An on-demand scan whose reloads in the workers are counted.
class ReloadCountingOdsTask : public OdsTask {
 public:
  using OdsTask::OdsTask;
  void ReloadContext() override { ++reloads; }
  void Enter(TaskState state) { SetState(state); }
  int reloads = 0;
};

// With reload, a running or suspended scan sends its new context to its
// workers; in another state it only keeps it.
TEST_F(TaskFactoryTest, ContextReloadByState) {
  director.trustedZoneSettings = Settings::TrustedZoneSettings{};
  director.hsmSettings = Settings::HSMSettings{};
  struct Case {
    TaskState state;
    bool reloaded;
  };
  for (const auto& c : {Case{kTaskStatePreparedToStart, false}, Case{kTaskStateRunning, true},
                        Case{kTaskStateSuspended, true}, Case{kTaskStateStopped, false}}) {
    SCOPED_TRACE(c.state);
    auto task = std::make_shared<ReloadCountingOdsTask>(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2),
                                                        nullptr, nullptr);
    if (c.state != kTaskStatePreparedToStart) task->Enter(c.state);
    detail::OdsTaskContextAssigner reload(director, true);
    task->Accept(reload);
    EXPECT_EQ(reload.contextReloaded, c.reloaded);
    EXPECT_EQ(task->reloads, c.reloaded ? 1 : 0);
    detail::OdsTaskContextAssigner keep(director, false);
    task->Accept(keep);
    EXPECT_FALSE(keep.contextReloaded);
    EXPECT_EQ(task->reloads, c.reloaded ? 1 : 0);
  }
}

TEST_F(TaskFactoryTest, TrafficMonitorEnvironmentAndOtherTypes) {
  auto web = std::dynamic_pointer_cast<WebTrafficMonitorTask>(Create(kWebTrafficMonitor));
  Settings::TrafficMonitorTaskEnvironmentSettings old;
  old.ExclusionRules = {Rule(L"old", true, true, true, true)};
  web->SetEnvironment(old);
  manager->AssignTaskContext(*web);  // the trusted zone cannot be read
  EXPECT_EQ(web->GetEnvironment(), old);
  Settings::TrustedZoneSettings trustedZone;
  trustedZone.ExclusionRules.value = {Rule(L"zone", true, true, true, true)};
  director.trustedZoneSettings = trustedZone;
  manager->AssignTaskContext(*web);
  EXPECT_TRUE(web->GetEnvironment().ExclusionRules.empty());

  // Types without a context are left alone.
  FakeTask update(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2), kUpdateBases);
  manager->AssignTaskContext(update);
}

// ---- A new instance -------------------------------------------------------------------------------

// Task, settings, context, controller (prepared, observed by the manager,
// rows in the store, statistics of its type) and report with the settings.
TEST_F(TaskFactoryTest, NewInstance) {
  director.trustedZoneSettings = Settings::TrustedZoneSettings{};
  director.hsmSettings = Settings::HSMSettings{};
  director.reportingSettings = Settings::ReportingSettings{};
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(ReportsFolder(), Settings::ReportingSettings{});
  Settings::OdsSettings settings;
  settings.FullScanTaskFlag = {true};
  const TaskPersistentInfo info(MakeId(5), kOds, kTaskCategoryUser, L"Full scan", L"");

  TaskControllerPtr controller =
      manager->CreateTaskInstance(info, Settings::TaskSettingsHolder<Settings::OdsSettings>(settings));
  ASSERT_TRUE(controller);
  const platform::Uuid rtid = controller->GetRuntimeTaskId();
  EXPECT_FALSE(rtid.IsNil());
  EXPECT_EQ(controller->GetCurrentState(), kTaskStatePreparedToStart);
  EXPECT_EQ(controller->GetTaskInfo(), info);
  detail::FullScanTaskDetector fullScan;
  controller->Accept(fullScan);
  EXPECT_TRUE(fullScan.detected);
  auto statistics = controller->GetStatistics();
  ASSERT_TRUE(statistics);
  EXPECT_EQ(statistics->GetType(), kOds);

  // Its report exists, in state 1, with the settings and context.
  auto report = director.reportManager->OpenTaskReportController(rtid);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->GetType(), kOds);
  auto records = Rpt::QueryTaskRecords(director.reportManager->GetTaskReportPath(), L"", 0, -1);
  ASSERT_EQ(records->Count(), 1);
  Rpt::TaskRecord record;
  records->Read(record);
  EXPECT_EQ(record.state, kTaskStatePreparedToStart);
  EXPECT_EQ(record.name, L"Full scan");

  // Every instance is new.
  EXPECT_NE(manager->CreateTaskInstance(info, Settings::TaskSettingsHolder<Settings::OdsSettings>(settings))
                ->GetRuntimeTaskId(),
            rtid);

  // A holder of another type fails the assembly.
  EXPECT_EQ(ErrorCode([&] {
              manager->CreateTaskInstance(info, Settings::TaskSettingsHolder<Settings::ScanQuarantineSettings>());
            }),
            101);
}

}  // namespace
}  // namespace Tarsk::BL::Testing::task_factory_test
