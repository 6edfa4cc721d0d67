// Tells a storage appliance's anti-virus agent how the file protection
// stands, through three POSIX named semaphores the agent creates (the
// service only opens them, never creates them): <prefix>StorageAVStart
// (posted while real-time protection runs), <prefix>StorageAVStop (posted
// while it does not) and <prefix>StorageAVFlush (posted when new bases were
// installed: the agent drops what it cached). Posting one of a pair first
// takes every post from the other. It follows the task state events of the
// real-time protection task and of the predefined bases update task, and
// keeps the director's CAVA alert: 1 integration working and protection on,
// 2 protection off, 3 the agent's semaphores missing or not changeable.
// /dev/shm is open to every local user: a semaphore file that is a link,
// not this user's own, writable by others or of the wrong size counts as
// missing (it is logged and never mapped). The names are those of the
// service instance (InstanceEventPrefix): a service that is not the
// installed one leaves the installed one's agent alone.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/named_event.h"

namespace Tarsk::BL {

class CavaNotifierImpl : public EventReceiver {
 public:
  // `setAlert` takes the CAVA alert value; `prefix` goes before every name.
  CavaNotifierImpl(EventManager& events, std::function<void(std::int32_t)> setAlert,
                   std::string prefix = InstanceEventPrefix());
  ~CavaNotifierImpl() override;

  // Subscribes to the events, checks that the agent's semaphores exist and
  // sets the alert.
  void Start();
  void Stop();
  void ReceiveEvent(const Tarsk::Events::EventPtr& event) override;

  // The semaphore names in use.
  std::string Name(const char* name) const { return "/" + prefix_ + name; }

 private:
  void NotifyCava(const Tarsk::Events::Event& event);
  void UpdateCavaIntegrationAlert();
  bool Set(const char* name) const;
  bool Reset(const char* name) const;
  bool Exists(const char* name) const;
  bool SignalStart() const { return Reset("StorageAVStop") && Set("StorageAVStart"); }
  bool SignalStop() const { return Reset("StorageAVStart") && Set("StorageAVStop"); }
  bool AllExist() const { return Exists("StorageAVStart") && Exists("StorageAVStop") && Exists("StorageAVFlush"); }

  EventManager& events_;
  std::function<void(std::int32_t)> setAlert_;
  std::string prefix_;
  std::mutex lock_;  // guards the flags and every signalling
  bool integrationOk_ = false;
  bool oasRunning_ = false;
  bool subscribed_ = false;
};

}  // namespace Tarsk::BL
