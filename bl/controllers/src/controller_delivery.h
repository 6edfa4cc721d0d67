// The deliveries of events to the controllers: every controller's bounded
// queue, drained on a thread of that controller's own while events wait
// (never the process's pool, which a controller that accepts and never
// answers would hold), and the cache of its account's right to read the
// reports. The running drains are this object's, under its own lock; each
// controller's lane has a lock of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "controller.h"
#include "tarsk/bl/controller_manager.h"

namespace Tarsk::BL::controllers_detail {

class Deliveries {
 public:
  using ControllerPtr = std::shared_ptr<Controller>;
  // `drop` takes a controller whose deliveries failed maxFailures times in a
  // row out of the registered ones; called on its delivery thread, under no
  // lock of this object.
  Deliveries(const ControllerManager::Limits& limits, ControllerManager::ReportsCheck mayReadReports,
             std::function<void(const ControllerPtr&)> drop);

  // Deliveries may run (again).
  void Start();
  // Nothing is delivered afterwards; waits for the deliveries running.
  void Stop();
  // Queues `event` for each of `subscribed` (the controllers subscribed to
  // its type) that may be told some of it, and starts its drain.
  void Queue(const std::vector<ControllerPtr>& subscribed, const Tarsk::Events::EventPtr& event);
  // Whether the controller's account may read the reports, asked again when
  // its last answer is older than kRightsValidity (or `now` is set).
  bool ReadsReports(Controller& controller, bool now = false);
  // Nothing more is queued for the controller or told to it.
  static void Close(Controller& controller);

 private:
  void BeginDrain(const ControllerPtr& controller);
  void Drain(const ControllerPtr& controller);
  // What of `event` the controller receives: the event or its copy without names.
  Tarsk::Events::EventPtr ToldTo(Controller& controller, const Tarsk::Events::EventPtr& event);
  // One drain has ended.
  void Ended();

  const std::size_t queueLimit_;
  const std::uint32_t maxFailures_;
  const ControllerManager::ReportsCheck mayReadReports_;
  const std::function<void(const ControllerPtr&)> drop_;
  std::mutex lock_;  // guards running_ and stopping_
  std::condition_variable drainsDone_;
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace Tarsk::BL::controllers_detail
