// The task manager's action processor, its reloads: new settings and
// contexts for live instances, one instance or a group, and the switch of a
// task's journal controller.
#include <optional>
#include <utility>

#include "account_names.h"
#include "log_text.h"
#include "platform/crypto.h"
#include "platform/fenn.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/autoconfigurator.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/task_settings.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "task_action_processor.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;
using detail::Log;
using namespace Settings::task_type;

// Gives the instance a new context through the assigner of its type, made to
// reload it in running or suspended workers now: whether it did; nullopt for
// a type without a context.
std::optional<bool> ReloadContextOf(TaskController& controller, TaskManagerDirector& director) {
  // The assigner is named inside the lambda, so the temporary made in the switch can go to Accept
  // as an lvalue and be read afterwards. Accept does nothing for a controller without a task;
  // contextReloaded then keeps the value the assigner was made with.
  auto visit = [&](auto&& assigner) {
    controller.Accept(assigner);
    return std::optional<bool>(assigner.contextReloaded);
  };
  switch (controller.GetType()) {
    case kOas:
      return visit(detail::OasTaskContextAssigner(director, true));
    case kOds:
      return visit(detail::OdsTaskContextAssigner(director, true));
    case kScriptChecker:
      return visit(detail::SCTaskContextAssigner(director, true));
    // nullopt differs from false: after false the reload can be tried again later, after nullopt
    // there is nothing to reload for this type.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Reads the stored settings of one instance and hands them to its controller. A persistent id
// without stored settings leaves the instance untouched, and a BasicError ends the action with
// kTaskActionInternalError instead of leaving this method.
void TaskActionProcessor::Process(TaskActionReloadSettings& action) {
  const std::wstring requester = services_.requesterName(action.GetCallerToken());
  TableLock table(table_);
  auto it = BeginInstanceAction(action, "TaskManager::ProcessTaskAction(ReloadSettings)", 400, table);
  if (it == table_.end()) return;
  const platform::Uuid ptid = it->controller->GetPersistentTaskId();
  if (ptid.IsNil()) return;  // a temporary instance keeps its settings
  try {
    if (auto settings = services_.persistentTaskSettings(ptid)) {
      // A task on its way back to running (a worker recovering) is asked
      // again until its workers took the settings.
      if (it->controller->ResetTaskSettings(CauseOf(action, requester), *settings) ==
          TaskController::SettingsReset::kLater) {
        // The retry carries the runtime id alone, so its turn here looks the instance up again and
        // reads the settings stored by then. A result of kRefused gets no retry.
        Defer(std::make_shared<TaskActionReloadSettings>(action.GetRuntimeTaskId()));
      }
    }
  } catch (const BasicError& e) {
    NORVA_TM_LOG(200, "ReloadSettings", "reset task settings failed due error:\n" << e.GetFullDescription());
    action.SetResult(kTaskActionInternalError);
  }
}

void TaskActionProcessor::Process(TaskActionReloadSettingsForTaskGroup& action) {
  const TaskType type = action.GetTaskType();
  NORVA_TM_LOG(500, "ReloadSettingsForTaskGroup", "begin, taskType=" << type);
  if (ShuttingDown()) {
    NORVA_TM_LOG(400, "ReloadSettingsForTaskGroup", "failed because of application shutdown, taskType=" << type);
    action.SetResult(kTaskActionApplicationShutdown);
    return;
  }
  // One cause with an empty requester name serves the whole group, unlike the single reload, which
  // names its caller.
  const TaskStateChangeCause cause = CauseOf(action, std::wstring());
  {
    TableLock table(table_);
    // Shared is enough: the loop reads the table and changes only the controllers, which take
    // their own lock in each call.
    table.lock_shared();
    for (auto& entry : table_) {
      const TaskPersistentInfo info = entry.controller->GetTaskInfo();
      // Temporary instances, known by a nil persistent id, are passed over as in the single
      // reload.
      if (info.Type != type || info.PersistentTaskId.IsNil()) continue;
      try {
        if (auto settings = services_.persistentTaskSettings(info.PersistentTaskId)) {
          if (entry.controller->ResetTaskSettings(cause, *settings) == TaskController::SettingsReset::kLater) {
            // Only the instance that answered kLater is asked again, as a single reload; the group
            // is not run a second time.
            Defer(std::make_shared<TaskActionReloadSettings>(entry.controller->GetRuntimeTaskId()));
          }
        }
      } catch (...) {
        // A failure stays with its instance: the loop goes on, and the group action still ends
        // with kTaskActionOk.
        NORVA_TM_LOG(200, "ReloadSettingsForTaskGroup",
                     "reset task settings failed, rtid=" << IdText(entry.controller->GetRuntimeTaskId())
                                                         << ", error=" << CurrentErrorText());
      }
    }
  }
  action.SetResult(kTaskActionOk);
  NORVA_TM_LOG(500, "ReloadSettingsForTaskGroup", "end, taskType=" << type);
}

void TaskActionProcessor::Process(TaskActionReloadContext& action) {
  TableLock table(table_);
  auto it = BeginInstanceAction(action, "TaskManager::ProcessTaskAction(ReloadContext)", 400, table);
  if (it == table_.end()) return;
  TaskController& controller = *it->controller;
  // Starts as true so that a reload that throws is logged and not deferred; only an explicit false
  // leads to the retry below.
  bool reloaded = true;
  try {
    if (controller.GetType() == kOas || controller.GetType() == kOds) {
      reloaded = ReloadContextOf(controller, director_).value_or(true);
    }
  } catch (const BasicError& e) {
    NORVA_TM_LOG(300, "ReloadContext",
                 "reloading context for task failed, rtid=" << IdText(action.GetRuntimeTaskId())
                                                            << ", error: " << e.GetFullDescription());
  }
  // An instance that is not running or suspended gets the context when it is.
  if (!reloaded) Defer(std::make_shared<TaskActionReloadContext>(action.GetRuntimeTaskId()));
  action.SetResult(kTaskActionOk);
}

void TaskActionProcessor::Process(TaskActionReloadContextForTaskGroup& action) {
  const TaskType type = action.GetTaskType();
  NORVA_TM_LOG(500, "ReloadContext", "begin, task_type=" << type);
  if (ShuttingDown()) {
    NORVA_TM_LOG(500, "ReloadContext", "failed because of application shutdown, task_type=" << type);
    action.SetResult(kTaskActionApplicationShutdown);
    return;
  }
  {
    TableLock table(table_);
    table.lock_shared();
    for (auto& entry : table_) {
      TaskController& controller = *entry.controller;
      if (controller.GetType() != type) continue;
      bool reloaded = true;
      // The on-demand scan's report is updated in every case.
      const bool deferrable = type != kOds;
      try {
        const auto visited = ReloadContextOf(controller, director_);
        if (!visited) continue;
        reloaded = *visited;
      } catch (const BasicError& e) {
        NORVA_TM_LOG(300, "ReloadContext",
                     "reloading context for task failed, rtid=" << IdText(controller.GetRuntimeTaskId())
                                                                << ", error: " << e.GetFullDescription());
        // A reload that failed with an error is not retried; its instance takes the report branch
        // below.
        reloaded = true;
      }
      // With reloaded false, a kOds instance still gets its report rewritten and no retry, while a
      // kOas instance is deferred and its report left as it is.
      if (reloaded || !deferrable) {
        controller.ForceTaskSettingsUpdateInReport();
      } else {
        Defer(std::make_shared<TaskActionReloadContext>(controller.GetRuntimeTaskId()));
      }
    }
  }
  action.SetResult(kTaskActionOk);
}

// ---- Reports folder --------------------------------------------------------------------------------------------

void TaskActionProcessor::Process(TaskActionSwitchJournalController& action) {
  // Gives each instance in the table a new report controller, whatever its type or state. Without
  // a report manager there is nothing to hand out, and the action still ends with kTaskActionOk.
  NORVA_TM_LOG(500, "SwitchJournalController", "begin");
  if (ShuttingDown()) {
    NORVA_TM_LOG(500, "SwitchJournalController", "failed because of application shutdown");
    action.SetResult(kTaskActionApplicationShutdown);
    return;
  }
  Rpt::ReportManagerPtr reports = director_.GetReportManager();
  if (!reports) {
    NORVA_TM_LOG(200, "SwitchJournalController", "no report manager");
    action.SetResult(kTaskActionOk);
    return;
  }
  {
    TableLock table(table_);
    // Exclusive, unlike the reloads: no other holder of the table's lock runs while the reports
    // are being exchanged.
    table.lock();
    for (auto& entry : table_) {
      try {
        // Each instance gets a controller of its own. SwitchReport carries the run's data over,
        // and an error here does not keep the other instances from being switched.
        entry.controller->SwitchReport(reports->CreateTaskReportController());
      } catch (...) {
        NORVA_TM_LOG(200, "SwitchJournalController",
                     "reset report settings failed, rtid=" << IdText(entry.controller->GetRuntimeTaskId())
                                                           << ", failed due error:\n"
                                                           << CurrentErrorText());
      }
    }
  }
  action.SetResult(kTaskActionOk);
}

}  // namespace Tarsk::BL
