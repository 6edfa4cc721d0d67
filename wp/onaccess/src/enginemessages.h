// The worker's engine news for the on-access component of this process:
// NorvartpEngineMessage(0xE7491CD3, 4098) after every bases reload, 4096
// after the engine's settings changed; the component then forgets the
// verdicts it remembered. The component hands each message to every
// on-access task of the process, so one relay serves them all: it is the
// engine manager's reload target while at least one task is attached. A
// task that scans the active threats listens too: it scans them again after
// every bases reload.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "wp/enginemanager.h"

namespace Tarsk::WP {

class EngineMessageRelay final : public EngineManager::IBaseReloadNotification {
 public:
  // The component's export.
  using Sender = void (*)(std::uint32_t message_class, std::uint32_t id);

  static EngineMessageRelay& Instance();

  // Attach and Detach come in pairs, one pair per task.
  void Attach(EngineManager& engines, Sender sender);
  void Detach(EngineManager& engines);
  // A listener hears every bases reload from Add to Remove (also a pair per
  // task); Remove waits for a notification the listener is hearing.
  void AddListener(EngineManager& engines, EngineManager::IBaseReloadNotification* listener);
  void RemoveListener(EngineManager& engines, EngineManager::IBaseReloadNotification* listener);

  // Called by the engine manager under its target lock: takes no lock here.
  void NotifyBasesReloaded() override;
  void NotifySettingsChanged();

 private:
  void Send(std::uint32_t id);
  void AttachTarget(EngineManager& engines);

  std::mutex lock_;  // attached_; taken before the engine manager's target lock
  std::map<EngineManager*, int> attached_;
  // Taken under the engine manager's target lock, never before it.
  std::mutex listeners_lock_;
  std::vector<EngineManager::IBaseReloadNotification*> listeners_;
  std::atomic<Sender> sender_{nullptr};
};

// Holds the interception privilege (CAP_SYS_ADMIN) in the calling thread's
// effective set while the component opens or changes its filter; the threads
// the component starts meanwhile inherit it. The worker keeps the privilege
// permitted but not effective; a worker without it gets nothing here, and
// the component's start reports that it cannot intercept.
class InterceptionPrivilege {
 public:
  InterceptionPrivilege();
  ~InterceptionPrivilege();
  InterceptionPrivilege(const InterceptionPrivilege&) = delete;
  InterceptionPrivilege& operator=(const InterceptionPrivilege&) = delete;

 private:
  bool enabled_ = false;
};

}  // namespace Tarsk::WP
