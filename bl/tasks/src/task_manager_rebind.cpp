// The task manager's restart binding in its seven phases (task_rebinder.h).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "log_text.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/compound_task.h"
#include "tarsk/bl/oas_task.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/bl/wptask.h"
#include "task_action_processor.h"
#include "task_rebinder.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;

// The operation must be a string literal, because it is glued to the "TaskManager::" literal at
// compile time: "BindExistingTasks" is logged as "TaskManager::BindExistingTasks". What follows it
// is a stream expression, so values may be chained with <<.
#define NORVA_TMR_LOG(level, operation, ...) \
  NORVA_LOG(GetServiceLogger(), level, "TaskManager::" operation, __VA_ARGS__)

// The three states in which a run has ended. A suspended, recovering or reloading run is not
// final, so it is still taken over and checked for interception.
bool IsFinal(TaskState state) {
  return state == kTaskStateStopped || state == kTaskStateFailed || state == kTaskStateCompleted;
}

// The bases update runs its download step in a worker, which reports it
// under the update's own type.
constexpr TaskType kBasesUpdateType = 16385;

// A file-protection run is taken over only with the instance that holds the
// file filter: one whose intercepting worker ended with the service before
// protects nothing, so its record counts as not survived and the task starts
// again (DropZombies).
class InterceptorBinder : public TaskVisitor<OasTask> {
 public:
  // A null manager is accepted; the check below then answers false for each worker process.
  explicit InterceptorBinder(WPManager* wpManager) : wpManager_(wpManager) {}
  void Visit(OasTask& task) override {
    // A run that has ended has nothing left to intercept, so it stays taken and can still go
    // through adoption and disposal.
    if (IsFinal(task.GetState())) return;
    // The task offers the process ids and this callback says which of them holds the file filter.
    // A false result makes RestoreStates drop the whole task from bound_.
    taken = task.BindInterceptor([this](std::int32_t pid) { return wpManager_ && wpManager_->HoldsFileFilter(pid); });
  }
  // Stays true for a task that is not an OasTask or has already ended, so only a live
  // file-protection run can be refused.
  bool taken = true;

 private:
  WPManager* const wpManager_;
};

}  // namespace

// The order is fixed, since each phase feeds later ones: the first fills oldTasks_, the second
// bound_, the third prunes bound_, the fourth sorts the records into restored_, zombies_ and
// unused_, the fifth turns restored_ into adopted_, and the last two act on those lists. Matching
// before pruning, for instance, would take over tasks whose state could not be restored.
void TaskRebinder::Run() {
  LoadOldRecords();
  BindRunningInstances();
  RestoreStates();
  MatchRecords();
  AdoptRestored();
  AddToTable();
  DropZombies();
}

// Returns bound_.end() when there is no such task. The iterator is good only until bound_ next
// grows or shrinks.
std::vector<TaskPtr>::iterator TaskRebinder::FindBound(const platform::Uuid& runtimeTaskId) {
  return std::find_if(bound_.begin(), bound_.end(),
                      [&](const TaskPtr& t) { return t->GetRuntimeTaskId() == runtimeTaskId; });
}

// 1. The instances the earlier run had.
void TaskRebinder::LoadOldRecords() {
  TaskManagerPersistentData::ActiveTaskMap active;
  try {
    // A failure here is not fatal: the binding goes on with whatever is in the map, and running
    // instances that have no record are later left out of the matching.
    if (!store_.LoadActiveTasks(active)) {
      NORVA_TMR_LOG(200, "BindExistingTasks", "failed to load old active tasks info");
    }
  } catch (...) {
    NORVA_TMR_LOG(200, "BindExistingTasks", "failed to load old active tasks info: " << CurrentErrorText());
  }
  for (const auto& [rtid, info] : active) {
    try {
      // The last two members start empty and are filled below, so a record whose runtime info
      // cannot be loaded is still kept, with default runtime info and no restore point.
      OldTask record{rtid, info, {}, {}};
      std::wstring user;
      std::int32_t reason = 0;
      // The user and the reason are demanded by the call but not used for the binding. The restore
      // context is read only when the runtime info was there.
      if (store_.LoadActiveTaskRuntimeInfo(rtid, record.runtimeInfo, user, reason)) {
        store_.LoadActiveTaskRestoreContext(rtid, record.restoreContext);
      }
      // Reached only when nothing threw; a record whose loading threw is logged and left out, and
      // the loop goes on with the next one.
      oldTasks_.push_back(std::move(record));
    } catch (...) {
      NORVA_TMR_LOG(200, "BindExistingTasks",
                    "failed to load old active tasks runtime info or restore context: , rtid="
                        << IdText(rtid) << ", error=" << CurrentErrorText());
    }
  }
}

// 2. The instances the workers still run, each bound to a task object.
void TaskRebinder::BindRunningInstances() {
  WPManager* wpManager = director_.GetWPManager();
  // Without a worker manager nothing is bound, so MatchRecords turns each loaded record into a
  // zombie.
  if (!wpManager) return;
  std::vector<std::shared_ptr<WPProxyWrap>> workers;
  wpManager->GetAllWPs(workers);
  for (const auto& worker : workers) {
    const std::int32_t pid = worker->GetProcessId();
    std::vector<Rpc::WPTaskRuntimeInfo> infos;
    try {
      // A worker that cannot be asked is skipped as a whole; the instances of the other workers
      // are still bound.
      worker->GetTasksRuntimeInfo(infos);
    } catch (...) {
      NORVA_TMR_LOG(
          200, "BindExistingTasks",
          "failed to load active tasks runtime info from WP:, pid=" << pid << ", error=" << CurrentErrorText());
      continue;
    }
    for (const Rpc::WPTaskRuntimeInfo& info : infos) {
      try {
        // The proxy is looked up anew for this one instance, as the worker may have ended since it
        // listed its tasks. The throw below lands in the catch of this loop, so only this instance
        // is lost.
        auto proxy = wpManager->GetWPForTaskInstance(pid, info.runtimeTaskId, info.taskType);
        if (!proxy) throw ProductError(102, "the worker is gone", "bl/taskmanager", __LINE__);
        auto instance = std::make_shared<WPTaskInstance>(info.taskType, info.persistentTaskId, info.runtimeTaskId);
        instance->AttachProxy(std::move(proxy));
        // The previous state is set first and the current one last, so that the instance ends in
        // the state the worker reported as current.
        instance->SetState(static_cast<TaskState>(info.previousState));
        instance->SetState(static_cast<TaskState>(info.state));
        WPTaskInstanceBinder binder(pid, info.stamp, instance);
        // Several instances, even from different workers, can carry the same runtime id. The first
        // creates the task object and the later ones are bound to that same object.
        auto it = FindBound(info.runtimeTaskId);
        if (it != bound_.end()) {
          (*it)->Accept(binder);
        } else {
          // The worker's 16385 becomes the download step's type here, while the stored record
          // keeps its own type, from which MatchRecords creates the outer task. Other types pass
          // unchanged.
          const TaskType type = info.taskType == kBasesUpdateType ? kDownloadBasesTaskType : info.taskType;
          TaskPtr task =
              services_.createTask(type, std::make_shared<TaskSyncObject>(), info.persistentTaskId, info.runtimeTaskId);
          services_.assignTaskContext(*task);
          task->Accept(binder);
          // The new task is kept only if the binder accepted the instance. Otherwise it is
          // released at the end of this block and the throw below reports the failure.
          if (binder.bound) bound_.push_back(std::move(task));
        }
        if (!binder.bound) throw ProductError(101, "not a worker task", "bl/taskmanager", __LINE__);
      } catch (...) {
        NORVA_TMR_LOG(200, "BindExistingTasks",
                      "failed to rebind task instance, pid=" << pid << ", rtid=" << IdText(info.runtimeTaskId)
                                                             << ", error=" << CurrentErrorText());
      }
    }
  }
}

// 3. Their states, the commands they may have missed, and which instance of
// a file-protection run intercepts. A task whose state cannot be told, or a
// protection run none of whose instances intercepts, runs nothing that could
// be taken over.
void TaskRebinder::RestoreStates() {
  // The iterator moves on only for a task that is kept. Both ways of dropping one take the
  // iterator that erase returns, because the old one is no longer valid.
  for (auto it = bound_.begin(); it != bound_.end();) {
    try {
      // The state is restored first: the interceptor check reads it to tell whether the run has
      // already ended.
      WPTaskStateRestorer restorer;
      (*it)->Accept(restorer);
      WPTaskMissedCommandsSender resender;
      (*it)->Accept(resender);
      InterceptorBinder interceptor(director_.GetWPManager());
      (*it)->Accept(interceptor);
      if (!interceptor.taken) {
        it = bound_.erase(it);
        continue;
      }
      ++it;
    } catch (...) {
      NORVA_TMR_LOG(200, "BindExistingTasks",
                    "failed to restore task state, rtid=" << IdText((*it)->GetRuntimeTaskId())
                                                          << ", error=" << CurrentErrorText());
      // The id is logged before this line, since the task may be destroyed by the erase. Its
      // record then finds no bound task and becomes a zombie.
      it = bound_.erase(it);
    }
  }
}

// 4. Each old record: taken over with its bound task, or a zombie.
void TaskRebinder::MatchRecords() {
  // The loop goes over the records, not the bound tasks, so a running instance without a record
  // gets no controller here.
  for (OldTask& record : oldTasks_) {
    auto it = FindBound(record.runtimeTaskId);
    if (it == bound_.end()) {
      zombies_.push_back(std::move(record));
      continue;
    }
    try {
      // The object is created from the record's type but with the bound task's sync object, so
      // that both are guarded by the same lock.
      TaskPtr created = services_.createTask(record.info.Type, (*it)->GetSyncObject(), record.info.PersistentTaskId,
                                             record.runtimeTaskId);
      if (dynamic_cast<WPTask*>(created.get())) {
        // For a plain worker task the new object only served to tell the kind. The bound one,
        // which already holds the instances, is both the task and its worker part.
        restored_.push_back({std::move(record), *it, *it});
      } else if (auto* compound = dynamic_cast<CompoundMultiStepTask*>(created.get());
                 compound && compound->RestoreState(*it)) {
        // A compound task is the one to be controlled, while the bound task stays beside it as the
        // step running in the worker.
        restored_.push_back({std::move(record), created, *it});
      } else {
        // The run is still alive but cannot be taken over in this form, so its record is removed
        // in the last phase and no restart is queued for it.
        unused_.push_back(record.runtimeTaskId);
      }
    } catch (...) {
      NORVA_TMR_LOG(200, "BindExistingTasks",
                    "failed to restore task, rtid=" << IdText(record.runtimeTaskId) << ", error=" << CurrentErrorText());
      unused_.push_back(record.runtimeTaskId);
    }
  }

  // The folders of bases update runs that did not survive go.
  if (AVBasesManager* bases = director_.GetAVBasesManager()) {
    std::vector<platform::Uuid> running;
    // Only runs taken over count as running, so this has to come after the loop that fills
    // restored_.
    for (const RestoredTask& r : restored_) running.push_back(r.record.runtimeTaskId);
    bases->RemoveLeftoverRunFolders(running);
  }
}

// 5. A controller and the report for each task taken over.
void TaskRebinder::AdoptRestored() {
  const Rpt::ReportManagerPtr reports = director_.GetReportManager();
  Settings::ReportingSettings reporting;
  bool haveReporting = false;
  try {
    // If the settings cannot be read, the tasks are still adopted and their reports keep the
    // settings they were opened with.
    haveReporting = director_.GetAppSettings(reporting);
  } catch (...) {
    NORVA_TMR_LOG(200, "BindExistingTasks", "failed to read the reporting settings: " << CurrentErrorText());
  }
  for (RestoredTask& r : restored_) {
    const std::wstring rtid = IdText(r.record.runtimeTaskId);
    try {
      Task& task = *r.task;
      TaskPersistentInfo info = r.record.info;
      info.PersistentTaskId = task.GetPersistentTaskId();
      info.Type = task.GetType();
      // A task with a persistent id takes its current stored description, which may have changed
      // since the run began. A nil id, or a failed lookup, leaves the description from the record.
      if (!info.PersistentTaskId.IsNil()) {
        TaskPersistentInfo stored;
        if (director_.GetTaskInfo(info.PersistentTaskId, stored)) info = stored;
      }
      // The stored runtime info supplies the other fields; the ids and both states are
      // overwritten, because the states in the record date from before the restart.
      TaskRuntimeInfo runtime = r.record.runtimeInfo;
      runtime.PersistentTaskId = info.PersistentTaskId;
      runtime.RuntimeTaskId = r.record.runtimeTaskId;
      runtime.CurrentState = task.GetState();
      runtime.PreviousState = task.GetPreviousState();
      TaskControllerPtr controller = services_.makeController(task.GetSyncObject(), info, runtime);

      Rpt::TaskReportControllerPtr report;
      try {
        // A task without a report is not adopted: an exception, a null report manager and a null
        // result all lead to a continue before the controller reaches adopted_.
        if (reports) report = reports->OpenTaskReportController(r.record.runtimeTaskId);
      } catch (...) {
        NORVA_TMR_LOG(200, "BindExistingTasks",
                      "failed to re-open task report, rtid=" << rtid << ", error=" << CurrentErrorText());
        continue;
      }
      if (!report) {
        NORVA_TMR_LOG(200, "BindExistingTasks", "failed to re-open task report, rtid=" << rtid);
        continue;
      }
      try {
        if (haveReporting) report->ApplyReportingSettings(reporting);
        // Its workers send again what the service before may not have stored.
        try {
          // Done before the report is attached, so that repeated events can be told from new ones
          // as soon as they arrive. A failure is only logged and does not stop the adoption.
          report->RecognizeRepeats();
        } catch (...) {
          NORVA_TMR_LOG(200, "BindExistingTasks",
                        "failed to read the rows of task report, rtid=" << rtid << ", error=" << CurrentErrorText());
        }
        controller->AttachReport(report);
        // The run may have gone on while no service watched it.
        report->SetState(runtime.CurrentState);
      } catch (...) {
        NORVA_TMR_LOG(200, "BindExistingTasks",
                      "failed to attach task report, rtid=" << rtid << ", error=" << CurrentErrorText());
        continue;
      }
      // The context and the restore point are set before the controller receives the task, and the
      // event sources are registered last, when task, report and controller are already joined.
      services_.assignTaskContext(task);
      if (!r.record.restoreContext.empty()) task.SetRestoreContext(r.record.restoreContext);
      controller->SetTask(r.task);
      WPTaskEventSourceRegistar registrar;
      // The registrar visits the worker part, because for a compound task r.task is the outer
      // object and not the one bound to the worker instances.
      r.workerTask->Accept(registrar);
      adopted_.push_back(std::move(controller));
    } catch (...) {
      NORVA_TMR_LOG(200, "BindExistingTasks", "failed to adopt task, rtid=" << rtid << ", error=" << CurrentErrorText());
    }
  }
}

// 6. Into the table; those that ended meanwhile are disposed of.
void TaskRebinder::AddToTable() {
  for (const TaskControllerPtr& controller : adopted_) {
    services_.adopt(controller);
    if (IsFinal(controller->GetCurrentState())) {
      // Queued after the controller was handed over, since the action names the task only by its
      // runtime id.
      services_.queue(std::make_shared<TaskActionDispose>(controller->GetRuntimeTaskId()));
    }
    NORVA_TMR_LOG(400, "BindExistingTasks",
                  "task rebound, rtid=" << IdText(controller->GetRuntimeTaskId())
                                        << ", state=" << controller->GetCurrentState());
  }
}

// 7. Records whose instances did not survive: a real-time task starts again;
// the records go (one with a restore point once its report is closed).
void TaskRebinder::DropZombies() {
  for (const OldTask& zombie : zombies_) {
    // The class is a bit in the type. An on-demand run is not started again, and neither is a
    // protection run with a nil id, for which there is no stored task to start.
    if (!zombie.info.PersistentTaskId.IsNil() && (zombie.info.Type & kProtectionTaskClass) != 0) {
      services_.queue(
          std::make_shared<TaskActionImmediateStartPersistent>(kInitiatorSystem, zombie.info.PersistentTaskId));
    }
    // Such a record is handed on instead of being removed below, as its restore point is still
    // needed. Without the callback it is removed like the others.
    if (!zombie.restoreContext.empty() && services_.keepForReport) {
      services_.keepForReport(zombie.runtimeTaskId);
    } else {
      unused_.push_back(zombie.runtimeTaskId);
    }
  }
  // Besides the zombies this list holds the records MatchRecords could not restore. Each removal
  // has its own try, so one failure does not keep the rest.
  for (const platform::Uuid& rtid : unused_) {
    try {
      if (!store_.RemoveActiveTask(rtid)) {
        NORVA_TMR_LOG(200, "BindExistingTasks", "failed to remove unused old active task info, rtid=" << IdText(rtid));
      }
    } catch (...) {
      NORVA_TMR_LOG(200, "BindExistingTasks",
                    "failed to remove unused old active task info, rtid=" << IdText(rtid)
                                                                          << ", error=" << CurrentErrorText());
    }
  }
}

// ---- The task manager's part -----------------------------------------------------------

void TaskManagerImpl::BindExistingTasks() {
  // The events workers sent before their tasks were bound again wait in the
  // event source until the binding is over, however it ends.
  struct EndOfBinding {
    WPEventSource* events;
    // Runs on an exception as well, and after the temporary rebinder below is gone. Without it the
    // events held back would go on waiting.
    ~EndOfBinding() {
      if (events) events->EndRebinding();
    }
  } const endOfBinding{director_.GetWPEventSource()};
  // The callbacks capture this and are used only during Run below, which finishes before this
  // function returns.
  TaskRebindServices services;
  services.createTask = [this](TaskType type, TaskSyncPtr sync, const platform::Uuid& ptid,
                               const platform::Uuid& rtid) { return CreateTask(type, std::move(sync), ptid, rtid); };
  services.assignTaskContext = [this](Task& task) { AssignTaskContext(task); };
  services.makeController = [this](TaskSyncPtr sync, const TaskPersistentInfo& info, const TaskRuntimeInfo& runtime) {
    return std::make_shared<TaskController>(
        std::move(sync), &taskEventsObserver_,
        std::make_shared<RealTaskControllerPersistentDataHolder>(persistentData_, runtime.RuntimeTaskId), info, runtime,
        NewStatisticsHolder(info.Type), ControllerServices());
  };
  services.adopt = [this](TaskControllerPtr controller) {
    processor_->AddPreparedInstance(kInitiatorSystem, std::move(controller));
  };
  services.queue = [this](TaskActionPtr action) { processor_->Queue(std::move(action)); };
  services.keepForReport = [this](const platform::Uuid& rtid) {
    // The list is guarded by its own lock, which is held only for the insertion.
    std::lock_guard lock(zombieReportsLock_);
    zombieRecords_.push_back(rtid);
  };
  TaskRebinder(std::move(services), director_, persistentData_).Run();
}

}  // namespace Tarsk::BL
