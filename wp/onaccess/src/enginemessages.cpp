/*
 * Passes engine news on to the component's exported function and to listeners inside this process.
 * Attachments are counted per engine manager: the first registers the relay as reload target, and
 * the last to go clears it. Each message is sent with the interception privilege raised for the
 * length of the call.
 */
#include "enginemessages.h"

#include "norvartp/oas.h"
#include "platform/security.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace sec = platform::security;

EngineMessageRelay& EngineMessageRelay::Instance() {
  static EngineMessageRelay* relay = new EngineMessageRelay();  // used until the process ends
  return *relay;
}

void EngineMessageRelay::Attach(EngineManager& engines, Sender sender) {
  sender_ = sender;
  AttachTarget(engines);
}

void EngineMessageRelay::AttachTarget(EngineManager& engines) {
  std::lock_guard guard(lock_);
  if (++attached_[&engines] == 1) engines.SetReloadNotification(this);
}

void EngineMessageRelay::AddListener(EngineManager& engines, EngineManager::IBaseReloadNotification* listener) {
  {
    std::lock_guard guard(listeners_lock_);
    listeners_.push_back(listener);
  }
  // Comes after the listener is stored, so a relay that only now becomes the target already has it
  // to call.
  AttachTarget(engines);
}

void EngineMessageRelay::RemoveListener(EngineManager& engines, EngineManager::IBaseReloadNotification* listener) {
  {
    std::lock_guard guard(listeners_lock_);
    std::erase(listeners_, listener);
  }
  Detach(engines);
}

void EngineMessageRelay::Detach(EngineManager& engines) {
  std::lock_guard guard(lock_);
  const auto it = attached_.find(&engines);
  if (it == attached_.end()) return;
  // With two tasks the count is 2: the first Detach leaves 1 and returns here, the second reaches
  // 0 and clears the target.
  if (--it->second > 0) return;
  attached_.erase(it);
  engines.ClearReloadNotification(this);
}

void EngineMessageRelay::NotifyBasesReloaded() {
  Send(NORVARTP::message::kBasesLoaded);
  std::lock_guard guard(listeners_lock_);
  for (EngineManager::IBaseReloadNotification* listener : listeners_) listener->NotifyBasesReloaded();
}

void EngineMessageRelay::NotifySettingsChanged() { Send(NORVARTP::message::kSettingsChanged); }

void EngineMessageRelay::Send(std::uint32_t id) {
  // Loaded once, so the null check and the call use the same pointer.
  const Sender sender = sender_;
  if (!sender) return;
  NORVA_LOG(GetLogger_wp(), 500, "EngineMessageRelay::Send()", "engine message " << id);
  const InterceptionPrivilege privilege;
  sender(NORVARTP::message::kEngineClass, id);
}

InterceptionPrivilege::InterceptionPrivilege() {
  const sec::PrivilegeMask wanted = sec::Capability(sec::cap::kSysAdmin);
  sec::PrivilegeMask previous = 0;
  bool all = false;
  // The object owns the privilege only if this call raised it; if it was effective before, the
  // destructor leaves it on.
  if (sec::AdjustPrivileges(wanted, true, &previous, &all) == platform::status::kSuccess)
    enabled_ = all && (previous & wanted) == 0;
}

InterceptionPrivilege::~InterceptionPrivilege() {
  if (enabled_) sec::AdjustPrivileges(sec::Capability(sec::cap::kSysAdmin), false, nullptr, nullptr);
}

}  // namespace Tarsk::WP
