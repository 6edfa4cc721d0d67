// The worker-process manager: the table of the service's worker processes.
//
// It starts workers (`norvawp` from the service's own folder, held by a
// pidfd from posix_spawn), accepts their registration, chooses the worker for
// each new task instance (tarsk/bl/wpplacement.h), finds the workers that
// survived a restart of the service, watches for workers that end, releases
// idle workers, ends workers reported unhealthy, tells workers of service
// state and settings changes, and stops every worker at shutdown.
//
//   WPManager manager(director);
//   manager.Init();                 // signal handlers
//   manager.InitComplete();         // limits, surviving workers, timers
//   auto wp = manager.AcquireWPForTaskInstance(runtimeId, 0x2001, false);
//   if (wp) wp->StartTask(...);     // the wrapper's end releases the instance
//   manager.Shutdown();
//
// A worker record goes through three states: created (no process yet),
// started (waiting for the worker's registration) and normal (registered and
// usable). Every 2 seconds the records whose process ended are dropped and
// WPCrashedSignal is fired for each that had registered; every 30 seconds a
// registered worker unreferenced for 30 seconds is released (WPReleasedSignal,
// then its soft shutdown, then kill after 15 seconds).
//
// The manager is also the worker-connection server's WorkerRegistry: a
// caller of the worker-connection interface is served only when its process
// (as the kernel names it) is a worker in this table.
//
// A task that runs as another account gets workers of its own: a worker
// takes its account for good once it has registered, so it can serve no
// other. Such a worker is started as the service's user with
// NORVA_WP_ACCOUNT naming the account; its registration is admitted from
// the service's user and its later calls from the account. Workers of
// different accounts never share instances, and each account's workers are
// counted against the limits by themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarsk/signals/signal.h"
#include "tarsk/bl/wpconnectserver.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BL {

// What the manager needs of the service.
class WPManagerDirector {
 public:
  virtual ~WPManagerDirector() = default;
  // The service settings (section 1); nullopt when they cannot be read.
  virtual std::optional<Settings::BLSettings> GetBLSettings() = 0;
  virtual void FireSignal(SignalPtr signal) = 0;
  virtual void SubscribeSignals(SignalHandlerBase& handler) = 0;
  virtual void UnsubscribeSignals(SignalHandlerBase& handler) = 0;
};

// The account a task runs as when it is not the service's own.
struct WPRunAs {
  std::uint32_t uid = 0;
  std::string user;  // the name the system knows the account by
};

struct WPManagerOptions {
  // The worker program; empty: "norvawp" in the folder of the running program.
  std::string workerProgram;
  // Seconds since 1970 (the idle clock); empty: the system clock.
  std::function<std::int64_t()> clock;
  std::uint32_t crashCheckPeriodMs = 2000;
  std::uint32_t idleCheckPeriodMs = 30000;
  std::int64_t idleReleaseSeconds = 30;
  std::uint32_t registrationTimeoutMs = 180000;
  std::uint32_t softShutdownTimeoutMs = 15000;
  // A registered worker is asked every pingPeriodMs whether it answers; one
  // that has answered none for unresponsiveMs (stopped, hung) is killed and
  // taken for one that crashed, so that its tasks go on in a new worker.
  std::uint32_t pingPeriodMs = 5000;
  std::uint32_t unresponsiveMs = 20000;
  // The on-access file filter's kernel group is kept here while a worker
  // holds it, and for up to filterKeepMs after none does: the accesses it
  // holds then wait for the next worker, which takes it over. After
  // filterStandInMs without one the service answers them itself (the
  // product's own allowed, so that no worker start waits for itself; the
  // others denied).
  std::uint32_t filterKeepMs = 20000;
  std::uint32_t filterStandInMs = 5000;
};

// One time the service answered for the file filter while no worker scanned:
// how long, and what it did with the accesses inside the protected areas.
struct FilterStandInCounts {
  std::int64_t durationMs = 0;
  std::uint64_t denied = 0;       // of processes other than root's and the product's
  std::uint64_t allowedOwn = 0;   // of the product's processes
  std::uint64_t allowedRoot = 0;  // of root's other processes
  std::uint64_t excluded = 0;     // of what the task excludes
};

class WPManager : public WorkerRegistry {
 public:
  explicit WPManager(WPManagerDirector& director, WPManagerOptions options = {});
  ~WPManager() override;
  WPManager(const WPManager&) = delete;
  WPManager& operator=(const WPManager&) = delete;

  // Subscribes to AppSettingsChangedSignal and NewBasesAttachedSignal.
  void Init();
  // Loads the limits, binds the workers that survived a restart of the
  // service, starts the timers and the termination queue.
  void InitComplete();
  // Stops the timers and the queue, shuts every worker down (killing those
  // that do not end within 15 seconds) and empties the table. Later
  // acquisitions get nothing.
  void Shutdown();

  // A worker for a new task instance of `taskType`, started and registered
  // if need be: may block up to the registration time-out (180 s) while a
  // new worker starts, with no lock of the manager held. Empty when no
  // worker can take it; the caller decides what follows. With `runAs` (and
  // an account other than the service's) only workers of that account are
  // considered.
  std::shared_ptr<WPProxyForTaskInstanceWrap> AcquireWPForTaskInstance(const platform::Uuid& runtimeTaskId,
                                                                       std::int32_t taskType, bool lowPriority,
                                                                       const std::optional<WPRunAs>& runAs = {});
  // The worker `pid` of the table for an instance already running in it (a
  // restarted service binding its tasks); empty when the table has no such
  // worker or no proxy can be made for it.
  std::shared_ptr<WPProxyForTaskInstanceWrap> GetWPForTaskInstance(std::int32_t pid,
                                                                   const platform::Uuid& runtimeTaskId,
                                                                   std::int32_t taskType);
  // Appends one wrapper per worker, in table order.
  void GetAllWPs(std::vector<std::shared_ptr<WPProxyWrap>>& out);
  // Whether the registered worker `pid` intercepts: it holds a kernel group of
  // the file filter that marks something for permission events, as the kernel
  // tells (the process's descriptors); a group without such marks is none.
  bool HoldsFileFilter(std::int32_t pid);
  // The times the service answered for the file filter that ended since the
  // last call (FilterStandInEndedSignal follows each end), oldest first:
  // each is given once.
  std::vector<FilterStandInCounts> TakeEndedFilterStandIns();
  // File protection is over for good (its run ended): the service stops
  // answering, lets the kept group go at once and takes down the area mounts
  // the filter made (platform/fsfilter/areas.h); then as
  // TakeEndedFilterStandIns.
  std::vector<FilterStandInCounts> ReleaseFileFilter();

  // Tells every worker the service's state (IRpcWPControl_NotifyStateChange).
  void NotifyAvailableWPs(std::int32_t serviceState);
  std::uint32_t GetWPCount();

  // WorkerRegistry. A worker's calls are admitted from the service's user
  // and, for a run-as worker, from its account.
  bool IsStartedWorker(std::int32_t pid, std::uint32_t uid) override;
  bool IsRegisteredWorker(std::int32_t pid) override;
  bool RegisterWP(std::int32_t pid, const std::wstring& endpoint) override;
  // Queues the worker's termination and returns at once; the worker is
  // removed, shut down (killed after 15 seconds) and WPCrashedSignal fired.
  void TerminateWP(std::int32_t pid) override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tarsk::BL
