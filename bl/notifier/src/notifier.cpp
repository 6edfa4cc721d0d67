/*
 * Delivers queued events on the queue's worker and reports failed channels as new events.
 * NotifyAsync pushes, the worker calls Deliver, and NotifySync runs the engine and posts one error
 * event per failure. Apply replaces the engine while deliveries go on, so NotifySync works on its
 * own shared copy. Start only begins the deliveries: until ApplyCurrentSettings or a settings
 * signal has built an engine, events taken from the queue are dropped.
 */
#include "tarsk/bl/notifier.h"

#include <string.h>

#include <thread>

#include "tarsk/bl/system_helpers.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tool/error.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/host_events.h"

namespace Tarsk::BL {

namespace {

#define NOTIFIER_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "Notifier::" method, __VA_ARGS__)

constexpr std::int32_t kNotificationErrorEventType = 4208;

// Makes the event context of an engine error.
class NotifyErrorVisitor : public NOTIFIER::NotifyErrorVisitorBase,
                           public NOTIFIER::NotifyErrorVisitor<NOTIFIER::MailNotifyError>,
                           public NOTIFIER::NotifyErrorVisitor<NOTIFIER::NetSendNotifyError>,
                           public NOTIFIER::NotifyErrorVisitor<NOTIFIER::CmdExecNotifyError>,
                           public NOTIFIER::NotifyErrorVisitor<NOTIFIER::TermUserNotifyError> {
 public:
  // The error's Accept calls the overload for its own type, which leaves the matching context in
  // `context`. Only the command error carries a text besides its kind.
  void Visit(const NOTIFIER::MailNotifyError& e) override {
    context = std::make_shared<Tarsk::Events::MailNotificationErrorEventContext>(e.kind);
  }
  void Visit(const NOTIFIER::NetSendNotifyError& e) override {
    context = std::make_shared<Tarsk::Events::NetSendNotificationErrorEventContext>(e.kind);
  }
  void Visit(const NOTIFIER::CmdExecNotifyError& e) override {
    context = std::make_shared<Tarsk::Events::CmdNotificationErrorEventContext>(e.kind, e.text);
  }
  void Visit(const NOTIFIER::TermUserNotifyError& e) override {
    context = std::make_shared<Tarsk::Events::TerminalNotificationErrorEventContext>(e.kind);
  }
  std::shared_ptr<Tarsk::Events::EventContext> context;
};

}  // namespace

Notifier::Notifier(Services services) : services_(std::move(services)), texts_(NOTIFIER::BuiltInTexts()) {
  // The callback captures `this` and is copied into the engines, so the object must stay in place
  // and outlive their deliveries.
  services_.deliveries.cancelled = [this] { return stopping_.load() || stopRequested_.load(); };
}

Notifier::~Notifier() {
  // The worker has to end before the engine goes and before the members that Deliver uses are
  // destroyed.
  queue_.Stop();
  std::lock_guard guard(lock_);
  engine_.reset();
}

void Notifier::Start() {
  if (services_.subscribe && !subscribed_) {
    services_.subscribe(*this);
    subscribed_ = true;
  }
  // Both flags are cleared before the worker starts. Left over from an earlier Stop, they would
  // make Deliver pass events by and report deliveries as cancelled.
  stopping_ = false;
  stopRequested_ = false;
  queue_.Start(&Notifier::Deliver, this, EventQueue::kExecuteLongFunction);
}

void Notifier::ApplyCurrentSettings() {
  Settings::NotificationSettings settings;
  // A fresh object is assigned because a failed read may have filled in part of the settings.
  if (!services_.readSettings || !services_.readSettings(settings)) settings = Settings::NotificationSettings{};
  Apply(settings);
}

void Notifier::Apply(const Settings::NotificationSettings& settings) {
  // The engine is built before the lock is taken, so the worker waits at most for the pointer to
  // be exchanged.
  auto engine = std::make_shared<NOTIFIER::Notifier>(settings, this, services_.deliveries);
  engine->SetTextModule(texts_);
  std::lock_guard guard(lock_);
  engine_ = std::move(engine);
}

void Notifier::NotifyAsync(Tarsk::Events::EventPtr event) {
  if (event) queue_.Push(std::move(event));
}

void Notifier::Deliver(void* self, const Tarsk::Events::EventPtr& event) {
  auto* notifier = static_cast<Notifier*>(self);
  // Once stopping, the drain that Stop waits for only passes the rest by.
  if (!notifier->stopping_) notifier->NotifySync(event);
}

void Notifier::NotifySync(const Tarsk::Events::EventPtr& event) {
  // Exceptions of these kinds end here and do not reach the queue's worker. Errors of this event
  // that were not yet posted are then lost.
  try {
    std::shared_ptr<NOTIFIER::Notifier> engine;
    {
      std::lock_guard guard(lock_);
      engine = engine_;
    }
    if (!engine || !event) return;
    std::vector<NOTIFIER::NotifyErrorPtr> errors;
    // A failure without any error entry raises no event, as there is no channel to name.
    if (engine->Notify(*event, errors) || errors.empty()) return;
    if (event->GetType() == kNotificationErrorEventType) {
      NOTIFIER_LOG(logging::levels::warning, "NotifySync",
                   "a notification error could not be notified either; no further error event is raised");
      return;
    }
    // If mail and a command both fail for one event, two error events are posted, each with the
    // type of the original event.
    for (const auto& error : errors) {
      if (!error) continue;
      auto failed = std::make_shared<Tarsk::Events::NotificationErrorEvent>();
      failed->eventType = event->GetType();
      NotifyErrorVisitor visitor;
      // The visitor is new for each error, so a context cannot carry over from the one before. An
      // error it does not know is still posted, without a context.
      if (error->Accept(visitor)) {
        failed->SetContext(visitor.context);
      } else {
        NOTIFIER_LOG(300, "NotifySync", "failed to determine notification context");
      }
      if (services_.postEvent) services_.postEvent(std::move(failed));
    }
  } catch (const Tarsk::BasicError& e) {
    NOTIFIER_LOG(200, "NotifySync", "error: " << e.GetFullDescription());
  } catch (const std::exception& e) {
    NOTIFIER_LOG(200, "NotifySync", "error: " << e.what());
  }
}

void Notifier::Handle(const AppSettingsChangedSignal& signal) {
  if (signal.section != kNotificationSettingsSection) return;
  Settings::NotificationSettings settings;
  // Unlike ApplyCurrentSettings, a failed read here keeps the engine in use and does not fall back
  // to the defaults.
  if (services_.readSettings && services_.readSettings(settings)) Apply(settings);
}

void Notifier::Stop(std::chrono::milliseconds drain) {
  // This flag alone makes `cancelled` true while Deliver still hands events to the engine, so the
  // queue can drain.
  stopRequested_ = true;
  const auto end = std::chrono::steady_clock::now() + drain;
  // With a drain of 0 the end is already reached and the loop does not wait at all. Otherwise the
  // queue is looked at every 5 ms until it is empty or the time is up.
  while (queue_.Size() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set before the queue is stopped, so that events still waiting are passed by and not delivered
  // late.
  stopping_ = true;
  queue_.Stop();
  {
    std::lock_guard guard(lock_);
    engine_.reset();
  }
  if (subscribed_ && services_.unsubscribe) services_.unsubscribe(*this);
  subscribed_ = false;
}

bool Notifier::Decrypt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& plain) {
  return services_.decrypt && services_.decrypt(data, size, plain);
}

}  // namespace Tarsk::BL
