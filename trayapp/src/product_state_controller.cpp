/*
 * Finds the protection state and sets it on the subject, in two ways. A polling thread reads the
 * protection level and lets announcer_ filter out repeats; service events instead derive the state
 * from the running tasks, unfiltered. Both end in SetState, which does nothing while no subject is
 * attached.
 */
#include "trayapp/product_state_controller.h"

#include "trayapp/logger.h"
#include "trayapp/product_data.h"

namespace Tarsk::TRAYAPP {

ProductStateController::ProductStateController(ProductDataSource& source, Duration firstDelay, Duration repeatDelay)
    : source_(source), firstDelay_(firstDelay), repeatDelay_(repeatDelay) {}

ProductStateController::~ProductStateController() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

void ProductStateController::StartPolling() {
  if (!poller_.joinable()) poller_ = std::thread([this] { PollLoop(); });
}

void ProductStateController::PollLoop() {
  Duration delay = firstDelay_;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // True only once stop_ is set, so the destructor does not wait out the delay; a timeout
      // gives false and leads to a poll. The lock is released before Poll, which may take long.
      if (cv_.wait_for(lock, delay, [this] { return stop_; })) return;
    }
    Poll();
    delay = repeatDelay_;
  }
}

void ProductStateController::Poll() {
  std::int32_t level = 0;
  const ProtectionState state =
      source_.getRtpState(level) ? StateOfRtpLevel(level) : ProtectionState_NoConnection;
  if (announcer_.Take(state)) SetState(state);
}

bool ProductStateController::TaskRuns(std::int32_t type) {
  TaskInfoList list;
  // Only the first task of the list is looked at; a failed query, an empty list or a null entry
  // counts as not running.
  if (!source_.getTaskListByType(type, list) || list.empty() || !list.front()) return false;
  const TaskRuntimeInfo& runtime = list.front()->RuntimeInfo;
  return !runtime.RuntimeTaskId.IsNil() && runtime.CurrentState == kTaskStateRunning;
}

ProtectionState ProductStateController::DeriveFromTasks() {
  BL::ProductInfo info;
  // The product info is not used: the query only tells a service that does not answer from one
  // whose tasks are not running.
  if (!source_.getDataFromBL(info)) return ProtectionState_NoConnection;
  return TaskRuns(kRealTimeFileProtectionTask) || TaskRuns(kScriptCheckingTask) ? ProtectionState_On
                                                                                 : ProtectionState_Off;
}

void ProductStateController::SetState(ProtectionState state) {
  if (ProductStateSubject* s = subject()) s->setState(state);
}

// The event is just a trigger; its own state is not read.
void ProductStateController::Visit(Events::ProductStateEvent&) { SetState(DeriveFromTasks()); }

void ProductStateController::Visit(Events::TaskStateEvent&) { SetState(DeriveFromTasks()); }

}  // namespace Tarsk::TRAYAPP
