// Task actions: every request that changes the set or the state of task
// instances reaches the task manager as one of these small objects, goes
// through one queue and is processed strictly one after another. The task
// manager is their one visitor (TaskActionVisitor); a requester that needs
// the result keeps its own pointer and waits for the action to complete:
//
//   auto stop = std::make_shared<TaskActionStop>(kInitiatorUser, rtid, callerToken);
//   manager.QueueTaskAction(stop);
//   stop->WaitCompleted();
//   if (stop->GetResult() == kTaskActionOk) ...
//
// Every queued action completes exactly once: after its handler, also when
// the handler raised (result 6), and with result 4 when the queue was stopped
// before the action could run or the action came after the stop. A handler
// whose answer depends on work it set going elsewhere (a start that gets its
// worker processes on a thread of its own) defers the completion instead:
//
//   auto complete = action.DeferCompletion();   // the queue leaves it alone
//   task.WhenStartSettled([complete](bool ok) { complete(ok ? 0 : 6); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/security.h"
#include "platform/types.h"
#include "quenta/threading/timer.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

// Who asked.
enum TaskActionInitiator : std::int32_t {
  kInitiatorSystem = 0,     // the service itself
  kInitiatorUser = 1,       // a control-interface caller
  kInitiatorScheduler = 2,  // the scheduler
};

// Why the service itself asked (the cause of System actions).
namespace task_action_cause {
inline constexpr std::int32_t kNone = 0;
inline constexpr std::int32_t kPowerSupplyLost = 1;
inline constexpr std::int32_t kServiceShutdown = 2;
inline constexpr std::int32_t kStrongModeOff = 4;
inline constexpr std::int32_t kHealthCheck = 5;
inline constexpr std::int32_t kPolicy = 6;
}  // namespace task_action_cause

enum TaskActionResult : std::int32_t {
  kTaskActionOk = 0,
  kTaskActionTaskAlreadyActive = 1,
  kTaskActionTaskNotFound = 2,
  kTaskActionInvalidTaskState = 3,
  kTaskActionApplicationShutdown = 4,
  kTaskActionInternalError = 6,
  kTaskActionForbiddenByPolicy = 7,
  kTaskActionNoScanArea = 8,  // the task has no area to scan
};

// The status a control-interface procedure answers for an action's result:
// 0 -> 0, 1 -> 109, 2 -> 102, 3 -> 103, 4 -> 11, 5 -> 12, 7 -> 112,
// 8 -> 104, any other (6 among them) -> 65535.
std::uint16_t ToProcedureStatus(std::int32_t result);

// The reason recorded with the state change an action causes: User 4,
// Scheduler 5; System by its cause: 1 -> 1 (power lost), 2 -> 2 (shutdown),
// 4 -> 10 (strong mode off), anything else 0.
std::int32_t ToStateChangeReason(std::int32_t initiator, std::int32_t cause);

// Whether a task instance falls under the filter: type mask, type and
// category as the filter says, and a stored task (persistent id not nil)
// only with Persistent, a temporary one only with Temporary.
bool FilterMatches(const TaskFilter& filter, const TaskPersistentInfo& info);

class TaskActionVisitor;

class TaskAction : public std::enable_shared_from_this<TaskAction> {
 public:
  TaskAction(std::int32_t initiator, std::int32_t cause) : initiator_(initiator), cause_(cause) {}
  virtual ~TaskAction() = default;
  TaskAction(const TaskAction&) = delete;
  TaskAction& operator=(const TaskAction&) = delete;

  // Calls the visitor's overload for this action's own class.
  virtual void Accept(TaskActionVisitor& visitor) = 0;

  std::int32_t GetInitiator() const { return initiator_; }
  std::int32_t GetCause() const { return cause_; }
  std::int32_t GetResult() const { return result_; }
  void SetResult(std::int32_t result) { result_ = result; }

  // Sets the result and signals, unless the action completed already; false
  // then. Safe from any thread.
  bool Complete(std::int32_t result) {
    if (completing_.exchange(true)) return false;
    result_ = result;
    completed_.set();
    return true;
  }
  // The completion is left to the returned call (result), which keeps the
  // action alive and may run on any thread, before or after the handler
  // returned. Empty, and nothing deferred, when the action is not owned by a
  // shared pointer (one that a handler makes for another on its own stack):
  // that handler answers at once.
  std::function<void(std::int32_t)> DeferCompletion() {
    std::shared_ptr<TaskAction> self = weak_from_this().lock();
    if (!self) return {};
    deferred_ = true;
    return [self](std::int32_t result) { self->Complete(result); };
  }
  bool IsCompletionDeferred() const { return deferred_; }
  // True when the action completed within `milliseconds`.
  bool WaitCompleted(std::uint32_t milliseconds = Quenta::threading::kInfinite) {
    return completed_.wait(milliseconds);
  }
  bool IsCompleted() { return completed_.wait(0); }

 private:
  const std::int32_t initiator_;
  const std::int32_t cause_;
  std::int32_t result_ = kTaskActionOk;
  std::atomic<bool> completing_{false};
  std::atomic<bool> deferred_{false};
  Quenta::threading::event completed_{true, false};
};

using TaskActionPtr = std::shared_ptr<TaskAction>;

// An action that carries the identity of the caller that asked (may be empty).
class ImpersonatedTaskAction : public TaskAction {
 public:
  ImpersonatedTaskAction(std::int32_t initiator, std::int32_t cause, platform::security::Token callerToken)
      : TaskAction(initiator, cause), callerToken_(std::move(callerToken)) {}
  const platform::security::Token& GetCallerToken() const { return callerToken_; }

 private:
  platform::security::Token callerToken_;
};

// An action on one instance, named by its runtime id.
class TaskActionForRunningTasks : public ImpersonatedTaskAction {
 public:
  // As the control interface makes them: cause 0 and the caller's token.
  TaskActionForRunningTasks(std::int32_t initiator, const platform::Uuid& rtid, platform::security::Token callerToken)
      : ImpersonatedTaskAction(initiator, task_action_cause::kNone, std::move(callerToken)), rtid_(rtid) {}
  // As the service makes them: no token.
  TaskActionForRunningTasks(std::int32_t initiator, std::int32_t cause, const platform::Uuid& rtid)
      : ImpersonatedTaskAction(initiator, cause, nullptr), rtid_(rtid) {}
  TaskActionForRunningTasks(std::int32_t initiator, const platform::Uuid& rtid)
      : TaskActionForRunningTasks(initiator, task_action_cause::kNone, rtid) {}
  // Both: an action that one handler makes for another on its own thread.
  TaskActionForRunningTasks(std::int32_t initiator, std::int32_t cause, const platform::Uuid& rtid,
                            platform::security::Token callerToken)
      : ImpersonatedTaskAction(initiator, cause, std::move(callerToken)), rtid_(rtid) {}
  const platform::Uuid& GetRuntimeTaskId() const { return rtid_; }

 private:
  platform::Uuid rtid_;
};

// The class of one request: its Accept calls the visitor's overload for
// `Derived` (defined below the visitor).
template <class Derived, class Base>
class VisitedTaskAction : public Base {
 public:
  using Base::Base;
  void Accept(TaskActionVisitor& visitor) override;
};

// Actions the service makes for itself: initiator System, cause 0, no token.
class TaskActionDispose final : public VisitedTaskAction<TaskActionDispose, TaskActionForRunningTasks> {
 public:
  explicit TaskActionDispose(const platform::Uuid& rtid) : VisitedTaskAction(kInitiatorSystem, rtid) {}
};

class TaskActionFinalize final : public VisitedTaskAction<TaskActionFinalize, TaskActionForRunningTasks> {
 public:
  explicit TaskActionFinalize(const platform::Uuid& rtid) : VisitedTaskAction(kInitiatorSystem, rtid) {}
};

class TaskActionReloadContext final : public VisitedTaskAction<TaskActionReloadContext, TaskActionForRunningTasks> {
 public:
  explicit TaskActionReloadContext(const platform::Uuid& rtid) : VisitedTaskAction(kInitiatorSystem, rtid) {}
};

class TaskActionReloadSettings final : public VisitedTaskAction<TaskActionReloadSettings, TaskActionForRunningTasks> {
 public:
  explicit TaskActionReloadSettings(const platform::Uuid& rtid) : VisitedTaskAction(kInitiatorSystem, rtid) {}
};

// The reports folder changed: every instance moves to a report there.
class TaskActionSwitchJournalController final
    : public VisitedTaskAction<TaskActionSwitchJournalController, TaskAction> {
 public:
  explicit TaskActionSwitchJournalController(std::int32_t initiator)
      : VisitedTaskAction(initiator, task_action_cause::kNone) {}
};

class TaskActionResetReportingSettings final : public VisitedTaskAction<TaskActionResetReportingSettings, TaskAction> {
 public:
  explicit TaskActionResetReportingSettings(std::int32_t initiator)
      : VisitedTaskAction(initiator, task_action_cause::kNone) {}
};

class TaskActionReloadContextForTaskGroup final
    : public VisitedTaskAction<TaskActionReloadContextForTaskGroup, TaskAction> {
 public:
  TaskActionReloadContextForTaskGroup(std::int32_t initiator, TaskType taskType)
      : VisitedTaskAction(initiator, task_action_cause::kNone), taskType_(taskType) {}
  TaskType GetTaskType() const { return taskType_; }

 private:
  TaskType taskType_;
};

class TaskActionReloadSettingsForTaskGroup final
    : public VisitedTaskAction<TaskActionReloadSettingsForTaskGroup, TaskAction> {
 public:
  TaskActionReloadSettingsForTaskGroup(std::int32_t initiator, std::int32_t cause, TaskType taskType)
      : VisitedTaskAction(initiator, cause), taskType_(taskType) {}
  TaskType GetTaskType() const { return taskType_; }

 private:
  TaskType taskType_;
};

class TaskActionResume final : public VisitedTaskAction<TaskActionResume, TaskActionForRunningTasks> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

class TaskActionSuspend final : public VisitedTaskAction<TaskActionSuspend, TaskActionForRunningTasks> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

class TaskActionStop final : public VisitedTaskAction<TaskActionStop, TaskActionForRunningTasks> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

class TaskActionStart final : public VisitedTaskAction<TaskActionStart, TaskActionForRunningTasks> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

class TaskActionCancelPrepare final : public VisitedTaskAction<TaskActionCancelPrepare, TaskActionForRunningTasks> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

// Stops every instance the filter matches.
class TaskActionStopGroupOfTasks final : public VisitedTaskAction<TaskActionStopGroupOfTasks, TaskAction> {
 public:
  TaskActionStopGroupOfTasks(std::int32_t initiator, std::int32_t cause, const TaskFilter& filter)
      : VisitedTaskAction(initiator, cause), filter_(filter) {}
  // Every instance, stored or temporary, of any category whose type shares
  // a bit with `typeMask`.
  TaskActionStopGroupOfTasks(std::int32_t initiator, std::int32_t cause, std::uint32_t typeMask)
      : VisitedTaskAction(initiator, cause), filter_(typeMask, 0, kTaskCategoryUnknown, true, true) {}
  const TaskFilter& GetFilter() const { return filter_; }

 private:
  TaskFilter filter_;
};

// An action that makes an instance of a stored task: the persistent id it
// names, and the runtime id of the instance it prepared (nil until then).
class PersistentTaskAction : public ImpersonatedTaskAction {
 public:
  PersistentTaskAction(std::int32_t initiator, const platform::Uuid& ptid,
                       platform::security::Token callerToken = nullptr)
      : ImpersonatedTaskAction(initiator, task_action_cause::kNone, std::move(callerToken)), ptid_(ptid) {}
  PersistentTaskAction(std::int32_t initiator, std::int32_t cause, const platform::Uuid& ptid,
                       platform::security::Token callerToken = nullptr)
      : ImpersonatedTaskAction(initiator, cause, std::move(callerToken)), ptid_(ptid) {}
  const platform::Uuid& GetPersistentTaskId() const { return ptid_; }
  const platform::Uuid& GetRuntimeTaskId() const { return rtid_; }
  void SetRuntimeTaskId(const platform::Uuid& rtid) { rtid_ = rtid; }

 private:
  platform::Uuid ptid_;
  platform::Uuid rtid_;
};

// Prepares and starts a stored task at once (scheduler, restart, policy).
class TaskActionImmediateStartPersistent final
    : public VisitedTaskAction<TaskActionImmediateStartPersistent, PersistentTaskAction> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

// An instance of a stored task.
class TaskActionPrepareStartPersistent final
    : public VisitedTaskAction<TaskActionPrepareStartPersistent, PersistentTaskAction> {
 public:
  using VisitedTaskAction::VisitedTaskAction;
};

// A temporary task made from the settings the requester sends.
class TaskActionPrepareStartTemporary final
    : public VisitedTaskAction<TaskActionPrepareStartTemporary, ImpersonatedTaskAction> {
 public:
  TaskActionPrepareStartTemporary(std::int32_t initiator, const TaskPersistentInfo& info,
                                  Settings::TaskSettingsHolderPtr settings,
                                  platform::security::Token callerToken = nullptr)
      : VisitedTaskAction(initiator, task_action_cause::kNone, std::move(callerToken)),
        info_(info),
        settings_(std::move(settings)) {}
  const TaskPersistentInfo& GetTaskInfo() const { return info_; }
  const Settings::TaskSettingsHolderPtr& GetSettings() const { return settings_; }
  // The prepared instance (output).
  const platform::Uuid& GetRuntimeTaskId() const { return rtid_; }
  void SetRuntimeTaskId(const platform::Uuid& rtid) { rtid_ = rtid; }

 private:
  TaskPersistentInfo info_;
  Settings::TaskSettingsHolderPtr settings_;
  platform::Uuid rtid_;
};

// One overload per action class; the result travels in the action.
class TaskActionVisitor {
 public:
  virtual ~TaskActionVisitor() = default;
  virtual void ProcessTaskAction(TaskActionDispose& action) = 0;
  virtual void ProcessTaskAction(TaskActionFinalize& action) = 0;
  virtual void ProcessTaskAction(TaskActionSwitchJournalController& action) = 0;
  virtual void ProcessTaskAction(TaskActionResetReportingSettings& action) = 0;
  virtual void ProcessTaskAction(TaskActionReloadContextForTaskGroup& action) = 0;
  virtual void ProcessTaskAction(TaskActionReloadContext& action) = 0;
  virtual void ProcessTaskAction(TaskActionReloadSettingsForTaskGroup& action) = 0;
  virtual void ProcessTaskAction(TaskActionReloadSettings& action) = 0;
  virtual void ProcessTaskAction(TaskActionResume& action) = 0;
  virtual void ProcessTaskAction(TaskActionSuspend& action) = 0;
  virtual void ProcessTaskAction(TaskActionStopGroupOfTasks& action) = 0;
  virtual void ProcessTaskAction(TaskActionStop& action) = 0;
  virtual void ProcessTaskAction(TaskActionStart& action) = 0;
  virtual void ProcessTaskAction(TaskActionImmediateStartPersistent& action) = 0;
  virtual void ProcessTaskAction(TaskActionCancelPrepare& action) = 0;
  virtual void ProcessTaskAction(TaskActionPrepareStartTemporary& action) = 0;
  virtual void ProcessTaskAction(TaskActionPrepareStartPersistent& action) = 0;
};

template <class Derived, class Base>
void VisitedTaskAction<Derived, Base>::Accept(TaskActionVisitor& visitor) {
  visitor.ProcessTaskAction(static_cast<Derived&>(*this));
}

}  // namespace Tarsk::BL
