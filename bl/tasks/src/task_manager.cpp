// The task manager: its construction, its clock and accounts, and what its
// handlers share (the requester, the cause of a change, the policy flags and
// a stored task's settings).
#include "tarsk/bl/task_manager.h"

#include <utility>

#include "account_names.h"
#include "log_text.h"
#include "tarsk/bl/autoconfigurator.h"
#include "tarsk/bl/system_helpers.h"
#include "task_scheduler.h"
#include "task_signal_reactions.h"

namespace Tarsk::BL {

namespace {

using detail::Log;
using namespace Settings::task_type;

}  // namespace

// What the controllers need of the system's accounts: the logon through the
// director, names from the system's user database.
class TaskManagerImpl::Accounts : public TaskAccounts {
 public:
  explicit Accounts(TaskManagerDirector& director) : director_(director) {}
  bool Logon(const std::wstring& account, const std::vector<std::uint8_t>& password, platform::security::Token& token,
             platform::Status& error) override {
    return director_.LogonAccount(account, password, token, error);
  }
  std::wstring AccountName(const platform::security::Token& token) override { return detail::AccountNameOf(token); }

 private:
  TaskManagerDirector& director_;
};

// ---- Construction ------------------------------------------------------------------------

TaskManagerImpl::TaskManagerImpl(TaskManagerDirector& director, TaskManagerOptions options)
    : director_(director),
      persistentData_(options.persistentDataPath.empty() ? TaskManagerPersistentData()
                                                         : TaskManagerPersistentData(options.persistentDataPath)),
      clock_(std::move(options.clock)),
      accounts_(std::make_unique<Accounts>(director)),
      shutdownDeadline_(options.shutdownDeadline),
      shutdownPollInterval_(options.shutdownPollInterval),
      scheduler_(std::make_unique<TaskScheduler>(
          director, taskTable_, persistentData_, [this](TaskActionPtr action) { QueueTaskAction(std::move(action)); },
          [this] {
            std::lock_guard lock(blSettingsLock_);
            return dontStartTasksOnBattery_;
          })) {
  TaskSignalServices services;
  services.queue = [this](TaskActionPtr action) { QueueTaskAction(std::move(action)); };
  services.defer = [this](TaskActionPtr action) { DeferTaskAction(std::move(action)); };
  services.loadSettings = [this](bool force) { LoadBLSettings(force); };
  services.stopScansOnBattery = [this] {
    std::lock_guard lock(blSettingsLock_);
    return stopScansOnBattery_;
  };
  services.workerCrashed = [this](std::int32_t pid) { OnWorkerCrashed(pid); };
  services.updateTaskInfo = [this](const platform::Uuid& ptid, const TaskPersistentInfo& info) {
    ApplyTaskInfo(ptid, info);
  };
  reactions_ =
      std::make_unique<TaskSignalReactions>(std::move(services), director, taskTable_, *scheduler_, persistentData_);
}

TaskManagerImpl::~TaskManagerImpl() {
  taskActionsQueue_.Stop();
  taskEventsQueue_.Stop();
  zombieReportsWait_.Unregister(true);
  scheduler_->StopTimer();
  for (auto* timer :
       {&deferredActionsTimer_, &statisticsTimer_, &healthCheckTimer_, &reportsFlushTimer_, &recoveryRefillTimer_}) {
    timer->Cancel();
  }
}

std::int64_t TaskManagerImpl::Now() const { return clock_ ? clock_() : SystemClockNow(); }

TaskControllerServices TaskManagerImpl::ControllerServices() { return TaskControllerServices{accounts_.get(), clock_}; }

// ---- What the handlers share --------------------------------------------------------------------

void TaskManagerImpl::SetUserActionsForbidden(bool rtp, bool sc) { scheduler_->SetUserActionsForbidden(rtp, sc); }

bool TaskManagerImpl::IsForbiddenByPolicy(const TaskPersistentInfo& info) const {
  return scheduler_->IsForbiddenByPolicy(info);
}

void TaskManagerImpl::SetPredefinedTasksPolicy(const std::optional<Settings::PredefinedTasksPolicy>& policy) {
  scheduler_->SetPredefinedTasksPolicy(policy);
}

// ---- The scheduler -----------------------------------------------------------------------

void TaskManagerImpl::LoadTaskSchedule() { scheduler_->Load(); }

void TaskManagerImpl::ProcessScheduling() { scheduler_->Process(); }

std::int32_t TaskManagerImpl::EvaluateSchedule(ScheduledTask& entry, std::int64_t reference, std::int32_t instanceState,
                                               std::int32_t mode, std::int64_t now) {
  return TaskScheduler::EvaluateSchedule(entry, reference, instanceState, mode, now);
}

bool TaskManagerImpl::IsDue(std::int64_t now, std::int64_t candidate, std::int64_t lastEvaluation,
                            std::int32_t lastDecision) {
  return TaskScheduler::IsDue(now, candidate, lastEvaluation, lastDecision);
}

bool TaskManagerImpl::IsInActivationWindow(const Settings::TaskSchedule& schedule, std::int64_t now) {
  return TaskScheduler::IsInActivationWindow(schedule, now);
}

bool TaskManagerImpl::IsInDailyWindow(std::int64_t now, std::uint32_t from, std::uint32_t till) {
  return TaskScheduler::IsInDailyWindow(now, from, till);
}

std::int64_t TaskManagerImpl::AdjustForDaylightSaving(std::int64_t candidate, std::int64_t reference) {
  return TaskScheduler::AdjustForDaylightSaving(candidate, reference);
}

std::wstring TaskManagerImpl::GetRequesterName(const platform::security::Token& callerToken) {
  return accounts_->AccountName(callerToken);
}

TaskStateChangeCause TaskManagerImpl::CauseOf(const TaskAction& action, const std::wstring& requester) const {
  return TaskStateChangeCause{requester, ToStateChangeReason(action.GetInitiator(), action.GetCause())};
}

Settings::TaskSettingsHolderPtr TaskManagerImpl::GetPersistentTaskSettings(const platform::Uuid& persistentTaskId) {
  Settings::TaskSettingsHolderPtr holder = director_.GetTaskSettings(persistentTaskId);
  if (!holder || holder->GetTaskType() != kOas || !IsStrongModeOn()) return holder;
  try {
    ApplyOasStrongModeSettings(*holder);
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "TaskManagerImpl::GetPersistentTaskSettings",
              "failed to apply strong mode settings for OAS" << ", error=" << e.what());
  }
  return holder;
}

}  // namespace Tarsk::BL
