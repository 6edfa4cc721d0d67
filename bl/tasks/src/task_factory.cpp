// The task factory of the main service, the assembly of a new instance
// (task, settings, context, controller, report) and the context assigners.
#include "log_text.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/oas_task.h"
#include "tarsk/bl/sc_task.h"
#include "tarsk/bl/scan_tasks.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/bl/traffic_monitor_task.h"
#include "tarsk/bl/update_tasks.h"
#include "tool/system/data_folder.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL {

namespace {

using namespace Settings::task_type;
using detail::Log;

constexpr char kSource[] = "bl/taskmanager";

// What a task class is made with.
struct TaskCreation {
  TaskSyncPtr sync;
  platform::Uuid persistentTaskId;
  platform::Uuid runtimeTaskId;
  std::uint32_t realTimeInstances;  // the real-time process count
  WPManager* wpManager;
  WPEventSource* eventSource;
  TaskManagerDirector& director;
};

using TaskCreator = TaskPtr (*)(const TaskCreation&);

// A worker task of one instance.
template <class T>
TaskPtr MakeSingleInstance(const TaskCreation& c) {
  return std::make_shared<T>(c.sync, c.persistentTaskId, c.runtimeTaskId, c.wpManager, c.eventSource);
}

// A real-time worker task: one instance per real-time worker.
template <class T>
TaskPtr MakeRealTime(const TaskCreation& c) {
  return std::make_shared<T>(c.sync, c.persistentTaskId, c.runtimeTaskId, c.realTimeInstances, c.wpManager,
                             c.eventSource);
}

// A real-time worker task of the one stored task of its class (its
// persistent id is the class's own).
template <class T>
TaskPtr MakeRealTimeOwnId(const TaskCreation& c) {
  return std::make_shared<T>(c.sync, c.runtimeTaskId, c.realTimeInstances, c.wpManager, c.eventSource);
}

// The data folder with its final '/'.
std::wstring DataFolder() {
  std::wstring folder = Tarsk::GetDataFolder();
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder;
}

TaskPtr MakeUpdateBases(const TaskCreation& c) {
  return std::make_shared<UpdateBasesTask>(c.sync, c.persistentTaskId, c.runtimeTaskId,
                                           c.director.GetAVBasesManager(), DataFolder() + L"Data/",
                                           c.director.GetProductInfo(), c.wpManager, c.eventSource);
}

TaskPtr MakeUpdateComponents(const TaskCreation& c) {
  return std::make_shared<UpdateComponentsTask>(c.sync, c.persistentTaskId, c.runtimeTaskId, DataFolder(),
                                                c.director.GetReportsFolder(), c.director.GetProductInfo(),
                                                c.wpManager, c.eventSource);
}

TaskPtr MakeRetranslateUpdates(const TaskCreation& c) {
  return std::make_shared<RetranslateUpdatesTask>(c.sync, c.persistentTaskId, c.runtimeTaskId,
                                                  c.director.GetProductInfo(), c.wpManager, c.eventSource);
}

TaskPtr MakeRollbackBases(const TaskCreation& c) {
  return std::make_shared<RollbackBasesTask>(c.sync, c.persistentTaskId, c.runtimeTaskId,
                                             c.director.GetAVBasesManager(), DataFolder() + L"Data/", c.wpManager,
                                             c.eventSource);
}

// Made by the factory only for a download that survived a restart of the
// service: its folder is the bases update's (which takes it over).
TaskPtr MakeDownloadBases(const TaskCreation& c) {
  return std::make_shared<DownloadBasesTask>(c.sync, c.persistentTaskId, c.runtimeTaskId, std::wstring(),
                                             c.director.GetProductInfo(), c.wpManager, c.eventSource);
}

// Every task type the factory makes, with the class that makes it. A class
// whose create is empty is not part of this build yet (its registration
// goes here when it is): asking for it raises 108 naming the class. A type
// missing from the table (the components download, which only the
// components update makes, among them) raises 101.
struct TaskClass {
  TaskType type;
  const char* name;
  TaskCreator create;
};

constexpr TaskClass kTaskClasses[] = {
    {kOas, "OasTask", &MakeRealTimeOwnId<OasTask>},
    {kScriptChecker, "SCTask", &MakeRealTimeOwnId<SCTask>},
    {kWebTrafficMonitor, "WebTrafficMonitorTask", &MakeRealTime<WebTrafficMonitorTask>},
    {kMailTrafficMonitor, "MailTrafficMonitorTask", &MakeRealTime<MailTrafficMonitorTask>},
    {kOds, "OdsTask", &MakeSingleInstance<OdsTask>},
    {kScanQuarantine, "ScanQuarantineTask", &MakeSingleInstance<ScanQuarantineTask>},
    {kCheckAppIntegrity, "CheckAppIntegrityTask", &MakeSingleInstance<CheckAppIntegrityTask>},
    {kUpdateBases, "UpdateBasesTask", &MakeUpdateBases},
    {kUpdateComponents, "UpdateComponentsTask", &MakeUpdateComponents},
    {kRetranslateUpdates, "RetranslateUpdatesTask", &MakeRetranslateUpdates},
    {kRollbackBases, "RollbackBasesTask", &MakeRollbackBases},
    {kTestBases, "TestBasesTask", &MakeSingleInstance<TestBasesTask>},
    {kDownloadBases, "DownloadBasesTask", &MakeDownloadBases},
};

}  // namespace

// ---- The factory -------------------------------------------------------------------------

TaskPtr TaskManagerImpl::CreateTask(TaskType type, TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                    const platform::Uuid& runtimeTaskId) {
  for (const auto& taskClass : kTaskClasses) {
    if (taskClass.type != type) continue;
    if (!taskClass.create) {
      throw ProductError(108,
                         std::string(taskClass.name) + " (task type " + std::to_string(type) +
                             ") is not available in this build",
                         kSource, 60);
    }
    std::uint32_t realTimeInstances = 1;
    {
      // Read once per creation: a running real-time task keeps the count it
      // was made with.
      std::lock_guard lock(blSettingsLock_);
      realTimeInstances = rtpProcessCount_;
    }
    return taskClass.create(TaskCreation{std::move(sync), persistentTaskId, runtimeTaskId, realTimeInstances,
                                         director_.GetWPManager(), director_.GetWPEventSource(), director_});
  }
  throw ProductError(101, "task type " + std::to_string(type) + " is not made by the task factory", kSource, 70);
}

Statistics::TaskStatisticsHolderPtr TaskManagerImpl::NewStatisticsHolder(TaskType type) {
  try {
    return Statistics::CreateTaskStatisticsHolder(type);
  } catch (const ProductError&) {
    return nullptr;  // a type without statistics (the bases test)
  }
}

TaskControllerPtr TaskManagerImpl::CreateTaskInstance(const TaskPersistentInfo& info,
                                                      const Settings::TaskSettingsHolderBase& settings) {
  const platform::Uuid runtimeTaskId = platform::Uuid::Create();
  auto sync = std::make_shared<TaskSyncObject>();
  TaskPtr task = CreateTask(info.Type, sync, info.PersistentTaskId, runtimeTaskId);
  if (!task) return nullptr;
  task->SetSettings(settings);
  AssignTaskContext(*task);

  auto controller = std::make_shared<TaskController>(
      sync, &taskEventsObserver_,
      std::make_shared<RealTaskControllerPersistentDataHolder>(persistentData_, runtimeTaskId), info, runtimeTaskId,
      kTaskStatePreparedToStart, kTaskStateUnknown, NewStatisticsHolder(info.Type), ControllerServices());
  controller->SetTask(task);

  if (Rpt::ReportManagerPtr reports = director_.GetReportManager()) {
    Settings::ReportingSettings reporting;
    if (director_.GetAppSettings(reporting)) reports->ApplyReportingSettings(reporting);
    controller->AttachReport(reports->CreateTaskReportController());
    controller->ForceTaskSettingsUpdateInReport();
  } else {
    NORVA_LOG(Log(), 300, "TaskManagerImpl::CreateTaskInstance",
              "no reports folder: the instance runs without a report, rtid="
                  << Quenta::uuid_to_wstring(runtimeTaskId));
  }
  return controller;
}

void TaskManagerImpl::AssignTaskContext(Task& task) {
  switch (task.GetType()) {
    case kOas: {
      detail::OasTaskContextAssigner assigner(director_, false);
      task.Accept(assigner);
      break;
    }
    case kScriptChecker: {
      detail::SCTaskContextAssigner assigner(director_, false);
      task.Accept(assigner);
      break;
    }
    case kWebTrafficMonitor:
    case kMailTrafficMonitor: {
      detail::TMTaskEnvSettingsAssigner assigner(director_);
      task.Accept(assigner);
      break;
    }
    case kOds: {
      detail::OdsTaskContextAssigner assigner(director_, false);
      task.Accept(assigner);
      break;
    }
    default:
      break;
  }
}

// ---- Context assigners -----------------------------------------------------------------------

namespace detail {

bool ContextAssigner::ReadTrustedZone(const char* who, Settings::TrustedZoneSettings& trustedZone) {
  if (director.GetAppSettings(trustedZone)) return true;
  NORVA_LOG(Log(), 200, std::string(who) + "::Visit", "failed to load trusted processes settings.");
  return false;
}

bool ContextAssigner::ReadHsm(const char* who, Settings::HSMSettings& hsm) {
  if (director.GetAppSettings(hsm)) return true;
  NORVA_LOG(Log(), 200, std::string(who) + "::Visit", "failed to load HSM settings.");
  return false;
}

void OasTaskContextAssigner::Visit(OasTask& task) {
  Settings::TrustedZoneSettings trustedZone;
  if (!ReadTrustedZone("OasTaskContextAssigner", trustedZone)) return;
  Assign(task, BuildOasTaskContext(trustedZone));
}

void SCTaskContextAssigner::Visit(SCTask& task) {
  Settings::TrustedZoneSettings trustedZone;
  if (!ReadTrustedZone("SCTaskContextAssigner", trustedZone)) return;
  Assign(task, Settings::BuildSCTaskEnvironment(trustedZone));
}

void OdsTaskContextAssigner::Visit(OdsTask& task) {
  Settings::TrustedZoneSettings trustedZone;
  Settings::HSMSettings hsm;
  if (!ReadTrustedZone("OdsTaskContextAssigner", trustedZone) || !ReadHsm("OdsTaskContextAssigner", hsm)) return;
  Assign(task, Settings::BuildOdsTaskEnvironment(trustedZone, hsm));
}

namespace {

// The environment of both monitors alike.
template <class T>
void AssignEnvironment(TaskManagerDirector& director, T& task) {
  Settings::TrustedZoneSettings trustedZone;
  if (!director.GetAppSettings(trustedZone)) {
    NORVA_LOG(Log(), 200, "TMTaskEnvSettingsAssigner::Visit", "failed to load trusted processes settings.");
    return;
  }
  task.SetEnvironment(Settings::TrafficMonitorTaskEnvironmentSettings{});
}

}  // namespace

void TMTaskEnvSettingsAssigner::Visit(WebTrafficMonitorTask& task) { AssignEnvironment(director, task); }
void TMTaskEnvSettingsAssigner::Visit(MailTrafficMonitorTask& task) { AssignEnvironment(director, task); }

}  // namespace detail

}  // namespace Tarsk::BL
