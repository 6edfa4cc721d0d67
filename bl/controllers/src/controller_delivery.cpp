/*
 * Passes events on to the controllers subscribed to them, each at its own pace. Queue puts an
 * event into each controller's lane and starts a drain where none runs; Drain then takes the
 * events one at a time, cuts each down to what the account may read and calls the proxy, until the
 * lane is empty, closed or stopped. A lane's state is under its laneLock, stopping_ and the count
 * of running drains under lock_, and Drain holds neither while it calls a controller. Stop waits
 * for that count to reach zero.
 */
#include "controller_delivery.h"

#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "tarsk/events/disclosure.h"

namespace Tarsk::BL::controllers_detail {

namespace {
constexpr char kDeliver[] = "ControllerManagerImpl::DeliverEvent";
}  // namespace

// Runs on whichever thread lets go of the last reference, and that thread waits for the disconnect
// call. The exception is caught because one leaving a destructor would end the process.
Controller::~Controller() {
  if (!proxy) return;
  try {
    proxy->Disconnect();
  } catch (const std::exception& e) {
    CM_LOG(logging::levels::detail, "ControllerInfo::~ControllerInfo", "proxy disconnect failed: " << e.what());
  }
}

Deliveries::Deliveries(const ControllerManager::Limits& limits, ControllerManager::ReportsCheck mayReadReports,
                       std::function<void(const ControllerPtr&)> drop)
    : queueLimit_(limits.queueLimit),
      maxFailures_(limits.maxFailures),
      mayReadReports_(std::move(mayReadReports)),
      drop_(std::move(drop)) {}

void Deliveries::Start() {
  std::lock_guard guard(lock_);
  stopping_ = false;
}

// Must not be called from within a drain, drop_ included: that drain is itself counted, so the
// wait would never end. Events not yet taken stay in their lanes.
void Deliveries::Stop() {
  std::unique_lock guard(lock_);
  stopping_ = true;
  drainsDone_.wait(guard, [&] { return running_ == 0; });
}

// A call already in progress is not interrupted; its drain sees dropped when it next looks at the
// lane, and Queue passes the controller over from now on.
void Deliveries::Close(Controller& controller) {
  std::lock_guard lane(controller.laneLock);
  controller.dropped = true;
  controller.queue.clear();
}

void Deliveries::Queue(const std::vector<ControllerPtr>& subscribed, const Tarsk::Events::EventPtr& event) {
  const bool stateOnly = Tarsk::Events::TellsOnlyStates(event->GetType());
  for (const ControllerPtr& controller : subscribed) {
    // By the last answer while it holds: an event that names what the
    // account may not read is not even queued for it. Once the answer is
    // older it is queued, and Drain asks again before it tells, so that a
    // right granted counts within kRightsValidity without a new subscription.
    if (!stateOnly && !controller->readsReports.load() && mayReadReports_) {
      const std::int64_t asked = controller->rightsAskedAtMs.load();
      if (asked >= 0 && std::chrono::milliseconds(platform::clock::MonotonicMs() - asked) <
                            ControllerManager::kRightsValidity) {
        continue;
      }
    }
    bool start = false;
    {
      std::lock_guard lane(controller->laneLock);
      if (controller->dropped) continue;
      // The newest event is the one lost: with a limit of 1000 and 1000 waiting, the next is
      // discarded and the older ones keep their order. The warning comes once per overflow, until
      // an event fits again.
      if (controller->queue.size() >= queueLimit_) {
        if (!controller->overflowing) {
          CM_LOG(logging::levels::warning, kDeliver,
                 "events for the controller are dropped while its queue is full, id=" << controller->id << ", ep="
                                                                                      << controller->endpoint);
        }
        controller->overflowing = true;
        continue;
      }
      controller->overflowing = false;
      controller->queue.push_back(event);
      // Only the caller that turns draining on starts a thread, so a lane has one drain at a time
      // and its proxy one user.
      if (!controller->draining) controller->draining = start = true;
    }
    if (!start) continue;
    {
      std::lock_guard guard(lock_);
      if (stopping_) {
        std::lock_guard lane(controller->laneLock);
        controller->draining = false;
        continue;
      }
      // Counted under the lock that guards stopping_, so Stop either waits for this drain or keeps
      // it from starting.
      ++running_;
    }
    BeginDrain(controller);
  }
}

void Deliveries::Ended() {
  std::lock_guard guard(lock_);
  if (--running_ == 0) drainsDone_.notify_all();
}

void Deliveries::BeginDrain(const ControllerPtr& controller) {
  // The captured pointer keeps the controller alive for the thread even when the manager has
  // already let go of it.
  auto drain = [this, controller] {
    Drain(controller);
    Ended();
  };
  try {
    std::thread(drain).detach();
  } catch (const std::system_error& e) {
    // What is queued waits for the next event; never the process's pool,
    // whose threads a controller that does not answer would hold.
    CM_LOG(logging::levels::error, kDeliver,
           "no thread to deliver the controller's events, id=" << controller->id << ": " << e.what());
    {
      std::lock_guard lane(controller->laneLock);
      controller->draining = false;
    }
    // The drain was counted before the thread was tried; without this, Stop would wait forever.
    Ended();
  }
}

void Deliveries::Drain(const ControllerPtr& controller) {
  for (;;) {
    Tarsk::Events::EventPtr event;
    {
      std::lock_guard lane(controller->laneLock);
      bool stopping = false;
      {
        std::lock_guard guard(lock_);
        stopping = stopping_;
      }
      // Draining is cleared under the same lock that found the lane empty, so an event queued
      // meanwhile is either seen here or starts a new drain.
      if (controller->queue.empty() || controller->dropped || stopping) {
        controller->draining = false;
        return;
      }
      event = std::move(controller->queue.front());
      // Taken out before the call, so an event whose delivery fails is not tried again.
      controller->queue.pop_front();
    }
    Tarsk::Events::EventPtr told;
    try {
      told = ToldTo(*controller, event);
    } catch (const std::exception& e) {
      CM_LOG(logging::levels::error, kDeliver, "event not told, id=" << controller->id << ": " << e.what());
    }
    if (!told) continue;  // nothing of it for this account: no failure either
    bool delivered = false;
    // Without a proxy the delivery counts as failed.
    if (controller->proxy) {
      try {
        // A controller that did not answer at registration gets another chance.
        if (!controller->proxy->Connected()) controller->proxy->Connect();
        delivered = controller->proxy->HandleEvent(*told);
      } catch (const std::exception& e) {
        CM_LOG(logging::levels::error, kDeliver, "error occured: " << e.what());
      }
    }
    bool drop = false;
    {
      std::lock_guard lane(controller->laneLock);
      // With a limit of 3, two failures and then a success go 1, 2, 0; only three in a row drop
      // the controller.
      controller->failures = delivered ? 0 : controller->failures + 1;
      if (controller->failures >= maxFailures_) {
        drop = true;
        controller->dropped = true;
        controller->draining = false;
        controller->queue.clear();
      }
    }
    if (drop) {
      CM_LOG(logging::levels::warning, kDeliver,
             "controller dropped after " << maxFailures_ << " failed deliveries in a row, id=" << controller->id
                                         << ", ep=" << controller->endpoint);
      // Disconnected on this thread once the last holder lets it go.
      drop_(controller);
      return;
    }
  }
}

// With now set, the account is asked even while the last answer still holds.
bool Deliveries::ReadsReports(Controller& controller, bool now) {
  if (!mayReadReports_) {
    controller.readsReports = true;
    return true;
  }
  const std::int64_t at = platform::clock::MonotonicMs();
  const std::int64_t asked = controller.rightsAskedAtMs.load();
  if (!now && asked >= 0 && std::chrono::milliseconds(at - asked) < ControllerManager::kRightsValidity) {
    return controller.readsReports.load();
  }
  // A check that throws counts as a refusal, and is kept like any other answer until it is too
  // old.
  bool reads = false;
  try {
    reads = mayReadReports_(controller.account);
  } catch (const std::exception& e) {
    CM_LOG(logging::levels::error, kDeliver,
           "rights of the controller's account not known, id=" << controller.id << ": " << e.what());
  }
  controller.readsReports = reads;
  controller.rightsAskedAtMs = at;
  return reads;
}

Tarsk::Events::EventPtr Deliveries::ToldTo(Controller& controller, const Tarsk::Events::EventPtr& event) {
  if (ReadsReports(controller)) return event;
  return Tarsk::Events::WithoutNames(*event);
}

}  // namespace Tarsk::BL::controllers_detail
