/*
 * Carries one task object from construction to its last Release: Start copies the caller's
 * mission, runs the OnStart hook, publishes copy and fresh statistics, then enters Running. Stop
 * runs OnStop and enters Stopped. State changes after construction go through SetState, which
 * sends the matching task message and wakes waiters; the destructor is the exception. Two locks
 * split the work: start_lock_ orders Start, Restart, Stop and GetStatistic against one another,
 * while lock_ guards the mission and statistics pointers and the wait on the state. Where both are
 * needed, start_lock_ is taken first.
 */
#include "component/component_task.h"

#include <chrono>
#include <cstdio>

#include "platform/clock.h"

namespace component::framework {

// A mission without a task record gives null parameters_, and record() then hands on a null task,
// so hooks must be ready for that.
MissionCopy::MissionCopy(const ADTASK::CTaskMission& mission, std::unique_ptr<CLTASK::CProtectionTask> parameters)
    : parameters_(std::move(parameters)),
      scanner_(ShareRef(mission.scanner)),
      event_sender_(ShareRef(mission.event_sender)),
      request_sender_(ShareRef(mission.request_sender)),
      restore_sender_(ShareRef(mission.restore_sender)) {}

// The pointers are borrowed from this copy, so the returned record may be used no longer than the
// MissionCopy lives.
ADTASK::CTaskMission MissionCopy::record() const {
  return {parameters_.get(), scanner_.get(), event_sender_.get(), request_sender_.get(), restore_sender_.get()};
}

// Sends synchronously from a message on the stack; object and detection go along as plain pointers
// and must stay valid for the call. Without an event sender the message is dropped silently. The
// accessing field stays null on this path.
void MissionCopy::SendTaskMessage(std::uint32_t code, const CLSCAN::CObjectContext* object,
                                  const cDetectObjectInfo* detection, std::uint32_t value) const {
  if (!event_sender_) return;
  CLEVENTS::CTaskMessage message;
  message.code = code;
  message.value = value;
  message.object = object;
  message.detection = detection;
  event_sender_->SendEvent(message);  // no decision is taken on its answer
}

// A nonzero setup status leaves the task in SetupFailed, which Start answers with
// SCAN_ERR_NOTINITIALIZED; the object can still be counted and released.
ComponentTask::ComponentTask(const char* name, logging::logger log, std::int32_t setup_status)
    : name_(name),
      log_(log),
      setup_status_(setup_status),
      state_(setup_status == 0 ? ADTASK::kStateReady : ADTASK::kStateSetupFailed) {}

ComponentTask::~ComponentTask() {
  // Stored directly instead of through SetState, so destruction sends no message and wakes no
  // waiter. The 2 logged below is kStateDestroying.
  state_ = ADTASK::kStateDestroying;
  if (logging::log_manager::enabled_ && log_.enabled(400)) log_.stream(400) << Text("SetState. State=") << 2;
}

// The log shows the count before the change and the caller gets the one after it: a second
// reference logs 1 and returns 2.
std::int32_t ComponentTask::AddRef() {
  const std::int32_t before = ref_.fetch_add(1);
  if (logging::log_manager::enabled_ && log_.enabled(500)) log_.stream(500) << Text("AddRef. m_cRef=") << before;
  return before + 1;
}

std::int32_t ComponentTask::Release() {
  const std::int32_t before = ref_.fetch_sub(1);
  if (logging::log_manager::enabled_ && log_.enabled(500)) log_.stream(500) << Text("Release. m_cRef=") << before;
  // The old value 1 marks the last reference. fetch_sub gives that value to a single caller, so
  // one thread deletes; no member may be touched after that, hence the literal 0.
  if (before == 1) {
    delete this;
    return 0;
  }
  return before - 1;
}

std::int32_t ComponentTask::GetState() {
  // Read once, so the logged and the returned state agree even if another thread changes it in
  // between.
  const std::int32_t state = state_;
  if (logging::log_manager::enabled_ && log_.enabled(400)) log_.stream(400) << Text("GetState. State=") << state;
  return state;
}

std::int32_t ComponentTask::SetState(std::int32_t state) {
  std::int32_t previous;
  {
    // state_ is exchanged under lock_ so that a waiter cannot test the old state, miss the
    // notification and then sleep on. The lock is dropped before OnStateEntered, because mission()
    // takes it again.
    std::lock_guard guard(lock_);
    previous = state_.exchange(state);
  }
  if (logging::log_manager::enabled_ && log_.enabled(400)) log_.stream(400) << Text("SetState. State=") << state;
  OnStateEntered(state);
  stopped_.notify_all();
  return previous;
}

void ComponentTask::OnStateEntered(std::int32_t state) {
  // The shared pointer keeps this mission alive while the message goes out, even if Restart
  // replaces mission_ meanwhile.
  const auto copy = mission();
  if (state == ADTASK::kStateRunning) {
    // A pause left over from an earlier run must not carry into the new one.
    paused_ = false;
    if (copy) copy->SendTaskMessage(CLEVENTS::kTaskRunning);
  } else if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) {
    if (copy) copy->SendTaskMessage(CLEVENTS::kTaskStopped);
  }
}

std::shared_ptr<MissionCopy> ComponentTask::mission() const {
  std::lock_guard guard(lock_);
  return mission_;
}

std::unique_ptr<CLTASK::CProcessingStatistic> ComponentTask::MakeStatistics() {
  return std::make_unique<CLTASK::CProcessingStatistic>();
}

// Rules are prepared one by one and added to the copy's list; release() gives up the smart
// pointer's ownership as the raw pointer is pushed.
std::unique_ptr<CLTASK::CProtectionTask> ComponentTask::CopyParameters(const CLTASK::CProtectionTask& record) {
  auto copy = component::records::CopyForComponent(record);
  for (const CLTASK::CObjectToScan* rule : record.objects) copy->objects.Push(component::records::PrepareRule(*rule).release());
  return copy;
}

void ComponentTask::WaitStopped() {
  std::unique_lock guard(lock_);
  // The wait releases lock_ while sleeping, which lets SetState store the new state. Called on a
  // task that is merely Ready, it blocks until some run has ended.
  stopped_.wait(guard, [&] {
    const std::int32_t s = state_;
    return s == ADTASK::kStateStopped || s == ADTASK::kStateFinished;
  });
}

std::int32_t ComponentTask::Start(ADTASK::CTaskMission* mission, int wait, const void*, std::uint32_t) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log_, 400, name_, "Start", nullptr, &result);
  try {
    const std::int32_t state = state_;
    if (state == ADTASK::kStateRunning) return result = ADTASK::SCAN_ERR_ALREADYSTARTED;
    if (state == ADTASK::kStateSetupFailed || state == ADTASK::kStateDestroying)
      return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
    if (!mission) return result = ADTASK::SCAN_ERR_INVALIDPARAMETER;
    {
      component::support::EngineLockGuard guard(start_lock_);
      guard.Enter(true);
      // Checked again because another Start may have won the lock since the first look. Stopped
      // and Finished pass both checks, so a task can be started anew.
      if (state_ == ADTASK::kStateRunning) return result = ADTASK::SCAN_ERR_ALREADYSTARTED;
      auto copy = std::make_shared<MissionCopy>(*mission, mission->task ? CopyParameters(*mission->task) : nullptr);
      // A refusal by the hook is returned unchanged, before mission_, statistics_ or the state
      // have been touched.
      if ((result = OnStart(*copy)) != ADTASK::SCAN_ERR_OK) return result;
      auto statistics = MakeStatistics();
      statistics->start_time = platform::clock::UnixSeconds();
      {
        std::lock_guard state_guard(lock_);
        mission_ = std::move(copy);
        statistics_ = std::move(statistics);
      }
      // Must follow the publication of mission_, since entering Running sends kTaskRunning through
      // it.
      SetState(ADTASK::kStateRunning);
    }
    // Waiting happens outside the start lock, which Stop needs.
    if (!wait) return result;
    WaitStopped();
    const std::int32_t final_state = state_;
    // SCAN_ERR_OK remains for the case where a further Start changed the state between the wake-up
    // and this read.
    return result = final_state == ADTASK::kStateStopped    ? ADTASK::SCAN_ERR_STOPPED
                    : final_state == ADTASK::kStateFinished ? ADTASK::SCAN_ERR_FINISHED
                                                            : ADTASK::SCAN_ERR_OK;
  } catch (...) {
    component::support::LogException(log_, __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

// Swaps in a new mission without touching state or statistics, so counting continues. A nonzero
// code from OnRestart becomes SCAN_ERR_NOTSTARTED and the old mission stays in place.
std::int32_t ComponentTask::Restart(ADTASK::CTaskMission* mission) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log_, 400, name_, "Restart", nullptr, &result);
  try {
    if (!mission) return result = ADTASK::SCAN_ERR_NOTSTARTED;
    component::support::EngineLockGuard guard(start_lock_);
    guard.Enter(true);
    auto copy = std::make_shared<MissionCopy>(*mission, mission->task ? CopyParameters(*mission->task) : nullptr);
    if (OnRestart(*copy) != ADTASK::SCAN_ERR_OK) return result = ADTASK::SCAN_ERR_NOTSTARTED;
    std::lock_guard state_guard(lock_);
    mission_ = std::move(copy);
    return result;
  } catch (...) {
    component::support::LogException(log_, __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_NOTSTARTED;
  }
}

std::int32_t ComponentTask::Stop(int wait) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log_, 400, name_, "Stop", nullptr, &result);
  try {
    std::int32_t state = state_;
    if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) return result;
    if (state != ADTASK::kStateRunning) return result = ADTASK::SCAN_ERR_NOTSTARTED;
    {
      component::support::EngineLockGuard guard(start_lock_);
      guard.Enter(true);
      // A competing Stop may have finished while this one waited for the lock; OnStop must not
      // then run a second time for the same run.
      state = state_;
      if (state == ADTASK::kStateStopped || state == ADTASK::kStateFinished) return result;
      if (state != ADTASK::kStateRunning) return result = ADTASK::SCAN_ERR_NOTSTARTED;
      // Runs before the state changes, so kTaskStopped goes out after the hook has returned. If it
      // throws, the Stopped state is not set here and the caller gets SCAN_ERR_FAIL.
      OnStop();
      SetState(ADTASK::kStateStopped);
    }
    if (!wait) return result = ADTASK::SCAN_ERR_STOP_PENDING;
    if (logging::log_manager::enabled_ && log_.enabled(400)) log_.stream(400) << "Wait for task finished";
    WaitStopped();
    return result;
  } catch (...) {
    component::support::LogException(log_, __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_FAIL;
  }
}

std::int32_t ComponentTask::Pause(int) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log_, 400, name_, "Pause", nullptr, &result);
  // Just a flag and a message: the task state is not changed, so GetState still answers Running
  // for a paused run.
  paused_ = true;
  if (const auto copy = mission()) copy->SendTaskMessage(CLEVENTS::kTaskPaused);
  return result;
}

std::int32_t ComponentTask::Resume(int) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log_, 400, name_, "Resume", nullptr, &result);
  paused_ = false;
  if (const auto copy = mission()) copy->SendTaskMessage(CLEVENTS::kTaskResumed);
  return result;
}

std::int32_t ComponentTask::GetStatistic(CLTASK::CProcessingStatistic* statistics) {
  std::int32_t result = ADTASK::SCAN_ERR_OK;
  component::support::TraceScope scope(log_, 500, name_, "GetStatistic", nullptr, &result);
  try {
    if (!statistics) return result = ADTASK::SCAN_ERR_INVALIDPARAMETER;
    const std::int32_t state = state_;
    // Figures stay readable after a run has ended, until the next Start replaces them; before the
    // first run there are none.
    if (state != ADTASK::kStateRunning && state != ADTASK::kStateStopped && state != ADTASK::kStateFinished)
      return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
    component::support::EngineLockGuard guard(start_lock_);
    guard.Enter(false);
    // Fetched before lock_ is taken below, because mission() locks it itself.
    const auto copy = mission();
    std::lock_guard state_guard(lock_);
    if (!statistics_) return result = ADTASK::SCAN_ERR_NOTINITIALIZED;
    // The scanner adds its counts to the stored record first, so the caller's copy includes them.
    // lock_ is held meanwhile, so the scanner must not call back into functions that take it.
    if (copy && copy->scanner()) copy->scanner()->RefreshStatistics(*statistics_);
    statistics->CopyFrom(*statistics_);
    return result;
  } catch (...) {
    component::support::LogException(log_, __FILE__, __LINE__);
    return result = ADTASK::SCAN_ERR_FAIL;
  }
}

}  // namespace component::framework

namespace ADTASK {

std::string ScanResultName(std::int32_t code) {
  // The table's order: 0, 2, 3, ..., 16, then 1, 17, 18; the first match wins.
  static const component::names::Entry kNames[] = {
      {0, "SCAN_ERR_OK"},
      {2, "SCAN_ERR_INVALIDPARAMETER"},
      {3, "SCAN_ERR_NOTINITIALIZED"},
      {4, "SCAN_ERR_TASK_EMPTY"},
      {5, "SCAN_ERR_NOTSTARTED"},
      {6, "SCAN_ERR_ALREADYSTARTED"},
      {7, "SCAN_ERR_FINISHED"},
      {8, "SCAN_ERR_STOPPED"},
      {9, "SCAN_ERR_ENGINE_NOT_READY"},
      {10, "SCAN_ERR_NOTCOMPLETED"},
      {11, "SCAN_ERR_CANNOT_BE_DEINITIALIZED"},
      {12, "SCAN_ERR_STOP_PENDING"},
      {13, "SCAN_ERR_WORKING_THREAD_FINISHED"},
      {14, "SCAN_ERR_BRENN_NOTINITIALIZED"},
      {15, "SCAN_ERR_BRENN_INTERNAL"},
      {16, "SCAN_ERR_ENGINE_NOTUPDATED"},
      {1, "SCAN_ERR_FAIL"},
      {17, "SCAN_ERR_NOT_ENOUGH_SIZE"},
      {18, "SCAN_ERR_MORE_THAN_ONE_NOT_ALLOWED"},
  };
  // Codes in the table are unique at present, so its order would matter only once a duplicate were
  // added.
  return component::names::Lookup(kNames, code);
}

}  // namespace ADTASK
