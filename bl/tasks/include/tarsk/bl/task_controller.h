// The task controller: one beside every task instance of the main service.
//
// The task manager never drives a Task itself. It asks the controller, which
// checks that the operation fits the instance's state, records who asked and
// why, calls the task, and turns every state change the task reports into
// four things: the instance's runtime record, the task manager's active-task
// rows, the task report, and a TaskStateEvent for the task manager.
//
//   TaskController controller(sync, manager, rows, info, rtid, kTaskStatePreparedToStart,
//                             kTaskStateUnknown, statistics, services);
//   controller.SetTask(task);
//   controller.AttachReport(report);
//   controller.StartTask({L"HOST\\admin", 4}, L"", {});   // 1 -> 2
//   controller.StopTask({L"HOST\\admin", 4});             // 3 or 7 -> 4
//
// Refused operations raise InvalidOperationError (103) before anything
// changes. A start under a run-as account first checks the account's
// password (PAM); the task then passes the account's identity on to the
// worker processes it starts, which run under that account. The service
// itself never takes the account's identity. A logon that fails, and a task
// Start that raises, put the instance into Failed (11) with reason 6 or 8
// and StartTask returns; WhenStartSettled then answers false, as it does for
// a start that the task itself could not get going.
//
// Every operation runs under the task's lock (shared with the task, which
// calls back into the controller with the lock held). The persistent rows,
// the report and the observer are called under that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"
#include "tarsk/bl/task.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/task_report_controller.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL {

// Who caused an instance's current state, when, and why.
struct TaskStateChange {
  std::wstring stateChangeUser;
  std::int64_t time = 0;
  std::int32_t stateChangeReason = 0;
};

// The issuer of an operation: the requester's account name and the reason
// code derived from the request.
struct TaskStateChangeCause {
  std::wstring stateChangeUser;
  std::int32_t stateChangeReason = 0;
};

// Reason codes the controller sets itself.
namespace state_change_reason {
inline constexpr std::int32_t kRunAsLogonFailed = 6;
inline constexpr std::int32_t kStartFailed = 8;
inline constexpr std::int32_t kModuleUpdateCompleted = 11;
// Recovering while the task's workers run: the task reported its protection
// interrupted. Such a recovery takes no self-recovery attempt.
inline constexpr std::int32_t kProtectionInterrupted = Events::kProtectionInterruptedReason;
}  // namespace state_change_reason

// The task manager: receives every event of every instance.
class TaskControllerObserver {
 public:
  virtual ~TaskControllerObserver() = default;
  virtual void OnTaskEvent(const Events::EventPtr& event) = 0;
};

// The instance's rows in the task manager's store. Every operation answers
// whether it succeeded; the controller does not look at the answer.
class TaskControllerPersistentDataHolder {
 public:
  virtual ~TaskControllerPersistentDataHolder() = default;
  virtual bool RemoveActiveTask() = 0;
  virtual bool SaveActiveTaskInfo(const TaskPersistentInfo& info) = 0;
  virtual bool SaveActiveTaskRuntimeInfo(const TaskRuntimeInfo& info, const std::wstring& stateChangeUser,
                                         std::int32_t stateChangeReason) = 0;
  virtual bool SaveRestoreContext(const std::vector<std::uint8_t>& context) = 0;
  virtual bool ReadRestoreContext(std::vector<std::uint8_t>& context) = 0;
};

// What the controller needs of the system's accounts.
class TaskAccounts {
 public:
  virtual ~TaskAccounts() = default;
  // Checks `account` ("DOMAIN\user", "user@realm" or "user") with its
  // password (UTF-16LE units) and gives the account's identity. False, with
  // a status, when the account cannot log on.
  virtual bool Logon(const std::wstring& account, const std::vector<std::uint8_t>& password,
                     platform::security::Token& token, platform::Status& error) = 0;
  // "DOMAIN\user" of the token's user, the service's own account for an
  // empty token; empty when it cannot be told.
  virtual std::wstring AccountName(const platform::security::Token& token) = 0;
};

// Seconds since 1970 (UTC).
using TaskClock = std::function<std::int64_t()>;
// The system clock.
std::int64_t SystemClockNow();

struct TaskControllerServices {
  TaskAccounts* accounts = nullptr;  // required for StartTask
  TaskClock clock;                   // empty: the system clock
};

class TaskController : public TaskObserver {
 public:
  using InvalidOperationError = ProductErrorImpl<103, ProductError>;

  // A new instance: runtime information {ptid, rtid, state, previous, 0, -1,
  // -1}, last change {empty, now, 0}. `statistics` is the holder for the
  // task's type (may be empty: then there are no statistics).
  TaskController(TaskSyncPtr sync, TaskControllerObserver* observer,
                 std::shared_ptr<TaskControllerPersistentDataHolder> persistentData, const TaskPersistentInfo& taskInfo,
                 const platform::Uuid& runtimeTaskId, TaskState state, TaskState previousState,
                 Statistics::TaskStatisticsHolderPtr statistics, TaskControllerServices services);
  // An instance that survived a service restart: its saved runtime record.
  TaskController(TaskSyncPtr sync, TaskControllerObserver* observer,
                 std::shared_ptr<TaskControllerPersistentDataHolder> persistentData, const TaskPersistentInfo& taskInfo,
                 const TaskRuntimeInfo& runtimeInfo, Statistics::TaskStatisticsHolderPtr statistics,
                 TaskControllerServices services);
  ~TaskController() override;
  TaskController(const TaskController&) = delete;
  TaskController& operator=(const TaskController&) = delete;

  // ---- Operations ---------------------------------------------------------

  // State 1 only. `runAsUser` empty: the service's own account. `password`:
  // the run-as password's UTF-16LE units (the caller clears its buffer).
  void StartTask(const TaskStateChangeCause& cause, const std::wstring& runAsUser,
                 const std::vector<std::uint8_t>& password);
  // After StartTask: calls `settled` once with whether the start got going
  // (false at once when the instance is Failed, else when its task tells;
  // Task::WhenStartSettled). `settled` must not take the task lock.
  void WhenStartSettled(std::function<void(bool started)> settled);
  // State 3 only.
  void SuspendTask(const TaskStateChangeCause& cause);
  // State 7 only.
  void ResumeTask(const TaskStateChangeCause& cause);
  // State 3 or 7.
  void StopTask(const TaskStateChangeCause& cause);
  // The task's OnBeforeDispose (always, before the lock), then its Dispose
  // in state 5, 11 or 12; any other state is only logged.
  void Dispose();
  // What became of new settings.
  enum class SettingsReset {
    kApplied,  // the task has them; a running or suspended one reloaded them
    kLater,    // the task keeps them, its workers cannot reload now: ask again
    kRefused,  // a state that takes no settings (logged)
  };
  // New settings for the task in states 1, 3 and 7; a running or suspended
  // task reloads them. A task that is to run again (Recovering, Starting,
  // Resuming, Suspending, Reloading) keeps them for a worker it starts
  // meanwhile, and its running workers get them when asked again later.
  SettingsReset ResetTaskSettings(const TaskStateChangeCause& cause, const Settings::TaskSettingsHolderBase& settings);
  // Any state but 1, 2 and 13: the task's figures into the runtime record
  // and the report. Failures are logged.
  void UpdateTaskStatistics();
  // States 3 and 7: hands a non-empty restore context to the task.
  void SaveTaskRestoreContext(const std::vector<std::uint8_t>& context);
  // The task's settings for the report, when it has a report and settings.
  void ForceTaskSettingsUpdateInReport();

  // ---- Set-up -------------------------------------------------------------

  // Makes the controller the task's observer; the account is the service's
  // until a start says otherwise.
  void SetTask(TaskPtr task);
  // Binds the report to this run: ids, state, type, category and name.
  void AttachReport(Rpt::TaskReportControllerPtr report);
  // Moves to a report in another folder, copying run-as user, start and
  // completion times from the old one.
  void SwitchReport(Rpt::TaskReportControllerPtr report);
  void UpdateTaskInfo(const TaskPersistentInfo& info);
  // States 1 to 10.
  void ApplyReportingSettings(const Settings::ReportingSettings& settings);

  // ---- Reads (copies made under the lock) ---------------------------------

  std::wstring GetRunAsAccount() const;
  bool IsDefaultAccount() const;
  TaskPersistentInfo GetTaskInfo() const;
  platform::Uuid GetPersistentTaskId() const;
  TaskType GetType() const;
  platform::Uuid GetRuntimeTaskId() const;
  TaskState GetCurrentState() const;
  TaskRuntimeInfo GetRuntimeInfo() const;
  std::pair<TaskPersistentInfo, TaskRuntimeInfo> GetTaskInfoAndRuntimeInfo() const;
  std::pair<TaskState, TaskStateChange> GetStateChange() const;
  // Recovering because its live instances reported their protection
  // interrupted (not because a worker ended): such a task can be stopped.
  bool ProtectionInterrupted() const;
  Rpt::TaskReportControllerPtr GetReport() const;
  // A clone of the statistics; empty when there are none.
  Statistics::TaskStatisticsHolderPtr GetStatistics() const;
  TaskSyncPtr GetSyncObject() const { return sync_; }

  // ---- Passed to the task -------------------------------------------------

  void Accept(TaskVisitorBase& visitor);
  // The task's serialized settings; the task's errors pass.
  void GetTaskSettingsData(std::vector<std::uint8_t>& data);
  void OnWPCrashed(std::int32_t pid, bool recoveryAllowed);
  void OnFilterStandInEnded();
  void EnumerateInstances(WPTaskInstanceVisitor& visitor);

  // ---- TaskObserver (called by the task with its lock held) ----------------

  // The same state again only refreshes the time of the last change; 10, 11
  // and 12 are recorded with no user and reason 0, other states with the
  // issuer of the last accepted operation.
  void OnTaskStateChanged(TaskState state) override;
  // Stamps the task's type and name on a task event, then to the report and
  // to the observer.
  void OnTaskEvent(const Events::EventPtr& event) override;

  static constexpr char kSource[] = "bl/taskcontroller";

 private:
  using Lock = std::lock_guard<TaskSyncObject>;

  std::int64_t Now() const;
  // The state change with the given issuer.
  void ChangeState(TaskState state, const std::wstring& user, std::int32_t reason);
  void UpdateTaskStatisticsLocked();
  void ForceTaskSettingsUpdateInReportLocked();
  void AttachReportLocked(Rpt::TaskReportControllerPtr report);
  // Suspend, Resume and Stop around the task's call.
  template <class Call>
  void RunCommand(const char* name, const TaskStateChangeCause& cause, std::uint32_t refusedLine, Call&& call);
  bool CreateTaskRunAsToken(const std::wstring& user, const std::vector<std::uint8_t>& password,
                            platform::security::Token& token);
  void StampTaskEvent(Events::Event& event) const;
  // The task internal error event (subsystem of the report errors) that
  // tells that the run's report could not be written.
  Events::EventPtr ReportFailureEvent(const std::exception& error) const;

  const TaskSyncPtr sync_;
  TaskControllerObserver* const observer_;
  const std::shared_ptr<TaskControllerPersistentDataHolder> persistentData_;
  TaskPersistentInfo taskInfo_;
  TaskRuntimeInfo runtimeInfo_;
  TaskPtr task_;
  Rpt::TaskReportControllerPtr report_;
  Statistics::TaskStatisticsHolderPtr statistics_;
  TaskStateChange lastChange_;
  TaskStateChangeCause pendingCause_;
  std::wstring runAsAccount_;
  bool defaultAccount_ = true;
  const TaskControllerServices services_;
};

using TaskControllerPtr = std::shared_ptr<TaskController>;

}  // namespace Tarsk::BL
