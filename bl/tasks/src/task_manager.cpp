// The task manager: its construction, its clock and accounts, and what its
// handlers share (the requester, the cause of a change, the policy flags and
// a stored task's settings).
#include "tarsk/bl/task_manager.h"

#include <utility>

#include "account_names.h"
#include "log_text.h"
#include "tarsk/bl/autoconfigurator.h"
#include "tarsk/bl/system_helpers.h"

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
      shutdownPollInterval_(options.shutdownPollInterval) {}

TaskManagerImpl::~TaskManagerImpl() {
  taskActionsQueue_.Stop();
  taskEventsQueue_.Stop();
  zombieReportsWait_.Unregister(true);
  for (auto* timer : {&deferredActionsTimer_, &statisticsTimer_, &scheduleTimer_, &healthCheckTimer_,
                      &reportsFlushTimer_, &recoveryRefillTimer_}) {
    timer->Cancel();
  }
}

std::int64_t TaskManagerImpl::Now() const { return clock_ ? clock_() : SystemClockNow(); }

TaskControllerServices TaskManagerImpl::ControllerServices() { return TaskControllerServices{accounts_.get(), clock_}; }

// ---- What the handlers share --------------------------------------------------------------------

void TaskManagerImpl::SetUserActionsForbidden(bool rtp, bool sc) {
  std::lock_guard lock(schedulingLock_);
  rtpUserActionsForbidden_ = rtp;
  scUserActionsForbidden_ = sc;
}

bool TaskManagerImpl::IsForbiddenByPolicy(const TaskPersistentInfo& info) const {
  std::lock_guard lock(schedulingLock_);
  return info.Category == kTaskCategorySystem && ((rtpUserActionsForbidden_ && info.Type == kOas) ||
                                                  (scUserActionsForbidden_ && info.Type == kScriptChecker));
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
