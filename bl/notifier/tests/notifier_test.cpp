// The main service's notifier: error events per failed channel, settings
// changes, and the event manager's notification road with a mail server that
// stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/testing/eventually.h"
#include "smtp_test_server.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/notifier.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/host_events.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/service_events.h"

namespace {

namespace E = Tarsk::Events;
using Tarsk::BL::Notifier;
using Options = Tarsk::Settings::NotificationSettings::EventAlertOptions;

using platform::testing::Eventually;

// The service as the notifier sees it: settings in memory, posted events
// recorded, terminal writes answered by `terminalAnswer`.
struct Service {
  // Guards settings and posted, which the callbacks may touch on a delivery thread while the test
  // body reads them. The counters are atomic instead because the tests read them without taking
  // this lock.
  std::mutex lock;
  Tarsk::Settings::NotificationSettings settings;
  std::vector<E::EventPtr> posted;
  std::atomic<int> reads{0};
  std::atomic<int> terminalAnswer{0};
  std::atomic<int> terminalWrites{0};
  Tarsk::BL::SignalHandlerBase* subscribed = nullptr;

  // The callbacks capture this, so a Service has to outlive the notifier built from it; the tests
  // declare it first for that reason.
  Notifier::Services Services() {
    Notifier::Services s;
    s.readSettings = [this](Tarsk::Settings::NotificationSettings& out) {
      std::lock_guard guard(lock);
      ++reads;
      out = settings;
      return true;
    };
    s.postEvent = [this](E::EventPtr e) {
      std::lock_guard guard(lock);
      posted.push_back(std::move(e));
    };
    s.subscribe = [this](Tarsk::BL::SignalHandlerBase& h) { subscribed = &h; };
    s.unsubscribe = [this](Tarsk::BL::SignalHandlerBase&) { subscribed = nullptr; };
    // A non-zero answer makes the terminal channel fail, and the number travels on: 1 here comes
    // back as errorCode in the context of the posted error event.
    s.deliveries.writeTerminals = [this](const std::string&, const std::wstring&) {
      ++terminalWrites;
      return terminalAnswer.load();
    };
    // With one attempt and limits of one and two seconds, a mail that gets no answer fails quickly
    // enough for a test to wait for it.
    s.deliveries.mailConnectTimeout = std::chrono::seconds(1);
    s.deliveries.mailTimeout = std::chrono::seconds(2);
    s.deliveries.mailAttempts = 1;
    return s;
  }
  // Replaces the stored list without telling the notifier, which keeps working from its last read
  // until ApplyCurrentSettings or a settings signal makes it read again.
  void Set(const std::vector<Options>& list) {
    std::lock_guard guard(lock);
    settings.EventsAlertOptions.value.clear();
    for (const auto& o : list) settings.EventsAlertOptions.value.push_back(o);
  }
  std::vector<E::EventPtr> Posted() {
    std::lock_guard guard(lock);
    return posted;
  }
};

Options NetsendTo(std::int32_t type, const std::wstring& recipient) {
  Options o;
  o.EventType = type;
  o.NotifyAdminUsingNetsend = true;
  o.AdminNetsendSettings.Recipients = {recipient};
  return o;
}

// The tests select this event by type 8194, the same number they expect back in eventType of the
// error event.
std::shared_ptr<E::ThreatDetectedEvent> Threat() {
  return std::make_shared<E::ThreatDetectedEvent>(platform::Uuid{}, 7, L"/srv/a", L"EICAR", 0, 1, 100);
}

TEST(BLNotifier, EveryFailedChannelBecomesOneErrorEventWithItsContext) {
  Service service;
  Options o = NetsendTo(8194, L"root");
  o.NotifyAdminUsingEmail = true;
  o.EmailSettings.Recipients = {L"a@example.org"};
  o.EmailSettings.EmailFrom = L"b@example.org";
  o.EmailSettings.SmtpServer = L"127.0.0.1";
  // Nothing normally listens on port 1 of the loopback address, so the mail channel fails without
  // a test server.
  o.EmailSettings.SmtpPort = 1;
  Options unselected = NetsendTo(4101, L"root");
  service.Set({o});
  service.terminalAnswer = 1;
  Notifier notifier(service.Services());
  notifier.Start();
  EXPECT_NE(service.subscribed, nullptr);
  notifier.ApplyCurrentSettings();
  // Not selected: delivered nowhere, no error.
  notifier.NotifySync(std::make_shared<E::ApplicationStartedEvent>());
  EXPECT_TRUE(service.Posted().empty());
  notifier.NotifySync(Threat());
  const auto posted = service.Posted();
  // One threat with two failing channels gives two events, terminal first and mail second; the
  // casts below depend on that order.
  ASSERT_EQ(posted.size(), 2u);
  auto* first = dynamic_cast<E::NotificationErrorEvent*>(posted[0].get());
  auto* second = dynamic_cast<E::NotificationErrorEvent*>(posted[1].get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->eventType, 8194);
  EXPECT_EQ(second->eventType, 8194);
  auto netsend = std::dynamic_pointer_cast<E::NetSendNotificationErrorEventContext>(first->GetContext());
  auto mail = std::dynamic_pointer_cast<E::MailNotificationErrorEventContext>(second->GetContext());
  ASSERT_TRUE(netsend && mail);
  EXPECT_EQ(netsend->errorCode, 1);
  // The mail context carries code 0 although the delivery failed, so the posted event itself is
  // the sign of failure, not a non-zero code.
  EXPECT_EQ(mail->errorCode, 0);
  notifier.Stop();
  EXPECT_EQ(service.subscribed, nullptr);
}

TEST(BLNotifier, AFailedErrorEventRaisesNoFurtherErrorEvent) {
  Service service;
  // Type 4208 selects the notification error event itself, so the error below is delivered like
  // other events and its own delivery can fail.
  service.Set({NetsendTo(4208, L"root")});
  service.terminalAnswer = 3;
  Notifier notifier(service.Services());
  notifier.ApplyCurrentSettings();
  auto error = std::make_shared<E::NotificationErrorEvent>();
  error->eventType = 8194;
  notifier.NotifySync(error);
  // The single write shows that delivery was attempted. Without it, the empty list below would
  // also hold for an event that was merely ignored.
  EXPECT_EQ(service.terminalWrites, 1);
  EXPECT_TRUE(service.Posted().empty());
}

TEST(BLNotifier, FollowsTheNotificationSettingsOnly) {
  Service service;
  Notifier notifier(service.Services());
  notifier.Start();
  notifier.ApplyCurrentSettings();
  notifier.NotifySync(Threat());
  EXPECT_EQ(service.terminalWrites, 0);
  service.Set({NetsendTo(8194, L"root")});
  // Start and ApplyCurrentSettings may have read the settings already, so the check compares with
  // the count so far instead of a fixed number.
  const int reads = service.reads;
  notifier.Handle(Tarsk::BL::AppSettingsChangedSignal(Tarsk::kBLSettingsSection));
  EXPECT_EQ(service.reads, reads) << "another section is not read";
  notifier.NotifySync(Threat());
  EXPECT_EQ(service.terminalWrites, 0);
  notifier.Handle(Tarsk::BL::AppSettingsChangedSignal(Tarsk::kNotificationSettingsSection));
  notifier.NotifySync(Threat());
  EXPECT_EQ(service.terminalWrites, 1);
  // After Stop the engine is gone: nothing is delivered.
  notifier.Stop();
  notifier.NotifySync(Threat());
  EXPECT_EQ(service.terminalWrites, 1);
}

// Counts the events the event manager hands to its receivers.
struct Counter : Tarsk::BL::EventReceiver {
  // Incremented wherever the event manager calls its receivers while the test thread polls it,
  // hence atomic.
  std::atomic<int> count{0};
  void ReceiveEvent(const E::EventPtr&) override { ++count; }
};

TEST(BLNotifier, AStalledMailServerNeverHoldsUpTheEventManager) {
  platform::testing::SmtpTestServer stalled({"--stall"});
  if (!stalled.Available()) GTEST_SKIP() << stalled.Why();
  Service service;
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingEmail = true;
  o.EmailSettings.Recipients = {L"a@example.org"};
  o.EmailSettings.EmailFrom = L"b@example.org";
  o.EmailSettings.SmtpServer = L"127.0.0.1";
  o.EmailSettings.SmtpPort = stalled.Port();
  service.Set({o});
  Notifier notifier(service.Services());
  // The callback refers to the notifier, which is declared earlier and so outlives the event
  // manager.
  Tarsk::BL::EventManager events({}, [&](const E::EventPtr& e) { notifier.NotifyAsync(e); });
  Counter counter;
  events.Subscribe(counter);
  notifier.Start();
  notifier.ApplyCurrentSettings();
  events.Start();
  // If posting waited two seconds for each mail, 200 events would need 400 seconds, far beyond the
  // 60 allowed below.
  constexpr int kEvents = 200;
  for (int n = 0; n < kEvents; ++n) events.PostEvent(Threat());
  // Every event reaches the receivers while mails still wait for their
  // greeting (two seconds at most each): a manager held up by each mail would
  // take minutes.
  EXPECT_TRUE(Eventually([&] { return counter.count == kEvents; }, std::chrono::seconds(60)));
  // Proves that mails were still waiting when the last event arrived; with an empty backlog the
  // count above would say nothing about stalling.
  EXPECT_GT(notifier.Backlog(), 0u);
  events.Stop();
  // Stop waits for the delivery under way and drops the rest.
  const auto stopping = std::chrono::steady_clock::now();
  notifier.Stop();
  // The delivery under way is bounded by the short mail limits, so ten seconds leaves slack, yet
  // working off a long backlog would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  const auto posted = service.Posted();
  ASSERT_FALSE(posted.empty());
  auto* error = dynamic_cast<E::NotificationErrorEvent*>(posted[0].get());
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::dynamic_pointer_cast<E::MailNotificationErrorEventContext>(error->GetContext()));
  // The counter is declared after the event manager and destroyed before it, so it has to be taken
  // off the receivers first.
  events.Unsubscribe(counter);
}

}  // namespace
