/*
 * Holds the defaults and the state keeping that concrete tasks build on. The base class guards
 * observer and token with the lock object it was given, and answers optional operations with
 * nothing or with NotSupportedError. The stateful layer adds the current and previous state;
 * SetState is where a change reaches the run-ending hook and the observer.
 */
#include "tarsk/bl/task.h"

#include "tarsk/bl/compound_task.h"

namespace Tarsk::BL {

Task::Task(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId)
    : sync_(std::move(sync)), persistentTaskId_(persistentTaskId), runtimeTaskId_(runtimeTaskId) {}

Task::~Task() = default;

void Task::SetObserver(TaskObserver* observer) {
  // SetState calls the observer under this lock, so once this returns no other thread is still
  // inside such a call to the old one.
  std::lock_guard lock(*sync_);
  observer_ = observer;
}

void Task::SetRunAsToken(platform::security::Token token) {
  std::lock_guard lock(*sync_);
  runAsToken_ = std::move(token);
}

platform::security::Token Task::GetRunAsToken() const {
  std::lock_guard lock(*sync_);
  return runAsToken_;
}

TaskObserver* Task::GetObserver() const {
  std::lock_guard lock(*sync_);
  return observer_;
}

// Here the start counts as settled at once: the callback runs before this returns, with false only
// for a failed task.
void Task::WhenStartSettled(std::function<void(bool)> settled) { settled(GetState() != kTaskStateFailed); }

void Task::Accept(TaskVisitorBase&) {}

bool Task::OnWPCrashed(std::int32_t, bool) { return false; }
void Task::OnFilterStandInEnded() {}

void Task::EnumerateInstances(WPTaskInstanceVisitor&) {}

void Task::GetRestoreContext(std::vector<std::uint8_t>&) { throw NotSupportedError(kSource, 153); }

void Task::SetRestoreContext(const std::vector<std::uint8_t>&) {}

void Task::UnsupportedOperation() { throw NotSupportedError(kSource, 160); }

void Task::SwapRestoreContext(std::vector<std::uint8_t>&) {}

// ---- StatefulTask ----------------------------------------------------------------

TaskState StatefulTask::GetState() const {
  std::lock_guard lock(*GetSyncObject());
  return currentState_;
}

TaskState StatefulTask::GetPreviousState() const {
  std::lock_guard lock(*GetSyncObject());
  return previousState_;
}

// The lock must be one its holder can take again, as GetObserver locks inside. OnRunEnding comes
// first so that it still sees the old state, and is skipped between two final states: Running to
// Failed calls it, Failed to Stopped does not.
void StatefulTask::SetState(TaskState state) {
  std::lock_guard lock(*GetSyncObject());
  auto final = [](TaskState s) { return s == kTaskStateStopped || s == kTaskStateFailed || s == kTaskStateCompleted; };
  if (final(state) && !final(currentState_)) OnRunEnding(state);
  previousState_ = currentState_;
  currentState_ = state;
  if (TaskObserver* observer = GetObserver()) observer->OnTaskStateChanged(state);
}

// Stores both values without calling the hook or the observer.
void StatefulTask::RestoreStates(TaskState current, TaskState previous) {
  std::lock_guard lock(*GetSyncObject());
  currentState_ = current;
  previousState_ = previous;
}

// ---- CompoundMultiStepTask ----------------------------------------------------

CompoundMultiStepTask::CompoundMultiStepTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                             const platform::Uuid& runtimeTaskId)
    : StatefulTask(std::move(sync), persistentTaskId, runtimeTaskId) {}

void CompoundMultiStepTask::Accept(TaskVisitorBase& visitor) { OfferTo<CompoundMultiStepTask>(visitor, *this); }

}  // namespace Tarsk::BL
