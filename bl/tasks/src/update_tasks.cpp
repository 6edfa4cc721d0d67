// The update worker tasks of the service and what the tasks of steps share.
#include "tarsk/bl/update_tasks.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "log_text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/settings/task_packages.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;
using detail::Log;

constexpr char kDownloadBasesSource[] = "bl/downloadbasestask";
constexpr char kDownloadComponentsSource[] = "bl/downloadcomponentstask";
constexpr char kTestBasesSource[] = "bl/testbasestask";
constexpr char kRetranslateSource[] = "bl/retranslateupdatestask";

// The worker's result of a download task, when it is of `type`.
template <TaskType Type, class Result>
bool CopyDownloadResult(WPTask& task, Result& result) {
  // The holder is kept in a local for the whole function because `typed` points into it.
  const std::shared_ptr<TaskResultHolderBase> holder = task.QueryTaskResult();
  // The type tag is compared first and the cast confirms the class. A missing holder, another tag
  // or another class all give null, and `result` is then not touched.
  const auto* typed = holder && holder->GetType() == Type ? dynamic_cast<TaskResultHolder<Type>*>(holder.get())
                                                          : nullptr;
  if (!typed) return false;
  result = typed->Result();
  return true;
}

}  // namespace

// ---- DownloadBasesTask -----------------------------------------------------------------------

DownloadBasesTask::DownloadBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                     const platform::Uuid& runtimeTaskId, std::wstring label, ProductInfo product,
                                     WPManager* wpManager, WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource,
                         kDownloadBasesSource, 19),
      label_(std::move(label)),
      product_(std::move(product)) {}

std::shared_ptr<Quenta::Serialization::IContainer> DownloadBasesTask::GetSettingsForReport() {
  // SetSettings can replace the settings from another thread, so the copy for the package is made
  // under the lock.
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::UpdateBasesTaskPackage{settings_, {}});
}

void DownloadBasesTask::PrepareContext(std::vector<std::uint8_t>& context) {
  // The worker learns from this what settings do not carry: the product and the label, which the
  // bases update sets to the run's download folder.
  context = WriteHostInfo(BuildDownloadBasesHostInfo(product_, label_));
}

void DownloadBasesTask::Accept(TaskVisitorBase& visitor) {
  // Offers the concrete type first and falls back to the general worker task.
  if (!OfferTo<DownloadBasesTask>(visitor, *this)) WPTask::Accept(visitor);
}

bool DownloadBasesTask::GetDownloadResult(DownloadBasesResult& result) {
  return CopyDownloadResult<kDownloadBasesTaskType>(*this, result);
}

// ---- DownloadComponentsTask ------------------------------------------------------------------

DownloadComponentsTask::DownloadComponentsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                               const platform::Uuid& runtimeTaskId, std::wstring label,
                                               ProductInfo product, WPManager* wpManager, WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource,
                         kDownloadComponentsSource, 20),
      label_(std::move(label)),
      product_(std::move(product)) {}

std::shared_ptr<Quenta::Serialization::IContainer> DownloadComponentsTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::UpdateComponentsTaskPackage{settings_, {}});
}

void DownloadComponentsTask::PrepareContext(std::vector<std::uint8_t>& context) {
  // Like the bases download, but with the host info of the components download; the label is again
  // the run's folder.
  context = WriteHostInfo(BuildDownloadComponentsHostInfo(product_, label_));
}

bool DownloadComponentsTask::GetDownloadResult(DownloadComponentsResult& result) {
  return CopyDownloadResult<kDownloadComponentsTaskType>(*this, result);
}

// ---- TestBasesTask ----------------------------------------------------------------------------

TestBasesTask::TestBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                             const platform::Uuid& runtimeTaskId, WPManager* wpManager, WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource,
                         kTestBasesSource, 18) {}

void TestBasesTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<TestBasesTask>(visitor, *this)) WPTask::Accept(visitor);
}

// ---- RetranslateUpdatesTask ------------------------------------------------------------------

RetranslateUpdatesTask::RetranslateUpdatesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                               const platform::Uuid& runtimeTaskId, ProductInfo product,
                                               WPManager* wpManager, WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource,
                         kRetranslateSource, 20),
      product_(std::move(product)) {}

std::shared_ptr<Quenta::Serialization::IContainer> RetranslateUpdatesTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::RetranslateUpdatesTaskPackage{settings_, {}});
}

void RetranslateUpdatesTask::PrepareContext(std::vector<std::uint8_t>& context) {
  // There is no label here, in contrast to the two downloads: the product is the whole of the host
  // info.
  context = WriteHostInfo(BuildRetranslateHostInfo(product_));
}

// ---- StepTask ---------------------------------------------------------------------------------

StepTask::StepTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                   WPManager* wpManager, WPEventSource* eventSource, const char* name, const char* source)
    : CompoundMultiStepTask(std::move(sync), persistentTaskId, runtimeTaskId),
      wpManager_(wpManager),
      eventSource_(eventSource),
      name_(name),
      source_(source) {}

// The other half of AwaitStartSettled. It frees the first step from its wait, then tells the
// callback whether that step was queued at all. The two locks are taken one after the other, never
// nested, and neither is held during the callback.
void StepTask::WhenStartSettled(std::function<void(bool)> settled) {
  bool started = false;
  {
    std::lock_guard lock(*GetSyncObject());
    started = startQueued_;
  }
  {
    std::lock_guard lock(settledLock_);
    // Set even if the start failed; the flag says that the outcome is known, not that it was good.
    settled_ = true;
  }
  settledAsked_.notify_all();
  settled(started);
}

// Waits for one second at most, then goes on regardless, so a start that nobody settles delays the
// first step but cannot block it. If the flag is already set it returns at once.
void StepTask::AwaitStartSettled() {
  std::unique_lock lock(settledLock_);
  settledAsked_.wait_for(lock, std::chrono::seconds(1), [this] { return settled_; });
}

// Throws unless the task is freshly prepared, so a run cannot be started twice. A failure to queue
// the first step is not thrown: it is reported as an event and the state becomes failed.
void StepTask::StartSteps(std::function<void()> first) {
  std::lock_guard lock(*GetSyncObject());
  if (GetState() != kTaskStatePreparedToStart) throw InvalidOperationError(source_, 182);
  // Set before the work is queued. The work may begin at once on another thread, but its first
  // report needs this lock and so finds the starting state already in place.
  SetState(kTaskStateStarting);
  step_ = 0;
  int error = 0;
  // The flag is kept for WhenStartSettled, which passes it to its callback.
  startQueued_ = QueueWork(std::move(first), error);
  if (!startQueued_) {
    NORVA_LOG(Log(), 200, std::string(name_) + "::Start", "failed to run the first step, win32error=" << error);
    ReportError(Win32Error(static_cast<std::uint32_t>(platform::StatusFromErrno(error)), source_, __LINE__));
    SetState(kTaskStateFailed);
  }
}

void StepTask::StopSteps(bool stopSubtask) {
  std::lock_guard lock(*GetSyncObject());
  const TaskState state = GetState();
  // A task still starting, already stopping or ended cannot be stopped; the caller gets an
  // exception and the state stays as it is.
  if (state != kTaskStateRunning && state != kTaskStateSuspended) throw InvalidOperationError(source_, 317);
  // Must precede the subtask's Stop: a completion that arrives from now on has to find the
  // stopping state, so that the next step is not begun.
  SetState(kTaskStateStopping);
  // With no subtask to stop, the step in hand runs on and the handler of its end settles the final
  // state.
  if (!stopSubtask || !subtask_) return;
  try {
    subtask_->Stop();
  } catch (const BasicError& e) {
    // The error is not passed to the caller: the task stays in the stopping state until the
    // subtask reports its own end.
    NORVA_LOG(Log(), 200, std::string(name_) + "::Stop", "error occured: " << e.GetFullDescription());
  }
}

// Takes no lock itself; the callers hold it. Ended runs are let through, so their last figures can
// still be read.
void StepTask::CheckStatisticsAllowed() const {
  const TaskState state = GetState();
  if (state == kTaskStatePreparedToStart || state == kTaskStateStarting || state == kTaskStateDisposed) {
    throw InvalidOperationError(source_, 391);
  }
}

// False, without an exception, when there is no subtask or when it refuses, for instance because
// it is too early for statistics.
bool StepTask::QuerySubtask(std::uint8_t& percent, std::int64_t& finish, Statistics::TaskStatisticsHolderBase& into) {
  std::lock_guard lock(*GetSyncObject());
  if (!subtask_) return false;
  try {
    subtask_->QueryStatistics(percent, finish, into);
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(Log(), 200, std::string(name_) + "::QueryStatistics",
              "can't get statistics from download task, error=" << e.GetFullDescription());
    return false;
  }
}

void StepTask::DownloadProgress(std::uint8_t& percent, std::int64_t& finish,
                                Statistics::TaskStatisticsHolderBase& figures) {
  std::uint8_t downloaded = 0;
  std::int64_t downloadFinish = -1;
  const bool told = QuerySubtask(downloaded, downloadFinish, figures);
  // Maps the download's 0 to 100 onto 5 to 95, which leaves room for the steps around it: 0 gives
  // 5, 50 gives 45 + 5 = 50, and 100 gives 95. The product is computed as int, so it does not
  // overflow the byte.
  percent = told ? static_cast<std::uint8_t>(downloaded * 90 / 100 + 5) : 5;
  finish = told ? downloadFinish + 5 : -1;
}

// The subtask decides whether the crash concerns it. No subtask, or an error while asking, counts
// as not handled.
bool StepTask::PassCrash(std::int32_t pid, bool recoveryAllowed) {
  std::lock_guard lock(*GetSyncObject());
  if (!subtask_) return false;
  try {
    return subtask_->OnWPCrashed(pid, recoveryAllowed);
  } catch (const BasicError& e) {
    NORVA_LOG(Log(), 200, std::string(name_) + "::OnWPCrashed", "error occured: " << e.GetFullDescription());
    return false;
  }
}

bool StepTask::StartSubtask(TaskPtr subtask) {
  std::lock_guard lock(*GetSyncObject());
  try {
    subtask->SetRunAsToken(GetRunAsToken());
    // A copy of the pointer is attached, so that the local one can still be compared after a
    // failure. Attaching precedes Start because the subtask may report states before Start
    // returns.
    Attach(subtask);
    subtask->Start();
    return true;
  } catch (const Quenta::Error& e) {
    // The service's own errors are reported as they are; other exceptions are wrapped in a product
    // error with the code -1.
    NORVA_LOG(Log(), 200, std::string(name_) + "::Start", "error occured: " << e.GetFullDescription());
    ReportError(e);
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, std::string(name_) + "::Start", "error occured: " << detail::ErrorText(e));
    ReportError(ProductError(-1, e.what(), source_, __LINE__));
  }
  // The subtask may not be the attached one any more: the failure may have come before Attach, or
  // a state reported during Start may have detached it.
  if (subtask_ == subtask) {
    subtask_->SetObserver(nullptr);
    subtask_.reset();
  }
  // The state is left to the caller, which sets it to failed.
  return false;
}

// A step that cannot be queued would never report an end, so the failure is reported and the run
// is ended here.
void StepTask::QueueStep(std::function<void()> work, const char* what) {
  std::lock_guard lock(*GetSyncObject());
  int error = 0;
  if (QueueWork(std::move(work), error)) return;
  NORVA_LOG(Log(), 200, std::string(name_) + "::OnTaskStateChanged", what << ", win32error=" << error);
  ReportError(Win32Error(static_cast<std::uint32_t>(platform::StatusFromErrno(error)), source_, __LINE__));
  SetState(kTaskStateFailed);
}

// Relies on the lock being held by OnTaskStateChanged, as it reads the state and sets the step
// without locking. The caller must have taken the subtask's result already, because Detach
// disposes of it.
void StepTask::NextStepAfterSubtask(std::int32_t next, std::function<void()> work, const char* what) {
  Detach();
  // A stop that came too late to reach the subtask takes effect here, between two steps.
  if (GetState() == kTaskStateStopping) {
    SetState(kTaskStateStopped);
    return;
  }
  // Changed before queueing, so that the new work's reports are read as those of the new step.
  step_ = next;
  QueueStep(std::move(work), what);
}

// True means that the folder is ready and the caller may go on to the next step. In the other
// cases the state has been dealt with here.
bool StepTask::OnFolderStep(TaskState state) {
  switch (state) {
    case kTaskStateStarting:
    case kTaskStateStopping:
    case kTaskStateSuspending:
    case kTaskStateResuming:
      // The states in between are set by StartSteps and StopSteps themselves, so a report of them
      // adds nothing.
      return false;
    case kTaskStateRunning:
    case kTaskStateStopped:
    case kTaskStateSuspended:
    case kTaskStateFailed:
      SetState(state);
      return false;
    case kTaskStateCompleted:
      // The folder step cannot be interrupted, so a stop requested during it is honoured once the
      // folder is done.
      if (GetState() != kTaskStateStopping) return true;
      SetState(kTaskStateStopped);
      return false;
    default:
      LogUnexpected(step_, state);
      return false;
  }
}

// True when the subtask has completed; it is then still attached, so that the caller can read its
// result before detaching it. `figures` is null for a step whose statistics are not kept, such as
// the test.
bool StepTask::OnSubtaskStep(TaskState state, Statistics::TaskStatisticsHolderBase* figures) {
  // Just the figures matter here; percent and finish time are required by the call and thrown
  // away.
  auto collect = [&] {
    std::uint8_t percent = 0;
    std::int64_t finish = -1;
    if (figures) QuerySubtask(percent, finish, *figures);
  };
  switch (state) {
    case kTaskStateStarting:
    case kTaskStateRunning:
    case kTaskStateStopping:
    case kTaskStateSuspending:
    case kTaskStateResuming:
      // The subtask's start must not show outside: the task as a whole has been running since its
      // folder step.
      return false;
    case kTaskStateStopped:
    case kTaskStateFailed:
      // Collected before Detach, since there is nobody to ask afterwards. The ended run can thus
      // still show how far the download got.
      collect();
      Detach();
      SetState(state);
      return false;
    case kTaskStateSuspended:
      // The task takes on the state, but the subtask stays attached because it is not over.
      SetState(state);
      return false;
    case kTaskStateCompleted:
      collect();
      return true;
    default:
      LogUnexpected(step_, state);
      return false;
  }
}

// The last step's outcome is the outcome of the run, even if a stop was requested in the meantime.
// The step's start is ignored, as the task is already running.
void StepTask::OnLastStep(TaskState state) {
  switch (state) {
    case kTaskStateStarting:
    case kTaskStateRunning:
      break;
    case kTaskStateStopped:
    case kTaskStateFailed:
    case kTaskStateCompleted:
      SetState(state);
      break;
    default:
      LogUnexpected(step_, state);
  }
}

// A run of steps cannot be suspended or resumed on request, whatever its state. It can still take
// on a suspended state that its subtask reports.
void StepTask::Suspend() { throw InvalidOperationError(source_, 302); }
void StepTask::Resume() { throw InvalidOperationError(source_, 308); }

void StepTask::Dispose() {
  std::lock_guard lock(*GetSyncObject());
  const TaskState state = GetState();
  // Only an ended run may be disposed of; in other states this throws and leaves the subtask
  // attached.
  if (state != kTaskStateStopped && state != kTaskStateFailed && state != kTaskStateCompleted) {
    throw InvalidOperationError(source_, 346);
  }
  Detach();
}

// The pointer is copied under the lock and the call made after this method has released it. The
// copy keeps the subtask alive even if another thread detaches it in between.
void StepTask::OnBeforeDispose() {
  TaskPtr subtask;
  {
    std::lock_guard lock(*GetSyncObject());
    subtask = subtask_;
  }
  if (subtask) subtask->OnBeforeDispose();
}

// The subtask's events arrive here because Attach makes this task its observer; they go on to this
// task's own observer, whether logged or not.
void StepTask::OnTaskEvent(const Events::EventPtr& event) {
  // A failure that names what it is about (the update key that cannot be
  // used, or that a source's index does not verify with) says so in the
  // service's log too.
  if (const auto* failed = dynamic_cast<const Events::UpdateErrorEvent*>(event.get());
      failed && !failed->object.empty()) {
    NORVA_LOG(Log(), 300, std::string(name_) + "::OnTaskEvent",
              "update error, reason " << failed->reason << ": " << failed->object);
  }
  Report(event);
}

void StepTask::Report(Events::EventPtr event) {
  std::lock_guard lock(*GetSyncObject());
  // The observer is called with the lock held, so its removal cannot slip in between the check and
  // the call. With no observer the event is dropped.
  if (TaskObserver* observer = GetObserver()) observer->OnTaskEvent(event);
}

void StepTask::ReportError(const Quenta::Error& error) {
  Report(std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), error));
}

// The subtask must not be null, as it is used at once. From here on its states and events come to
// this task.
void StepTask::Attach(TaskPtr subtask) {
  std::lock_guard lock(*GetSyncObject());
  subtask_ = std::move(subtask);
  subtask_->SetObserver(this);
}

void StepTask::Detach() {
  std::lock_guard lock(*GetSyncObject());
  if (!subtask_) return;
  // The member is emptied before the subtask is called, so anything that comes back to this task
  // during the disposal finds no subtask and cannot detach it twice. The local pointer keeps it
  // alive until the end.
  const TaskPtr subtask = std::move(subtask_);
  subtask_.reset();
  // The observer is removed first, so that nothing the subtask reports while it is disposed of is
  // taken for progress of the step.
  subtask->SetObserver(nullptr);
  try {
    subtask->OnBeforeDispose();
    subtask->Dispose();
  } catch (...) {
    // An error here is logged and goes no further, because the callers still have to set the state
    // or begin the next step.
    NORVA_LOG(Log(), 200, std::string(name_) + "::Detach",
              "failed to dispose of the subtask, rtid=" << IdText(GetRuntimeTaskId())
                                                        << ", error=" << CurrentErrorText());
  }
}

bool StepTask::QueueWork(std::function<void()> work, int& error) {
  // The queued work captures the bare `this`. The shared pointer held beside it keeps the task
  // alive until the work is over, even if its owners have let it go.
  std::shared_ptr<CompoundMultiStepTask> self = weak_from_this().lock();
  if (!self) {
    error = EINVAL;  // a task not owned by a shared pointer cannot outlive the call
    return false;
  }
  const std::string where = std::string(name_) + "::QueueWork";
  return detail::RunCountedWork(
      [self = std::move(self), work = std::move(work), where] {
        // An exception must not leave the work item. It is logged here without a change of state,
        // so a step has to report its expected failures itself through OnTaskStateChanged.
        try {
          work();
        } catch (...) {
          NORVA_LOG(Log(), 200, where,
                    "work item failed, rtid=" << IdText(self->GetRuntimeTaskId()) << ", error=" << CurrentErrorText());
        }
      },
      error);
}

void StepTask::LogUnexpected(std::int32_t step, TaskState state) {
  NORVA_LOG(Log(), 200, std::string(name_) + "::OnTaskStateChanged",
            "unexpected task state, step=" << step << ", subtask state=" << state);
}

// Gives a restored task the state that fits its subtask's, then replays that state where the step
// has to act on it. The step and subtask_ must be set before the call, since the replay uses both.
bool StepTask::TakeOverState(Task& subtask, const char* stepName) {
  const TaskState s = subtask.GetState();
  switch (s) {
    case kTaskStateStarting:
      // A subtask exists only after the folder step, so the task itself is already running even
      // while its subtask is starting.
      RestoreStates(kTaskStateRunning, kTaskStateStarting);
      OnTaskStateChanged(s);
      return true;
    case kTaskStateRunning:
      RestoreStates(kTaskStateRunning, kTaskStateStarting);
      return true;
    case kTaskStateFailed:
    case kTaskStateCompleted:
      // The task is first put back to running and then told of the end, so the usual handling
      // follows: a completed download, for example, has its result read and the next step begun,
      // as in a run that was never interrupted.
      RestoreStates(kTaskStateRunning, kTaskStateStarting);
      OnTaskStateChanged(s);
      return true;
    case kTaskStateStopping:
    case kTaskStateSuspending:
    case kTaskStateSuspended:
    case kTaskStateResuming:
      // In these states the task mirrors its subtask, including the state before.
      RestoreStates(s, subtask.GetPreviousState());
      OnTaskStateChanged(s);
      return true;
    case kTaskStateStopped:
      // The task is put into stopping so that the replayed state ends it as stopped by the normal
      // path.
      RestoreStates(kTaskStateStopping, kTaskStateRunning);
      OnTaskStateChanged(s);
      return true;
    default:
      NORVA_LOG(Log(), 200, std::string(name_) + "::RestoreState",
                "unexpected subtask state, step=" << stepName << ", state=" << s);
      // The task's own states are untouched here; RestoreState then lets the subtask go and
      // answers false as well.
      return false;
  }
}

}  // namespace Tarsk::BL
