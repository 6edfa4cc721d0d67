#include "tarsk/bl/task_actions_queue.h"

#include "log_text.h"
#include "tarsk/bl/system_helpers.h"

namespace Tarsk::BL {

namespace {

// Sets the result and signals the action, once.
void Complete(TaskAction& action, std::int32_t result) { action.Complete(result); }

}  // namespace

TaskActionsQueue::~TaskActionsQueue() { Stop(); }

bool TaskActionsQueue::Start(Handler handler) {
  {
    std::lock_guard lock(lock_);
    if (stopped_) return false;
    handler_ = std::move(handler);
    started_ = true;
  }
  return queue_.Start([this](TaskActionPtr& action) { Run(action); });
}

void TaskActionsQueue::Push(TaskActionPtr action) {
  if (!action) return;
  {
    std::lock_guard lock(lock_);
    if (!stopped_) {
      // Under the lock, so that Stop sees every action pushed before it.
      ++pending_;
      queue_.Push(std::move(action));
      return;
    }
  }
  Complete(*action, kTaskActionApplicationShutdown);
}

void TaskActionsQueue::Run(TaskActionPtr& action) {
  Handler handler;
  bool stopping = false;
  {
    std::lock_guard lock(lock_);
    handler = handler_;
    stopping = stopped_;
    drainThread_ = std::this_thread::get_id();
  }
  if (stopping || !handler) {
    Complete(*action, kTaskActionApplicationShutdown);
  } else {
    try {
      handler(*action);
    } catch (...) {
      NORVA_LOG(GetServiceLogger(), 200, "TaskManager::ExecuteTaskAction",
                "task action failed: " << detail::CurrentErrorText());
      Complete(*action, kTaskActionInternalError);
    }
    // A deferred action is completed by the work its handler set going.
    if (!action->IsCompletionDeferred()) Complete(*action, action->GetResult());
  }
  std::lock_guard lock(lock_);
  drainThread_ = std::thread::id();
  --pending_;
  drained_.notify_all();
}

void TaskActionsQueue::Stop() {
  std::unique_lock lock(lock_);
  const bool first = !stopped_;
  stopped_ = true;
  if (first && pending_ != 0) {
    // The actions queued before the stop run out, each completing with 4,
    // on a drain that is started for that when there was none.
    if (!started_) {
      started_ = true;
      lock.unlock();
      queue_.Start([this](TaskActionPtr& action) { Run(action); });
      lock.lock();
    }
  }
  if (drainThread_ != std::this_thread::get_id()) {
    drained_.wait(lock, [this] { return pending_ == 0; });
  }
  lock.unlock();
  queue_.Stop();
}

std::size_t TaskActionsQueue::Pending() const {
  std::lock_guard lock(lock_);
  return pending_;
}

}  // namespace Tarsk::BL
