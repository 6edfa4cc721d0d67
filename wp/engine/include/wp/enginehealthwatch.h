// The engine health watch: every 30 seconds a probe of the engine runs on the
// worker's pool; an engine that does not answer within the polling bound, or
// that has a scan running for longer than a scan may hang, is reported
// unhealthy to the main service, which replaces the worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "quenta/threading/timer.h"
#include "wp/thread_pool.h"

namespace Tarsk::WP {

class EngineManager;

class EngineHealthWatch {
 public:
  // The probe: answers how long the longest scan in progress has been running
  // (or raises when there is no engine to ask).
  using Probe = std::function<std::chrono::steady_clock::duration()>;
  // Tells the main service (its ReportUnhealthy).
  using Report = std::function<void()>;

  struct Timing {
    std::uint32_t period_ms = 30000;   // between the end of a tick and the next
    std::uint32_t probe_wait_ms = 10000;  // how long the tick waits for the probe
    std::chrono::steady_clock::duration hung_scan = std::chrono::minutes(5);
  };

  // The probe of the manager's engine.
  static Probe EngineProbe(EngineManager& manager);

  // Starts the watch: the first tick runs at once.
  EngineHealthWatch(Probe probe, Report report, Timing timing, tpl::thread_pool& pool = tpl::GTP());
  EngineHealthWatch(Probe probe, Report report) : EngineHealthWatch(std::move(probe), std::move(report), Timing{}) {}
  // Stops the timer, waiting for a tick in progress.
  ~EngineHealthWatch();
  EngineHealthWatch(const EngineHealthWatch&) = delete;
  EngineHealthWatch& operator=(const EngineHealthWatch&) = delete;

  // One probe; reports and returns false when the engine is unhealthy.
  bool Tick();

 private:
  Probe probe_;
  Report report_;
  Timing timing_;
  tpl::thread_pool& pool_;
  Quenta::threading::timer_queue queue_;
  Quenta::threading::periodic_timer timer_;
};

}  // namespace Tarsk::WP
