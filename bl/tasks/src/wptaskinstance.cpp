/*
 * Keeps the state of one task instance and forwards operations on it to the worker process behind
 * its proxy. An instance must get its proxy first, which makes it PreparedToStart, and can then be
 * started. Most operations check the state, call the worker and enter a transitional state only if
 * the worker accepts; the state that follows arrives later through SetState. Starting is
 * different: the state changes before the call and is put back if the call fails, and a change
 * counter shows whether anything else happened in between. There is no locking here, so callers
 * must serialize access to the state.
 */
#include "tarsk/bl/wptaskinstance.h"

#include <algorithm>
#include <utility>

#include "tarsk/bl/system_helpers.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL {

namespace {

// "WPTaskInstance::<operation>: <text>".
#define NORVA_WPI_LOG(level, operation, ...) \
  NORVA_LOG(GetServiceLogger(), level, "WPTaskInstance::" operation, __VA_ARGS__)

}  // namespace

WPTaskInstance::WPTaskInstance(TaskType taskType, const platform::Uuid& persistentTaskId,
                               const platform::Uuid& runtimeTaskId)
    : taskType_(taskType), persistentTaskId_(persistentTaskId), runtimeTaskId_(runtimeTaskId) {}

// Zero means that no worker is attached.
std::int32_t WPTaskInstance::GetProcessId() const { return proxy_ ? proxy_->GetProcessId() : 0; }

void WPTaskInstance::ChangeState(TaskState state) {
  previousState_ = state_;
  state_ = state;
  // Counts calls, not differences: setting the same state again still makes an earlier stamp
  // stale.
  ++stateChanges_;
}

// The line is the caller's, so the error points at the operation that needed the worker.
WPProxy& WPTaskInstance::Worker(std::uint32_t line) {
  if (!proxy_) throw NoProxyError(kSource, line);
  return *proxy_;
}

void WPTaskInstance::AttachProxy(std::shared_ptr<WPProxy> proxy) {
  // This allows one attachment only, since the state leaves Unknown below. The proxy therefore
  // cannot be swapped under a CallStart that runs without the task lock.
  if (state_ != kTaskStateUnknown) throw InvalidStateError(kSource, __LINE__);
  proxy_ = std::move(proxy);
  ChangeState(kTaskStatePreparedToStart);
}

// Passing Unknown as the next state means that an accepted call leaves the state alone. A refusal
// returns false and changes nothing; an RpcError becomes a WorkerCallError, and other exceptions
// pass through as they are.
template <typename Call>
bool WPTaskInstance::Command(std::initializer_list<TaskState> allowed, std::uint32_t line, TaskState next,
                             Call&& call) {
  if (std::find(allowed.begin(), allowed.end(), state_) == allowed.end()) throw InvalidStateError(kSource, line);
  WPProxy& worker = Worker(line);
  bool accepted = false;
  try {
    accepted = call(worker);
  } catch (const RpcError& e) {
    throw WorkerCallError(kSource, line, &e);
  }
  if (accepted && next != kTaskStateUnknown) ChangeState(next);
  return accepted;
}

// The three steps in one go, for a caller that need not release a lock around the worker call.
// WPTask::StartComplete runs them separately for that reason.
bool WPTaskInstance::Start(const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
                           const std::vector<std::uint8_t>& restoreContext) {
  const std::uint64_t stamp = BeginStart();
  bool accepted = false;
  try {
    accepted = CallStart(settings, context, restoreContext);
  } catch (...) {
    // Undone before the error leaves, so that the instance is PreparedToStart again unless a
    // report changed it meanwhile.
    EndStart(stamp, false);
    throw;
  }
  EndStart(stamp, accepted);
  return accepted;
}

std::uint64_t WPTaskInstance::BeginStart() {
  if (state_ != kTaskStatePreparedToStart) throw InvalidStateError(kSource, __LINE__);
  // Called only for its exception: a missing proxy must show before any field is changed.
  Worker(__LINE__);
  stateBeforeStart_ = state_;
  previousBeforeStart_ = previousState_;
  ChangeState(kTaskStateStarting);
  // If the counter stood at 4, the stamp is 5. A report during the call makes it 6, and EndStart
  // then keeps the reported state even if the call failed.
  return stateChanges_;
}

// Changes no member, which lets it run while reports update the state under the task lock.
bool WPTaskInstance::CallStart(const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
                               const std::vector<std::uint8_t>& restoreContext) const {
  if (!proxy_) throw NoProxyError(kSource, __LINE__);
  // The worker runs as the task's account itself: the call needs no identity
  // of its own.
  try {
    return proxy_->StartTask(persistentTaskId_, runtimeTaskId_, taskType_, settings, context, restoreContext);
  } catch (const RpcError& e) {
    throw WorkerCallError(kSource, __LINE__, &e);
  }
}

void WPTaskInstance::EndStart(std::uint64_t stamp, bool accepted) {
  if (accepted || stamp != stateChanges_) return;
  // Written directly because ChangeState would record Starting as the previous state, as if the
  // attempt had counted.
  state_ = stateBeforeStart_;
  previousState_ = previousBeforeStart_;
  // Makes the stamp stale, so a second EndStart with it does nothing.
  ++stateChanges_;
}

bool WPTaskInstance::Stop() {
  // Recovering here is the worker's own report (its protection interrupted):
  // the worker is there to stop it.
  return Command({kTaskStateRunning, kTaskStateSuspended, kTaskStateRecovering}, __LINE__, kTaskStateStopping,
                 [&](WPProxy& worker) { return worker.StopTask(runtimeTaskId_); });
}

// Acceptance means only that the worker took the request; Suspended itself comes with its later
// report.
bool WPTaskInstance::Suspend() {
  return Command({kTaskStateRunning}, __LINE__, kTaskStateSuspending,
                 [&](WPProxy& worker) { return worker.SuspendTask(runtimeTaskId_); });
}

bool WPTaskInstance::Resume() {
  return Command({kTaskStateSuspended}, __LINE__, kTaskStateResuming,
                 [&](WPProxy& worker) { return worker.ResumeTask(runtimeTaskId_); });
}

bool WPTaskInstance::ReloadSettings(const std::vector<std::uint8_t>& settings) {
  return Command({kTaskStateRunning, kTaskStateSuspended}, __LINE__, kTaskStateReloading,
                 [&](WPProxy& worker) { return worker.ReloadTaskSettings(runtimeTaskId_, settings); });
}

// Unlike a settings reload, this passes through no Reloading state.
bool WPTaskInstance::ReloadContext(const std::vector<std::uint8_t>& context) {
  return Command({kTaskStateRunning, kTaskStateSuspended}, __LINE__, kTaskStateUnknown,
                 [&](WPProxy& worker) { return worker.ReloadTaskContext(runtimeTaskId_, context); });
}

// An instance whose start was refused is back in PreparedToStart, so disposing of it throws.
bool WPTaskInstance::Dispose() {
  return Command({kTaskStateStopped, kTaskStateFailed, kTaskStateCompleted}, __LINE__, kTaskStateDisposed,
                 [&](WPProxy& worker) { return worker.DisposeTask(runtimeTaskId_); });
}

void WPTaskInstance::SetState(TaskState state) { ChangeState(state); }

void WPTaskInstance::QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                                     Statistics::TaskStatisticsHolderBase& statistics) {
  if (state_ == kTaskStatePreparedToStart || state_ == kTaskStateDisposed) throw InvalidStateError(kSource, __LINE__);
  WPProxy& worker = Worker(__LINE__);
  try {
    Rpc::WPTaskRuntimeInfo info;
    if (!worker.GetTaskRuntimeInfo(runtimeTaskId_, info)) {
      NORVA_WPI_LOG(300, "QueryStatistics", "working process refused to return task runtime info");
      throw WorkerRefusedError(kSource, __LINE__);
    }
    ContainerPtr record;
    // A call that succeeds without delivering a record counts as a refusal.
    if (!worker.GetTaskStatistics(runtimeTaskId_, record) || !record) {
      NORVA_WPI_LOG(300, "QueryStatistics", "working process refused to return task statistics");
      throw WorkerRefusedError(kSource, __LINE__);
    }
    // Comes before the two plain outputs, so they stay untouched if the record cannot be read.
    statistics.Deserialize(*record);
    completePercent = info.completePercent;
    estimatedFinishTime = info.estimatedFinishTime;
  } catch (const RpcError& e) {
    throw WorkerCallError(kSource, __LINE__, &e);
  }
}

std::shared_ptr<TaskResultHolderBase> WPTaskInstance::QueryTaskResult() {
  // Stopped and Failed instances have no result to ask for and throw here.
  if (state_ != kTaskStateCompleted) throw InvalidStateError(kSource, __LINE__);
  WPProxy& worker = Worker(__LINE__);
  ContainerPtr record;
  try {
    if (!worker.GetTaskResult(runtimeTaskId_, record) || !record) {
      NORVA_WPI_LOG(300, "QueryTaskResult", "failed to get task results from working process.");
      throw WorkerRefusedError(kSource, __LINE__);
    }
  } catch (const RpcError& e) {
    throw WorkerCallError(kSource, __LINE__, &e);
  }
  // The task type picks the holder that can read the record. Loading is outside the try block
  // because the worker call is already over.
  auto holder = TaskResultHolderBase::Create(taskType_);
  holder->Load(*record);
  return holder;
}

}  // namespace Tarsk::BL
