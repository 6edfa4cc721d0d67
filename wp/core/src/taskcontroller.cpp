/*
 * Leads one task through its states and reports them as events. A request such as Stop checks the
 * transition under lock_, enters a passing state and queues the operation on jobs_; RunWork then
 * calls the task and enters the state that follows, or the failed one. The task answers through
 * the observer methods, whose state changes go through jobs_ as well, while its events are
 * filtered and published directly. lock_ guards the states, the filter and the quality profile,
 * and is not held while a queued operation runs.
 */
#include "wp/taskcontroller.h"

#include "platform/text.h"
#include "quenta/util/impersonation.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "wp/drivercheck.h"
#include "wp/errors.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace {

constexpr char kSource[] = "wp\\taskcontroller";
// How long a restore point waits for the reports published before it.
constexpr std::chrono::seconds kRestorePointWait{20};
using Code = WorkingProcessErrorCode;

std::string Id(const Uuid& id) { return platform::text::UuidToString(id); }

}  // namespace

// Swapping keeps the time under the lock short: the old bytes end up in the parameter, which is
// destroyed after the lock is released.
void RestoreContext::Set(std::vector<std::uint8_t> context) {
  std::lock_guard lock(lock_);
  context_.swap(context);
}

// Returns a copy, so a later Set does not disturb a caller still reading it.
std::vector<std::uint8_t> RestoreContext::Get() const {
  std::lock_guard lock(lock_);
  return context_;
}

TaskController::TaskController(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, std::int32_t taskType,
                               std::unique_ptr<Task> task, const EventFilterSet& filters, ControllerServices services)
    : task_(std::move(task)),
      services_(services),
      persistentTaskId_(persistentTaskId),
      runtimeTaskId_(runtimeTaskId),
      taskType_(taskType),
      filter_(filters.CloneFor(taskType)),
      jobs_(services.pool) {
  // Comes after the members are built, because from here on the task may call back into this
  // object.
  task_->SetObserver(this);
  // Set directly rather than through SwitchState, so no event is sent for the initial state.
  current_ = kTaskStatePreparedToStart;
}

// Takes the task down in two rounds. The first makes sure that no queued work still uses the task
// when it is destroyed; the second clears what the task queued during its own destruction. lock_
// is taken only at the end, because the jobs waited for need it themselves.
TaskController::~TaskController() {
  NORVA_LOG_TEXT(GetLogger_wp(), 500, "TaskController dtor - begin; rtid=" << Id(runtimeTaskId_));
  jobs_.stop();
  jobs_.wait_idle();
  task_.reset();
  // What the task queued while it went (a late completion) never runs.
  jobs_.stop();
  jobs_.wait_idle();
  std::lock_guard lock(lock_);
  SwitchState(kTaskStateDisposed);
}

// The table of moves a request may start from, consulted by Begin. A task that is prepared but not
// started can only start, so Stop is refused there. Stopped, failed and completed tasks fall to
// the default and accept nothing more.
bool TaskController::IsTransitionAllowed(TaskState from, TaskState to) {
  switch (from) {
    case kTaskStatePreparedToStart: return to == kTaskStateStarting;
    case kTaskStateStarting: return to == kTaskStateRunning || to == kTaskStateFailed;
    case kTaskStateRunning:
      return to == kTaskStateStopping || to == kTaskStateSuspending || to == kTaskStateReloading ||
             to == kTaskStateFailed || to == kTaskStateCompleted || to == kTaskStateRecovering;
    case kTaskStateRecovering:
      return to == kTaskStateRunning || to == kTaskStateStopping || to == kTaskStateReloading ||
             to == kTaskStateFailed || to == kTaskStateCompleted;
    case kTaskStateStopping: return to == kTaskStateStopped || to == kTaskStateFailed || to == kTaskStateCompleted;
    case kTaskStateSuspending: return to == kTaskStateSuspended || to == kTaskStateFailed;
    case kTaskStateSuspended:
      return to == kTaskStateStopping || to == kTaskStateResuming || to == kTaskStateReloading ||
             to == kTaskStateFailed;
    case kTaskStateResuming: return to == kTaskStateRunning || to == kTaskStateFailed;
    case kTaskStateReloading:
      return to == kTaskStateRunning || to == kTaskStateSuspended || to == kTaskStateRecovering ||
             to == kTaskStateFailed;
    default: return false;
  }
}

// Needs lock_ held by the caller, so that the check and the switch are one step. Throws before
// anything changes, and `line` ends up in the error. The state left behind is returned for
// ReloadParams, which has to come back to it.
TaskState TaskController::Begin(TaskState first, std::uint32_t line) {
  if (!IsTransitionAllowed(current_, first)) throw WorkingProcessError(Code::kTransitionNotAllowed, kSource, line);
  const TaskState before = current_;
  SwitchState(first);
  return before;
}

void TaskController::Start() {
  std::lock_guard lock(lock_);
  Begin(kTaskStateStarting, 68);
  // The start runs as whoever the calling thread runs as.
  Quenta::security::Token token = Quenta::security::GetCallingThreadToken();
  Task* task = task_.get();
  Queue(
      [task, token] {
        // The work runs on a pool thread, which takes on the caller's token just for this call and
        // gives it up again in Revert.
        Quenta::security::ThreadImpersonation as(token);
        task->Start();
        as.Revert();
      },
      Step{kTaskStateRunning, static_cast<std::uint32_t>(Code::kStartFailed), 0, true});
}

void TaskController::Stop() {
  std::lock_guard lock(lock_);
  Begin(kTaskStateStopping, 84);
  // Drops work that is queued but not begun, such as a context reload, so that the stop does not
  // wait behind it. It has to come before Queue, or it would drop the stop itself.
  jobs_.stop();
  Task* task = task_.get();
  Queue([task] { task->Stop(); }, Step{kTaskStateStopped, static_cast<std::uint32_t>(Code::kStopFailed), 371});
}

void TaskController::Suspend() {
  std::lock_guard lock(lock_);
  Begin(kTaskStateSuspending, 102);
  Task* task = task_.get();
  Queue([task] { task->Suspend(); }, Step{kTaskStateSuspended, static_cast<std::uint32_t>(Code::kSuspendFailed), 393});
}

void TaskController::Resume() {
  std::lock_guard lock(lock_);
  Begin(kTaskStateResuming, 118);
  Task* task = task_.get();
  Queue([task] { task->Resume(); }, Step{kTaskStateRunning, static_cast<std::uint32_t>(Code::kResumeFailed), 414});
}

void TaskController::ReloadParams(ContainerPtr settings) {
  std::lock_guard lock(lock_);
  // Remembers where the reload has to end: a suspended task goes back to suspended and a running
  // one to running.
  reloadReturn_ = Begin(kTaskStateReloading, 134);
  Task* task = task_.get();
  // The state in this step only differs from kTaskStateUnknown, so that RunWork switches at all;
  // with the reload flag set it uses reloadReturn_ instead.
  Queue([task, settings] { task->ReloadParams(*settings); },
        Step{kTaskStateReloading, static_cast<std::uint32_t>(Code::kReloadFailed), 438, false, true});
}

// Makes no transition and checks none. With kTaskStateUnknown as the next state, success leaves
// the state alone, but an exception still ends in the failed state.
void TaskController::ReloadContext(ContainerPtr context) {
  std::lock_guard lock(lock_);
  Task* task = task_.get();
  Queue([task, context] { task->ReloadContext(*context); },
        Step{kTaskStateUnknown, static_cast<std::uint32_t>(Code::kReloadFailed), 459});
}

void TaskController::Queue(std::function<void()> operation, Step step) {
  // The job holds `this`, which is why the destructor waits for jobs_ to become idle.
  jobs_.schedule([this, operation = std::move(operation), step] { RunWork(operation, step); });
}

// Runs one queued operation and settles the state afterwards. The operation is called without
// lock_, since the task may call observer methods that take it.
void TaskController::RunWork(const std::function<void()>& operation, const Step& step) {
  const auto code = static_cast<Code>(step.failCode);
  const DriverCheck touchesFiles;
  try {
    operation();
    if (step.after != kTaskStateUnknown) {
      std::lock_guard lock(lock_);
      SwitchState(step.reload ? reloadReturn_ : step.after);
    }
    return;
  } catch (const WorkingProcessError& e) {
    // Bases that fail to load at start are reported by an event of their own in place of the
    // internal error; the task still ends as failed below.
    if (step.start && e.code() == static_cast<std::uint32_t>(Code::kBasesLoadFailed)) {
      OnTaskEvent(std::make_shared<Events::AVBasesCorruptedEvent>(runtimeTaskId_));
    } else {
      // The original error goes along as the cause, while the code names the step that failed.
      OnInternalError(WorkingProcessError(code, kSource, step.start ? 343 : step.failLine, {}, &e));
    }
  } catch (const Tarsk::BasicError& e) {
    OnInternalError(WorkingProcessError(code, kSource, step.start ? 350 : step.failLine, {}, &e));
  } catch (...) {
    // A task that fails in another way has failed all the same: left in its
    // transient state it would never be heard of again.
    OnInternalError(WorkingProcessError(code, kSource, step.start ? 350 : step.failLine, Quenta::CurrentErrorText()));
  }
  // The handlers above all lead here. The lock is taken only now because reporting the error takes
  // it too, and so the error goes out ahead of the failed state.
  std::lock_guard lock(lock_);
  SwitchState(kTaskStateFailed);
}

// Called with lock_ held. Entering the current state again does nothing, so no second event goes
// out. Both states are set before the event is built, and an exception while sending is only
// logged: the change stands even if nobody hears of it.
void TaskController::SwitchState(TaskState state) {
  if (state == current_) return;
  previous_ = current_;
  current_ = state;
  NORVA_LOG(GetLogger_wp(), 500, "TaskController::SwitchState()",
            "rtid=" << Id(runtimeTaskId_) << "; prevState=" << previous_ << "; curState=" << current_);
  // This state comes from the destructor and is not announced.
  if (state == kTaskStateDisposed) return;
  try {
    Send(std::make_shared<Events::TaskStateEvent>(runtimeTaskId_, current_, previous_, 0), kMandatoryQoS);
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "TaskController::SwitchState()", "Unexpected exception: " << Quenta::ErrorText(e));
  }
}

bool TaskController::Send(Events::EventPtr event, EventQoS quality) {
  return services_.events.Publish(std::move(event), quality);
}

void TaskController::OnInternalError(const Quenta::Error& error) {
  NORVA_LOG(GetLogger_wp(), 200, "TaskController::OnInternalError()", "error: " << error.GetFullDescription());
  auto event = std::make_shared<Events::TaskInternalErrorEvent>(runtimeTaskId_, error);
  try {
    // PassesEventFilter takes lock_ itself, so RunWork calls this method without holding it.
    if (PassesEventFilter(*event)) Send(std::move(event), EventQoS{1, EventQoS::kRefuse});
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "TaskController::OnInternalError()",
              "Unexpected exception: " << Quenta::ErrorText(e));
  }
}

std::shared_ptr<const TaskStatistics> TaskController::GetStatistics() {
  std::lock_guard lock(lock_);
  // The task is asked with lock_ held, so it must answer without waiting for a job that needs the
  // lock.
  return task_->GetStatistics();
}

// One lock covers the whole answer, so the state and the previous state belong to the same change.
void TaskController::GetRuntimeInfo(TaskRuntimeInfo& info) {
  std::lock_guard lock(lock_);
  info.persistentTaskId = persistentTaskId_;
  info.runtimeTaskId = runtimeTaskId_;
  info.taskType = taskType_;
  info.state = current_;
  info.previousState = previous_;
  info.completePercent = task_->GetCompletePercent();
  info.estimatedFinishTime = task_->GetEstimatedFinishTime();
}

ContainerPtr TaskController::GetResult() {
  std::lock_guard lock(lock_);
  // A stopped or failed task has no result to give; asking for one throws.
  if (current_ != kTaskStateCompleted) throw WorkingProcessError(Code::kResultNotAvailable, kSource, 552);
  return task_->GetResult();
}

// Passes straight to the task without lock_, so the call can overlap queued work and the task has
// to guard its own context.
void TaskController::GetRestoreContext(std::vector<std::uint8_t>& context) { task_->GetRestoreContext(context); }

void TaskController::ResetEventFilter(const EventFilterSet& filters) {
  std::lock_guard lock(lock_);
  // The controller keeps its own copy for its task type; replacing it under the lock means an
  // event is judged by the old filter or the new one, never by a mix.
  filter_ = filters.CloneFor(taskType_);
}

bool TaskController::PassesEventFilter(const Events::Event& event) {
  std::lock_guard lock(lock_);
  return filter_->Accept(event);
}

void TaskController::SetQosProfile(const EventQoS& quality) {
  std::lock_guard lock(lock_);
  quality_ = quality;
}

void TaskController::OnTaskCompleted() {
  // The change is queued, so the task's thread does not wait for lock_ here.
  jobs_.schedule([this] {
    std::lock_guard lock(lock_);
    SwitchState(kTaskStateCompleted);
  });
}

void TaskController::OnTaskFailed() {
  NORVA_LOG(GetLogger_wp(), 200, "TaskController::OnTaskFailed()",
            "TaskType=" << taskType_ << "; ptid=" << Id(persistentTaskId_) << "; rtid=" << Id(runtimeTaskId_));
  jobs_.schedule([this] {
    std::lock_guard lock(lock_);
    SwitchState(kTaskStateFailed);
  });
}

void TaskController::OnProtectionInterrupted(bool interrupted) {
  jobs_.schedule([this, interrupted] {
    std::lock_guard lock(lock_);
    // An interruption counts only for a running task and a restoration only for a recovering one.
    // A second interruption in a row, or news for a suspended task, therefore changes nothing.
    const TaskState from = interrupted ? kTaskStateRunning : kTaskStateRecovering;
    const TaskState to = interrupted ? kTaskStateRecovering : kTaskStateRunning;
    // During a reload the news changes where the reload returns to.
    TaskState& state = current_ == kTaskStateReloading ? reloadReturn_ : current_;
    if (state != from) return;
    NORVA_LOG(GetLogger_wp(), interrupted ? 300 : 400, "TaskController::OnProtectionInterrupted()",
              "rtid=" << Id(runtimeTaskId_) << (interrupted ? "; protection interrupted" : "; protection restored"));
    // During a reload only the target is changed, without an event: a reload that began in running
    // then ends in recovering, and RunWork announces that once. Outside a reload the change is
    // visible now and has to go through SwitchState.
    if (&state == &reloadReturn_) {
      reloadReturn_ = to;
    } else {
      SwitchState(to);
    }
  });
}

bool TaskController::OnTaskEvent(Events::EventPtr event) {
  if (!event) return false;
  EventQoS quality;
  {
    std::lock_guard lock(lock_);
    // The filter and the quality are read under one lock; false tells the task that the event was
    // not passed on.
    if (!filter_->Accept(*event)) return false;
    quality = quality_;
  }
  // Outside the lock: a publisher of policy 2 may wait for room.
  return Send(std::move(event), quality);
}

// Skips both the filter and the task's quality profile, so neither setting can hold such an event
// back.
bool TaskController::OnMandatoryTaskEvent(Events::EventPtr event) {
  if (!event) return false;
  return Send(std::move(event), kMandatoryQoS);
}

// Repeats the present state with the same value as current and previous. SwitchState would send
// nothing here, as it ignores a change to the same state.
void TaskController::NotifyPending() {
  NORVA_LOG(GetLogger_wp(), 500, "TaskController::NotifyPending()", "rtid=" << Id(runtimeTaskId_));
  TaskState state;
  {
    std::lock_guard lock(lock_);
    state = current_;
  }
  if (!Send(std::make_shared<Events::TaskStateEvent>(runtimeTaskId_, state, state, 0), kMandatoryQoS)) {
    NORVA_LOG(GetLogger_wp(), 300, "TaskController::NotifyPending()", "Failed to send pending event");
  }
}

void TaskController::OnSendRestoreContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) {
  try {
    // A point names what is done, and a worker that takes the run over
    // starts after it: it goes once the reports of what it names have left,
    // so that a worker killed now loses none of them. While no service
    // takes events (it went away) the point goes all the same, as the only
    // one there may be: the worker that takes the run over sends the rows of
    // the objects it names again.
    if (!services_.events.WaitUntilDelivered(kRestorePointWait))
      NORVA_LOG(GetLogger_wp(), 300, "TaskController::OnSendRestoreContext()",
                "rtid=" << Id(runtimeTaskId_) << " - the reports before it were not delivered");
    services_.restoreContexts.SaveRestoreContext(runtimeTaskId, context);
  } catch (const std::exception& e) {
    // The error ends here, so a restore point that could not be saved does not disturb the task
    // that sent it.
    NORVA_LOG(GetLogger_wp(), 200, "TaskController::OnSendRestoreContext()",
              "rtid=" << Id(runtimeTaskId_) << " - " << Quenta::ErrorText(e));
  }
}

}  // namespace Tarsk::WP
