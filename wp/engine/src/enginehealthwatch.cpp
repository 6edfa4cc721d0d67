/*
 * Checks periodically whether the engine still answers. A timer calls Tick, which runs the probe
 * on a pool thread and waits a limited time for it; a late answer, or a scan older than the limit,
 * is unhealthy and calls the report.
 */
#include "wp/enginehealthwatch.h"

#include <atomic>
#include <stdexcept>

#include "wp/enginemanager.h"
#include "wp/logger.h"

namespace Tarsk::WP {

EngineHealthWatch::Probe EngineHealthWatch::EngineProbe(EngineManager& manager) {
  return [&manager]() -> std::chrono::steady_clock::duration {
    const auto service = manager.GetExistingService();
    // Thrown inside the pool job, this ends up in the job's future, which Tick does not read: with
    // no engine loaded the tick counts as healthy.
    if (!service) throw std::runtime_error("remote Brenn is not initialize");
    return service->Probe();
  };
}

EngineHealthWatch::EngineHealthWatch(Probe probe, Report report, Timing timing, tpl::thread_pool& pool)
    : probe_(std::move(probe)), report_(std::move(report)), timing_(timing), pool_(pool) {
  // Started last, when every member a tick uses is in place.
  timer_.Start(queue_, [this] { Tick(); }, 0, timing_.period_ms);
}

EngineHealthWatch::~EngineHealthWatch() { timer_.Cancel(); }

bool EngineHealthWatch::Tick() {
  // The probe's own errors say nothing about the engine's health; its answer
  // in time and the age of the oldest scan do.
  auto longest = std::make_shared<std::atomic<std::int64_t>>(0);
  bool healthy = true;
  try {
    Probe probe = probe_;
    // After a timeout the job may still be running when Tick has returned, so it owns a copy of
    // the probe and shares `longest` instead of referring to locals.
    const Tarsk::sync::future<void> done = pool_.post([probe, longest] {
      longest->store(std::chrono::duration_cast<std::chrono::milliseconds>(probe()).count());
    });
    healthy = done.wait_for(timing_.probe_wait_ms);
    if (healthy && std::chrono::milliseconds(longest->load()) > timing_.hung_scan) {
      NORVA_LOG(GetLogger_wp(), 200, "EngineHealthWatch", "a scan has been running for " << longest->load() << " ms");
      healthy = false;
    }
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "EngineHealthWatch",
              "healthy state is unpredictable: exception occured: " << Quenta::ErrorText(e));
    return true;
  }
  if (!healthy) {
    NORVA_LOG(GetLogger_wp(), 200, "EngineHealthWatch", "Brenn reported unhealthy");
    if (report_) report_();
  }
  return healthy;
}

}  // namespace Tarsk::WP
