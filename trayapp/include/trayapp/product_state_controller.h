// Derives the protection state from the main service: by polling its
// real-time protection level, and on every product-state or task-state event
// from the tasks that protect.
//
// Polling runs on a thread of its own: the first poll comes `firstDelay`
// after construction, each next one `repeatDelay` after the end of the
// previous one (polls never overlap); destruction stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "trayapp/product_state.h"

namespace Tarsk::TRAYAPP {

class ProductDataSource;

// Task types whose running makes the product protected.
inline constexpr std::int32_t kRealTimeFileProtectionTask = 4097;
inline constexpr std::int32_t kScriptCheckingTask = 4098;

class ProductStateController : public Events::EventVisitorBase,
                               public Events::EventVisitor<Events::ProductStateEvent>,
                               public Events::EventVisitor<Events::TaskStateEvent>,
                               public Observer {
 public:
  using Duration = std::chrono::milliseconds;

  ProductStateController(ProductDataSource& source, Duration firstDelay = Duration(1000),
                         Duration repeatDelay = Duration(5000));
  ~ProductStateController() override;

  // Starts polling; the state goes to the subject this observes.
  void StartPolling();

  // One poll: asks the level and announces the state when it changed, or
  // again on every 20th poll.
  void Poll();
  // The state the tasks give: 3 without product information, 1 when the
  // real-time file protection or the script checking runs, else 2.
  ProtectionState DeriveFromTasks();

  void Visit(Events::ProductStateEvent& event) override;
  void Visit(Events::TaskStateEvent& event) override;
  void update() override {}

 private:
  bool TaskRuns(std::int32_t type);
  void SetState(ProtectionState state);
  void PollLoop();

  ProductDataSource& source_;
  const Duration firstDelay_, repeatDelay_;
  PollAnnouncer announcer_;  // used by the poll thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread poller_;
};

}  // namespace Tarsk::TRAYAPP
