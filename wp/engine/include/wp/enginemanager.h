// The single owner of the worker's engine service: creates it on the first
// task that needs it, reloads the bases on request, tells a registered task
// when the bases were reloaded, and relays the engine's pending signals to the
// tasks waiting for the engine, at most once a second.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "tool/error.h"
#include "wp/antivirusservice.h"
#include "wp/thread_pool.h"

namespace Tarsk::WP {

// What a task waiting for the engine is told while it waits.
class PendingObserver {
 public:
  virtual ~PendingObserver() = default;
  virtual void NotifyPending() = 0;
};

// The tasks to tell about pending signals.
class ObserverRegister {
 public:
  void Add(PendingObserver* observer);
  // Removes every entry equal to `observer`.
  void Remove(PendingObserver* observer);
  // Calls NotifyPending on each, in order, under the register's lock.
  void Notify();

 private:
  std::mutex lock_;
  std::list<PendingObserver*> observers_;
};

// Registers an observer for its lifetime (nothing for a null observer).
class ScopedObserverRegistrator {
 public:
  ScopedObserverRegistrator(std::shared_ptr<ObserverRegister> reg, PendingObserver* observer);
  ~ScopedObserverRegistrator();
  ScopedObserverRegistrator(const ScopedObserverRegistrator&) = delete;
  ScopedObserverRegistrator& operator=(const ScopedObserverRegistrator&) = delete;

 private:
  std::shared_ptr<ObserverRegister> register_;
  PendingObserver* observer_;
};

class EngineManager : public AntiVirusService::Observer {
 public:
  class IBaseReloadNotification {
   public:
    virtual ~IBaseReloadNotification() = default;
    virtual void NotifyBasesReloaded() = 0;
  };

  // A reload failure, given to the worker to send on to the main service.
  using ReloadErrorHandler = std::function<void(const Tarsk::BasicError&)>;

  EngineManager(const std::wstring& bases_folder, const std::wstring& data_folder,
                const std::wstring& temp_bases_folder, tpl::thread_pool& pool = tpl::GTP());
  // Stops the scheduler (queued reloads are canceled), waits for a reload in
  // progress, then destroys the service.
  ~EngineManager() override;
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // The service, created on the first call; `observer` (may be null) gets the
  // pending signals while this call waits. Raises what the service raises.
  std::shared_ptr<AntiVirusService> GetService(PendingObserver* observer);
  // The service when it exists already (never creates it).
  std::shared_ptr<AntiVirusService> GetExistingService() { return CurrentService(); }
  // Schedules Reload and returns at once.
  Tarsk::sync::future<void> ScheduleReload();
  // Reloads the bases (run by the scheduler). A failure is not raised: it is
  // wrapped into WorkingProcessError 13 and handed to the error handler.
  void Reload();

  void SetReloadErrorHandler(ReloadErrorHandler handler);
  // Adds `target` to those told of every reload (once, however often it is
  // added); each is told on the reloading thread, in the order added.
  void SetReloadNotification(IBaseReloadNotification* target);
  // Takes `target` out of them; others stay.
  void ClearReloadNotification(IBaseReloadNotification* target);

  void NotifyPending() override;

  // Limits for the engine, before it is first created.
  void SetLimits(const platform::engine::EngineLimits& limits);

 private:
  std::shared_ptr<AntiVirusService> CurrentService();

  EngineStartData start_;
  std::shared_ptr<ObserverRegister> observers_ = std::make_shared<ObserverRegister>();
  std::mutex create_lock_;
  std::mutex service_lock_;
  std::shared_ptr<AntiVirusService> service_;
  std::mutex target_lock_;
  std::vector<IBaseReloadNotification*> targets_;
  ReloadErrorHandler error_handler_;
  std::mutex pending_lock_;
  std::chrono::steady_clock::time_point last_pending_{};
  bool relayed_once_ = false;
  Tarsk::sync::scheduler scheduler_;  // last: stopped first on destruction
};

}  // namespace Tarsk::WP
