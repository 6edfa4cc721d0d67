// The on-access task object the worker drives.
#include <chrono>
#include <thread>

#include "norvartp/oas.h"
#include "platform/clock.h"

namespace NORVARTP {
namespace {
// The global switch is tested first, so with logging off the logger is not asked for its level.
bool Traced(int level) { return logging::log_manager::enabled_ && OasLog().enabled(level); }
}  // namespace

COasTask::COasTask() : data_(std::make_unique<COASData>()) {
  NORVA_LOG(OasLog(), 500, "COasTask:ctor ", "");
  data_->set_task(this);
  // A failed setup does not throw. It is kept as a state, and Start refuses to run from it.
  state_ = data_->setup_status() == 0 ? ADTASK::kStateReady : ADTASK::kStateSetupFailed;
}

COasTask::~COasTask() {
  NORVA_LOG(OasLog(), 500, "COasTask:dtor ", "");
  {
    // The start lock keeps Start, Restart and Stop out while the thread is told to stop and is
    // joined.
    component::support::EngineLockGuard guard(start_lock_);
    guard.Enter(true);
    state_ = ADTASK::kStateDestroying;
    if (CDirectScanThread* t = data_->thread()) {
      t->SetStop();
      t->Join();
    }
  }
  // The thread was built on a reference to this data, so the data may go only after the join
  // above.
  data_.reset();
}

// Returns the new count while the log shows the old one: with one reference held, it logs 1 and
// returns 2.
std::int32_t COasTask::AddRef() {
  const std::int32_t before = ref_.fetch_add(1);  // logged as it was before the change
  if (Traced(500)) OasLog().stream(500) << "COasTask:AddRef. m_cRef=" << before;
  return before + 1;
}

std::int32_t COasTask::Release() {
  const std::int32_t before = ref_.fetch_sub(1);  // logged as it was before the change
  if (Traced(500)) OasLog().stream(500) << "COasTask:Release. m_cRef=" << before;
  // The count lives in a local because no member may be read once the object has deleted itself.
  // The atomic subtraction lets just one caller see zero, so the delete runs once. It also means
  // the task has to be created with new.
  const std::int32_t count = before - 1;
  if (count == 0) delete this;
  return count;
}

std::int32_t COasTask::GetState() {
  // One read serves both the log and the caller, so the two cannot differ when another thread
  // changes the state.
  const std::int32_t state = state_;
  if (Traced(400)) OasLog().stream(400) << "COasTask:GetState. State=" << state;
  return state;
}

std::int32_t COasTask::SetState(std::int32_t state) {
  std::int32_t previous;
  {
    // The change is made under the lock WaitStopped uses. Without it, a waiter could test the old
    // state, miss the notification and then sleep on.
    std::lock_guard guard(stop_lock_);
    previous = state_.exchange(state);
  }
  if (Traced(400)) OasLog().stream(400) << "COasTask:SetState. State=" << state;
  // Just the two end states wake waiters, the same two that WaitStopped tests for.
  if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) stopped_.notify_all();
  return previous;
}

// Returns at once if the task has already ended, otherwise blocks with no timeout until SetState
// stores an end state. The predicate also covers spurious wakeups.
void COasTask::WaitStopped() {
  std::unique_lock guard(stop_lock_);
  stopped_.wait(guard, [&] {
    const std::int32_t s = state_;
    return s == ADTASK::kStateStopped || s == ADTASK::kStateFinished;
  });
}

std::int32_t COasTask::Start(ADTASK::CTaskMission* mission, int wait, const void*, std::uint32_t) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  // The scope holds the address of result, which is why the returns below assign it before
  // leaving.
  component::support::TraceScope scope(OasLog(), 400, nullptr, "COasTask::Start ", nullptr, &result);
  try {
    const std::int32_t state = state_;
    if (state == ADTASK::kStateRunning) return result = ADTASK::SCAN_ERR_ALREADYSTARTED;
    if (state == ADTASK::kStateSetupFailed || state == ADTASK::kStateDestroying)
      return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
    {
      component::support::EngineLockGuard guard(start_lock_);
      guard.Enter(true);
      // A null mission and settings that do not load give the same error, and the null test has to
      // come first because the mission is dereferenced next.
      if (!mission || !data_->LoadParameters(*mission)) {
        NORVA_LOG(OasLog(), 200, "COasTask::Start ", "Cannot load task settings");
        return result = ADTASK::SCAN_ERR_TASK_EMPTY;
      }
      const auto copy = data_->mission();
      // A nonzero engine code goes back to the caller unchanged. A mission without a scanner
      // counts as an engine that is not ready.
      if (const std::int32_t engine = copy->scanner() ? copy->scanner()->CheckEngine() : ADTASK::SCAN_ERR_ENGINE_NOT_READY) {
        NORVA_LOG(OasLog(), 200, "COasTask::Start ", "Cannot lock engine");
        return result = engine;
      }
      // Counters are cleared after the checks above, so a start refused there keeps the figures of
      // the last run, and before the new thread can add to them.
      data_->statistics().Reset();
      data_->tally().Reset();
      // The cast is unchecked: the loaded parameters must be a COASProtectionTask.
      const bool intercept = static_cast<const CLOASTASK::COASProtectionTask*>(copy->parameters())->intercept != 0;
      data_->set_intercepting(intercept);
      // Without interception the scan thread is still started; just the interceptor is left out.
      if (!intercept) {
        NORVA_LOG(OasLog(), 400, "COasTask::Start ", "another instance of the task intercepts: no filter here");
      } else if (!data_->CreateInterceptor()) {
        NORVA_LOG(OasLog(), 400, "COasTask::Start ", "Cannot create Interceptor");
        return result = 20;
      }
      // A thread of a previous run has ended; it is replaced.
      auto& slot = data_->thread_slot();
      // Emptying the slot first destroys the old thread object before the new one is built, and
      // leaves the slot null if construction throws.
      slot.reset();
      bool started = false;
      try {
        slot = std::make_unique<CDirectScanThread>(*data_);
        started = slot->Start();
      } catch (...) {
        // A thread that cannot be made fails the start as one that never runs:
        // the interceptor made above must not stay behind.
        component::support::LogException(OasLog(), "norvartp\\norvartp", __LINE__);
      }
      // Reached both when construction threw and when Start returned false. The thread object goes
      // first, then the interceptor.
      if (!started) {
        NORVA_LOG(OasLog(), 200, "COasTask::Start ", "Cannot start DirectScanThread");
        slot.reset();
        data_->StopInterceptor();
        return result = ADTASK::SCAN_ERR_NOTSTARTED;
      }
      data_->statistics().start_time = platform::clock::UnixSeconds();
      // The running state is set last, so a start that failed above never shows as running.
      SetState(ADTASK::kStateRunning);
    }
    if (!wait) return result;
    // Waiting happens outside the start lock, which Stop needs.
    NORVA_LOG(OasLog(), 400, "COasTask::Start ", "Wait for task finished");
    WaitStopped();
    // The state is read again after the wait and mapped once: finished gives SCAN_ERR_FINISHED,
    // stopped gives SCAN_ERR_STOPPED, and a state changed since the wakeup gives SCAN_ERR_OK.
    const std::int32_t final_state = state_;
    return result = final_state == ADTASK::kStateFinished  ? ADTASK::SCAN_ERR_FINISHED
                    : final_state == ADTASK::kStateStopped ? ADTASK::SCAN_ERR_STOPPED
                                                           : ADTASK::SCAN_ERR_OK;
  } catch (...) {
    component::support::LogException(OasLog(), __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

// Loads new settings in place: the thread, the counters and the state are left as they are. With
// no interceptor present, loading the settings is all it does.
std::int32_t COasTask::Restart(ADTASK::CTaskMission* mission) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(OasLog(), 400, nullptr, "COasTask::Restart", nullptr, &result);
  try {
    component::support::EngineLockGuard guard(start_lock_);
    guard.Enter(true);
    if (!mission || !data_->LoadParameters(*mission)) return result = ADTASK::SCAN_ERR_NOTSTARTED;
    if (data_->has_interceptor()) {
      data_->ResetDriverCache();
      data_->ApplySettings();
    }
    return result;
  } catch (...) {
    component::support::LogException(OasLog(), __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

std::int32_t COasTask::Stop(int wait) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(OasLog(), 400, nullptr, "COasTask::Stop ", nullptr, &result);
  try {
    const std::int32_t state = state_;
    // Stopping a task that has already ended succeeds, while one that was never running gets
    // SCAN_ERR_NOTSTARTED.
    if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) return result;
    if (state != ADTASK::kStateRunning) return result = ADTASK::SCAN_ERR_NOTSTARTED;
    CDirectScanThread* thread = nullptr;
    {
      component::support::EngineLockGuard guard(start_lock_);
      guard.Enter(true);
      // Interception is paused before the thread is told to stop, and the result of the pause does
      // not affect the stop.
      data_->PauseInterceptor(true);
      thread = data_->thread();
      // With a thread present the state is not changed here, so the wait below lasts until
      // SetState is called elsewhere with an end state. Without a thread, Stop must set it itself
      // or that wait would not end.
      if (thread) thread->SetStop();
      else SetState(ADTASK::kStateStopped);
      // This is what a caller that does not wait receives; a completed wait turns it into
      // SCAN_ERR_OK.
      result = ADTASK::SCAN_ERR_STOP_PENDING;
    }
    if (!wait) return result;
    NORVA_LOG(OasLog(), 400, "COasTask::Stop ", "Wait for task finished");
    WaitStopped();
    // An end state does not prove that the thread has exited, so it is joined as well.
    if (thread) thread->Join();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return result = ADTASK::SCAN_ERR_OK;
  } catch (...) {
    component::support::LogException(OasLog(), __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_FAIL;
  }
}

// Pauses the interceptor and leaves the task state alone, so GetState goes on reporting a running
// task. The message is sent just when the pause succeeded and a mission is loaded.
std::int32_t COasTask::Pause(int) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(OasLog(), 400, nullptr, "COasTask::Pause ", nullptr, &result);
  result = data_->PauseInterceptor(true);
  if (result == ADTASK::SCAN_ERR_OK)
    if (const auto m = data_->mission()) m->SendTaskMessage(CLEVENTS::kTaskPaused);
  return result;
}

std::int32_t COasTask::Resume(int) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(OasLog(), 400, nullptr, "COasTask::Resume ", nullptr, &result);
  // The driver cache is reset before interception resumes, and stays reset even if resuming fails.
  data_->ResetDriverCache();
  result = data_->PauseInterceptor(false);
  if (result == ADTASK::SCAN_ERR_OK)
    if (const auto m = data_->mission()) m->SendTaskMessage(CLEVENTS::kTaskResumed);
  return result;
}

std::int32_t COasTask::GetStatistic(CLTASK::CProcessingStatistic* statistics) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(OasLog(), 500, nullptr, "COasTask::GetStatistic ", nullptr, &result);
  try {
    if (!statistics) return result = ADTASK::SCAN_ERR_INVALIDPARAMETER;
    component::support::EngineLockGuard guard(start_lock_);
    guard.Enter(false);
    const auto copy = data_->mission();
    // Until a mission has been loaded there are no figures to give, and the caller's object is
    // left untouched.
    if (!copy) return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
    COASStatistic& own = data_->statistics();
    statistics->CopyFrom(own);
    // The tally is written after the copy, because the copy would otherwise overwrite its values.
    data_->tally().WriteTo(*statistics);
    return result;
  } catch (...) {
    component::support::LogException(OasLog(), __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_FAIL;
  }
}

}  // namespace NORVARTP
