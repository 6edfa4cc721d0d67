/*
 * Creates the engine service on first demand, shares it among callers and reloads its bases in the
 * background. Engine events arrive at NotifyPending, which thins them out and relays them to the
 * observers registered by callers waiting in GetService. Reloads go through the scheduler, so they
 * run one at a time, and end by notifying the reload targets or calling the error handler.
 * Separate locks guard creation, the service pointer, the targets and the pending time, so a slow
 * load does not block readers of the pointer.
 */
#include "wp/enginemanager.h"

#include <malloc.h>

#include <algorithm>

#include "platform/fenn.h"
#include "platform/security.h"
#include "wp/errors.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace {
constexpr char kSource[] = "wp\\enginemanager";

// Runs the enclosing block with the worker's own identity: the engine is
// loaded as the worker, whoever the calling task impersonates.
class OwnIdentity {
 public:
  OwnIdentity() : previous_(platform::security::GetThreadToken()) {
    if (previous_) platform::security::SetThreadToken(nullptr);
  }
  ~OwnIdentity() {
    // If the caller's token cannot be put back, the thread would go on with the wrong identity, so
    // the process ends instead.
    if (previous_ && platform::security::SetThreadToken(previous_) != platform::status::kSuccess) std::terminate();
  }
  OwnIdentity(const OwnIdentity&) = delete;
  OwnIdentity& operator=(const OwnIdentity&) = delete;

 private:
  platform::security::Token previous_;
};
}  // namespace

void ObserverRegister::Add(PendingObserver* observer) {
  std::lock_guard guard(lock_);
  observers_.push_back(observer);
}

void ObserverRegister::Remove(PendingObserver* observer) {
  std::lock_guard guard(lock_);
  observers_.remove(observer);
}

// Observers are called with the lock held, so once Remove has returned the observer is no longer
// in use. NotifyPending must therefore not add or remove observers itself.
void ObserverRegister::Notify() {
  NORVA_LOG(GetLogger_wp(), 500, "ObserverRegister::", "Notify()");
  std::lock_guard guard(lock_);
  for (PendingObserver* observer : observers_) observer->NotifyPending();
}

ScopedObserverRegistrator::ScopedObserverRegistrator(std::shared_ptr<ObserverRegister> reg, PendingObserver* observer)
    : register_(std::move(reg)), observer_(observer) {
  NORVA_LOG(GetLogger_wp(), 500, "ScopedObserverRegistrator::", "ctor()");
  if (observer_) register_->Add(observer_);
}

ScopedObserverRegistrator::~ScopedObserverRegistrator() {
  NORVA_LOG(GetLogger_wp(), 500, "ScopedObserverRegistrator::", "dtor()");
  if (observer_) register_->Remove(observer_);
}

EngineManager::EngineManager(const std::wstring& bases_folder, const std::wstring& data_folder,
                             const std::wstring& temp_bases_folder, tpl::thread_pool& pool)
    : scheduler_(pool) {
  start_.bases_folder = bases_folder;
  start_.data_folder = data_folder;
  start_.temp_bases_folder = temp_bases_folder;
  start_.flag = false;
}

EngineManager::~EngineManager() {
  // Stopping first cancels the queued reloads, so that none can start once the wait is over.
  scheduler_.stop();
  scheduler_.wait_idle();  // a reload in progress uses the service
  std::lock_guard guard(service_lock_);
  service_.reset();
}

// Only a service created later takes these limits. The creation lock is used because GetService
// reads start_ under it.
void EngineManager::SetLimits(const platform::engine::EngineLimits& limits) {
  std::lock_guard guard(create_lock_);
  start_.limits = limits;
}

// Returns a counted copy, so the service stays alive for the caller even if the manager drops its
// own.
std::shared_ptr<AntiVirusService> EngineManager::CurrentService() {
  std::lock_guard guard(service_lock_);
  return service_;
}

std::shared_ptr<AntiVirusService> EngineManager::GetService(PendingObserver* observer) {
  if (auto service = CurrentService()) return service;
  // Registered before the creation lock is taken, so a caller that merely waits for another
  // thread's load also gets the pending notices.
  ScopedObserverRegistrator registrator(observers_, observer);
  std::lock_guard guard(create_lock_);
  // Another thread may have finished the load while this one waited for the lock; without this
  // second look the engine would be loaded twice.
  if (auto service = CurrentService()) return service;
  OwnIdentity own;
  std::shared_ptr<AntiVirusService> service;
  {
    const platform::fenn::CheckScope fenn;  // the engine's load
    service = std::make_shared<AntiVirusService>(start_, this);
  }
  // Taken only to publish the finished service. If the constructor throws, nothing is published
  // and the next call tries again.
  std::lock_guard service_guard(service_lock_);
  service_ = service;
  return service;
}

Tarsk::sync::future<void> EngineManager::ScheduleReload() {
  return scheduler_.schedule([this] { Reload(); });
}

void EngineManager::Reload() {
  NORVA_LOG(GetLogger_wp(), 500, "EngineManager::", "Reload()");
  const auto service = CurrentService();
  // With no engine loaded there is nothing to reload.
  if (!service) return;
  // A failure is not raised further: it goes to the error handler, and the
  // bases in use stay as they were.
  const auto report = [this](const WorkingProcessError& error, const std::string& text) {
    NORVA_LOG(GetLogger_wp(), 200, "EngineManager::Reload", text);
    ReloadErrorHandler handler;
    {
      // The handler is copied and called outside the lock, so it may itself change the handler or
      // the targets.
      std::lock_guard guard(target_lock_);
      handler = error_handler_;
    }
    if (handler) handler(error);
  };
  try {
    // Both guards live inside the try block, so the caller's identity is already restored when a
    // catch clause calls the error handler.
    OwnIdentity own;
    const platform::fenn::CheckScope fenn;  // the reload, its notification and the trim
    service->ReloadDatabase();
    {
      // Held during the calls, so after ClearReloadNotification returns the target is no longer
      // being called. A target must not set or clear notifications from inside its call.
      std::lock_guard guard(target_lock_);
      for (IBaseReloadNotification* target : targets_) target->NotifyBasesReloaded();
    }
    ::malloc_trim(0);  // give the old engine's memory back
  } catch (const Tarsk::BasicError& e) {
    const WorkingProcessError error(WorkingProcessErrorCode::kBasesReloadFailed, kSource, 135, {}, &e);
    report(error, error.GetFullDescription());
  } catch (...) {
    report(WorkingProcessError(WorkingProcessErrorCode::kBasesReloadFailed, kSource, 140,
                               "unknown AV database reloading error"),
           Quenta::CurrentErrorText());
  }
}

void EngineManager::SetReloadErrorHandler(ReloadErrorHandler handler) {
  std::lock_guard guard(target_lock_);
  error_handler_ = std::move(handler);
}

void EngineManager::SetReloadNotification(IBaseReloadNotification* target) {
  std::lock_guard guard(target_lock_);
  if (target && std::find(targets_.begin(), targets_.end(), target) == targets_.end()) targets_.push_back(target);
}

void EngineManager::ClearReloadNotification(IBaseReloadNotification* target) {
  std::lock_guard guard(target_lock_);
  std::erase(targets_, target);
}

// Relays at most one notice per period of just over a second. With events at 0, 400, 1000 and 1001
// ms, those at 0 and 1001 are relayed; dropped ones leave last_pending_ alone, so a steady stream
// still gets through.
void EngineManager::NotifyPending() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(pending_lock_);
    if (relayed_once_ && now - last_pending_ <= std::chrono::milliseconds(1000)) return;
    relayed_once_ = true;
    last_pending_ = now;
  }
  NORVA_LOG(GetLogger_wp(), 500, "EngineManager::",
            "NotifyPending():" << " more than 1 sec passed since last pending, resend");
  observers_->Notify();
}

}  // namespace Tarsk::WP
