// The task manager: its construction, its clock and accounts, and what its
// handlers share (the requester, the cause of a change, the policy flags and
// a stored task's settings).
#include "tarsk/bl/task_manager.h"

#include <utility>

#include "account_names.h"
#include "log_text.h"
#include "tarsk/bl/autoconfigurator.h"
#include "tarsk/bl/system_helpers.h"
#include "task_action_processor.h"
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
  // The caller gets the outcome in three parts, all filled by the director: the returned flag, the
  // token and the error. Nothing is kept here between calls.
  bool Logon(const std::wstring& account, const std::vector<std::uint8_t>& password, platform::security::Token& token,
             platform::Status& error) override {
    return director_.LogonAccount(account, password, token, error);
  }
  std::wstring AccountName(const platform::security::Token& token) override { return detail::AccountNameOf(token); }

 private:
  // Held by reference, so the director must outlive this object and the controllers that use it.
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
      shutdownPollInterval_(options.shutdownPollInterval) {
  // The processor first: the others queue on it. It runs each action
  // through the manager's entries (a subclass may replace one).
  TaskActionServices actions;
  actions.shuttingDown = [this] { return ShuttingDown(); };
  actions.running = [this] { return GetManagerState() == kRunning; };
  // Goes through Now(), so a clock given in the options also sets the time the processor sees.
  actions.now = [this] { return Now(); };
  actions.requesterName = [this](const platform::security::Token& caller) { return GetRequesterName(caller); };
  // Reaches into scheduler_, which is made further down, so it may be called only once the
  // constructor has got that far.
  actions.isForbiddenByPolicy = [this](const TaskPersistentInfo& info) { return IsForbiddenByPolicy(info); };
  actions.persistentTaskSettings = [this](const platform::Uuid& ptid) { return GetPersistentTaskSettings(ptid); };
  // CreateTask's ProductError passes through this callback to the processor: 101 for a type
  // missing from the factory's table, 108 for a class with an empty create.
  actions.createInstance = [this](const TaskPersistentInfo& info, const Settings::TaskSettingsHolderBase& settings) {
    return CreateTaskInstance(info, settings);
  };
  actions.recoveryAttempts = [this](TaskType type) { return GetRecoveryAttempts(type); };
  actions.updateHistoricalInfo = [this](const TaskHistoricalInfo& info) { return UpdateHistoricalInfo(info); };
  processor_ =
      std::make_unique<TaskActionProcessor>(std::move(actions), director, taskTable_, persistentData_, &actionEntries_);
  // The queue callback below captures this reference, which binds to the heap object and not to
  // the local name, so it stays valid after the constructor returns and for as long as processor_
  // keeps that object.
  TaskActionProcessor& processor = *processor_;

  scheduler_ = std::make_unique<TaskScheduler>(
      director, taskTable_, persistentData_, [&processor](TaskActionPtr action) { processor.Queue(std::move(action)); },
      [this] {
        // Read under the lock at each call, so a changed setting counts from the next question on,
        // without a new scheduler.
        std::lock_guard lock(blSettingsLock_);
        return dontStartTasksOnBattery_;
      });

  TaskSignalServices services;
  services.loadSettings = [this](bool force) { LoadBLSettings(force); };
  services.stopScansOnBattery = [this] {
    std::lock_guard lock(blSettingsLock_);
    return stopScansOnBattery_;
  };
  // Made last because it takes both the processor and the scheduler by reference.
  reactions_ = std::make_unique<TaskSignalReactions>(std::move(services), director, taskTable_, processor, *scheduler_,
                                                     persistentData_);
}

// The callbacks handed out in the constructor hold a bare this, so work is stopped here, while
// every member still exists. The processor and scheduler objects themselves are released only
// after this body ends.
TaskManagerImpl::~TaskManagerImpl() {
  processor_->Stop();
  taskEventsQueue_.Stop();
  zombieReportsWait_.Unregister(true);
  scheduler_->StopTimer();
  processor_->StopTimer();
  // The list holds addresses, so Cancel acts on the member timers themselves. A new timer of the
  // manager has to be added here too.
  for (auto* timer : {&statisticsTimer_, &healthCheckTimer_, &reportsFlushTimer_, &recoveryRefillTimer_}) {
    timer->Cancel();
  }
}

// An empty clock_ means system time; a clock that returns 1000 makes this return 1000.
std::int64_t TaskManagerImpl::Now() const { return clock_ ? clock_() : SystemClockNow(); }

// The controllers get a non-owning pointer to accounts_, valid only while the manager lives, and
// clock_ as it is, possibly empty, without the fallback of Now().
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

std::wstring TaskManagerImpl::GetRequesterName(const platform::security::Token& callerToken) {
  return accounts_->AccountName(callerToken);
}

Settings::TaskSettingsHolderPtr TaskManagerImpl::GetPersistentTaskSettings(const platform::Uuid& persistentTaskId) {
  Settings::TaskSettingsHolderPtr holder = director_.GetTaskSettings(persistentTaskId);
  // The order matters: the null test guards GetTaskType(), and strong mode is asked about only for
  // a kOas task. A null holder goes back to the caller as null.
  if (!holder || holder->GetTaskType() != kOas || !IsStrongModeOn()) return holder;
  try {
    // Changes the holder in place. If this throws a std::exception, the error is only logged and
    // the caller still receives the holder.
    ApplyOasStrongModeSettings(*holder);
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "TaskManagerImpl::GetPersistentTaskSettings",
              "failed to apply strong mode settings for OAS"
                  << ", error=" << detail::ErrorText(e));
  }
  return holder;
}

}  // namespace Tarsk::BL
