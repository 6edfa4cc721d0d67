// The main service's notifier: the event manager hands it every event to
// notify (NotifyAsync); its own queue's worker hands each one to the
// notification engine (tarsk/reporting/notifier/notifier.h) and turns every failed
// channel into a NotificationErrorEvent (4208) whose context names the
// channel and its error. The engine is rebuilt whenever the notification
// settings (section 7) change; protected settings (passwords) are decrypted
// through the data-protection keys at the moment of use.
//
// The lock guards only the engine pointer: a slow mail server never holds up
// a settings change or the event manager, and a delivery under way ends with
// the engine it started with. The failure of notifying a NotificationErrorEvent
// is logged only: it raises no further error event (no endless loop when the
// error events themselves are notified through a failing channel).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tarsk/bl/event_queue.h"
#include "tarsk/signals/signal.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/notifier/notifier.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BL {

class Notifier : public SignalHandler<AppSettingsChangedSignal>, public NOTIFIER::ISecureDataDecryptor {
 public:
  // What the notifier needs of the service.
  struct Services {
    // Reads the notification settings; false when they cannot be read.
    std::function<bool(Settings::NotificationSettings&)> readSettings;
    // Posts an event through the event manager.
    std::function<void(Tarsk::Events::EventPtr)> postEvent;
    // The data-protection keys' decryption; false when there is no key.
    std::function<bool(const std::uint8_t*, std::size_t, std::vector<std::uint8_t>&)> decrypt;
    // The director's signal subscription.
    std::function<void(SignalHandlerBase&)> subscribe;
    std::function<void(SignalHandlerBase&)> unsubscribe;
    // The channels' ways into the system.
    NOTIFIER::Deliveries deliveries = NOTIFIER::SystemDeliveries();
  };

  explicit Notifier(Services services);
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Subscribes to the signals and starts delivering.
  void Start();
  // Applies the stored notification settings (the defaults when they cannot
  // be read).
  void ApplyCurrentSettings();
  // Queues `event`; returns at once.
  void NotifyAsync(Tarsk::Events::EventPtr event);
  // Delivers one event; logs every error.
  void NotifySync(const Tarsk::Events::EventPtr& event);
  // Section 7: the settings are read again and applied.
  void Handle(const AppSettingsChangedSignal& signal) override;
  // Waits up to `drain` for the queued events to be delivered, stops the
  // queue (a delivery under way ends first; a mail is not tried again),
  // releases the engine and unsubscribes. Events still queued then are not
  // delivered.
  void Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

  bool Decrypt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& plain) override;

  // Events waiting for delivery.
  std::size_t Backlog() const { return queue_.Size(); }

 private:
  void Apply(const Settings::NotificationSettings& settings);
  static void Deliver(void* self, const Tarsk::Events::EventPtr& event);

  Services services_;
  std::mutex lock_;  // guards engine_
  std::shared_ptr<NOTIFIER::Notifier> engine_;
  NOTIFIER::TextModule texts_;
  bool subscribed_ = false;
  std::atomic<bool> stopping_{false};
  // Set as a stop begins: a mail under way is abandoned while the rest of
  // the queue drains.
  std::atomic<bool> stopRequested_{false};
  // Declared last: stopped first on destruction.
  EventQueue queue_;
};

}  // namespace Tarsk::BL
