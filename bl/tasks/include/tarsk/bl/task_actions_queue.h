// The queue of task actions: any thread may push, and one drain on the
// thread pool hands the actions to the handler one at a time, in push
// order. A push never waits and never fails.
//
// Every action pushed completes exactly once. The drain completes an action
// after its handler returned, and with result 6 when the handler raised
// anything. Once the queue is stopped the actions still waiting, and every
// action pushed later, complete with result 4 (the application is shutting
// down) without reaching the handler, so a requester waiting on one never
// hangs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "quenta/threading/work_queue.h"
#include "tarsk/bl/task_actions.h"

namespace Tarsk::BL {

class TaskActionsQueue {
 public:
  // Runs one action; the queue completes it afterwards unless the handler
  // did.
  using Handler = std::function<void(TaskAction& action)>;

  TaskActionsQueue() = default;
  ~TaskActionsQueue();  // stops
  TaskActionsQueue(const TaskActionsQueue&) = delete;
  TaskActionsQueue& operator=(const TaskActionsQueue&) = delete;

  // Starts draining with `handler`; false when the wait could not be
  // registered. A stopped queue does not start again.
  bool Start(Handler handler);
  void Push(TaskActionPtr action);
  // Lets a running handler finish, completes every waiting action with 4 and
  // ends the drain. Called from inside a handler it does not wait for that
  // handler. Later pushes complete at once with 4.
  void Stop();

  // Actions pushed and not yet completed by the drain.
  std::size_t Pending() const;

 private:
  void Run(TaskActionPtr& action);

  mutable std::mutex lock_;
  std::condition_variable drained_;
  Handler handler_;
  bool started_ = false;
  bool stopped_ = false;
  std::size_t pending_ = 0;
  std::thread::id drainThread_;
  // Declared last: stopped first when the queue goes.
  Quenta::threading::work_queue<TaskActionPtr> queue_;
};

}  // namespace Tarsk::BL
