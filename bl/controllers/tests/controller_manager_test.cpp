#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "callback_server.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/run_alone.h"
#include "platform/testing/temp_dir.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"

namespace bl = Tarsk::BL;
namespace ev = Tarsk::Events;
using controllers_test::CallbackServer;
using platform::testing::Eventually;

namespace {

platform::security::Credentials Account(std::uint32_t uid) { return {uid, ::getgid(), {}}; }
// The test process's own account.
platform::security::Credentials Me() { return Account(::getuid()); }

class ControllerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("NORVA_RPC_DIR", (dir_.str() + "/run").c_str(), 1); }
  void TearDown() override { ::unsetenv("NORVA_RPC_DIR"); }

  // A distinct callback endpoint name of this test process.
  std::wstring Endpoint(const std::wstring& prefix = L"norva_tarsk_shell:") {
    return prefix + std::to_wstring(::getpid()) + L"_" + std::to_wstring(++endpoints_);
  }
  void Post(ev::EventPtr e) { events_.PostEvent(std::move(e)); }
  // Registers every server, subscribes each to ApplicationStartedEvent and
  // starts the deliveries; the ids in registration order.
  std::vector<std::uint32_t> StartWith(bl::ControllerManager& manager, const std::vector<CallbackServer*>& servers) {
    std::vector<std::uint32_t> ids;
    for (CallbackServer* server : servers) {
      ids.push_back(manager.RegisterController(server->endpoint(), Me()));
      EXPECT_TRUE(manager.SubscribeEvent(ids.back(), 4101));
    }
    manager.SubscribeToEvents();
    events_.Start();
    manager.Start();
    return ids;
  }

  platform::testing::TempDir dir_{"controllers"};
  int endpoints_ = 0;
  bl::EventManager events_{{}, {}};
};

// An account that may not read the reports follows its tasks' states, without
// the user and host names, and receives no event that names a file; its
// rights are asked anew when it subscribes, and within the validity of an
// answer while it only receives.
TEST_F(ControllerManagerTest, EventsNamingFilesReachOnlyAccountsThatReadTheReports) {
  CallbackServer server(Endpoint());
  ASSERT_TRUE(server.ok());
  std::atomic<bool> reads{false};
  std::atomic<int> asked{0};
  bl::ControllerManager manager(events_, {}, [&](const platform::security::Credentials& who) {
    EXPECT_EQ(who.uid, ::getuid());
    ++asked;
    return reads.load();
  });
  const std::vector<std::uint32_t> ids = StartWith(manager, {&server});
  ASSERT_NE(ids[0], 0u);
  EXPECT_TRUE(manager.SubscribeMultipleEvents(ids[0], {8193, 8194}));
  const platform::Uuid task{0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  auto detection = [&] {
    auto e = std::make_shared<ev::ThreatDetectedEvent>(task, 1, L"/srv/share/secret.doc", L"EICAR", 1, 1, 1);
    e->SetUserName(L"HOST\\alice");
    e->SetHostName(L"client.example");
    return e;
  };
  auto state = [&](Tarsk::TaskState s) {
    auto e = std::make_shared<ev::TaskStateEvent>(task, task, s, Tarsk::kTaskStateStarting, L"HOST\\alice", 0);
    e->SetHostName(L"client.example");
    e->taskName = L"Scan";
    return e;
  };
  // Each controller's events arrive in the order posted: the state posted
  // after the detection arriving first means the detection was not told.
  Post(detection());
  Post(state(Tarsk::kTaskStateRunning));
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.received() == 1; }));
  {
    const auto told = std::dynamic_pointer_cast<ev::TaskStateEvent>(server.ReceivedEvents()[0].event);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->state, Tarsk::kTaskStateRunning);
    EXPECT_EQ(told->previousState, Tarsk::kTaskStateStarting);
    EXPECT_EQ(told->runtimeTaskId, task);
    EXPECT_EQ(told->persistentTaskId, task);
    EXPECT_EQ(told->taskName, L"Scan");
    EXPECT_EQ(told->GetUserName(), L"");
    EXPECT_EQ(told->GetHostName(), L"");
  }

  // Granted the right: the next subscription asks, and everything is told.
  reads = true;
  EXPECT_TRUE(manager.SubscribeEvent(ids[0], 8194));
  Post(detection());
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.received() == 2; }));
  {
    const auto told = std::dynamic_pointer_cast<ev::ThreatDetectedEvent>(server.ReceivedEvents()[1].event);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->objectName, L"/srv/share/secret.doc");
    EXPECT_EQ(told->GetUserName(), L"HOST\\alice");
  }

  // The right taken away without a new subscription: once the answer has
  // expired, a state arrives without names again, and no detection after it.
  reads = false;
  const int before = asked.load();
  ASSERT_TRUE(Eventually([&] {
    const std::size_t n = server.received();
    Post(state(Tarsk::kTaskStateRunning));
    if (!server.WaitFor([n](auto& s) { return s.received() > n; })) return false;
    const auto last = server.ReceivedEvents().back().event;
    return last->GetType() == 8193 && last->GetUserName().empty();
  }));
  EXPECT_GT(asked.load(), before);
  const std::size_t seen = server.received();
  Post(detection());
  Post(state(Tarsk::kTaskStateStopped));
  ASSERT_TRUE(server.WaitFor([seen](auto& s) { return s.received() == seen + 1; }));
  EXPECT_EQ(server.ReceivedEvents().back().type, 8193);
  manager.Stop();
  events_.Stop();
}

// A right granted counts for a controller that subscribed only to events
// naming files, which it could not read: without a new subscription, its
// events reach it once the last answer has expired.
TEST_F(ControllerManagerTest, ARightGrantedReachesAControllerSubscribedOnlyToNamedEvents) {
  CallbackServer server(Endpoint());
  ASSERT_TRUE(server.ok());
  std::atomic<bool> reads{false};
  bl::ControllerManager manager(events_, {}, [&](const platform::security::Credentials&) { return reads.load(); });
  const std::uint32_t id = manager.RegisterController(server.endpoint(), Me());
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(manager.SubscribeEvent(id, 8194));
  manager.SubscribeToEvents();
  events_.Start();
  manager.Start();
  const platform::Uuid task{0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  auto detection = [&] {
    return std::make_shared<ev::ThreatDetectedEvent>(task, 1, L"/srv/share/secret.doc", L"EICAR", 1, 1, 1);
  };
  Post(detection());
  reads = true;
  ASSERT_TRUE(Eventually([&] {
    Post(detection());
    return server.WaitFor([](auto& s) { return s.received() > 0; }, std::chrono::milliseconds(50));
  }));
  const auto told = std::dynamic_pointer_cast<ev::ThreatDetectedEvent>(server.ReceivedEvents()[0].event);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->objectName, L"/srv/share/secret.doc");
  manager.Stop();
  events_.Stop();
}

// Any account with a right may subscribe: what a controller holds is bounded
// by the event types there are, however many types it names.
TEST_F(ControllerManagerTest, AControllerHoldsOnlyTypesSomeEventHas) {
  CallbackServer server(Endpoint());
  ASSERT_TRUE(server.ok());
  bl::ControllerManager manager(events_, {});
  const std::uint32_t id = manager.RegisterController(server.endpoint(), Me());
  ASSERT_NE(id, 0u);
  std::vector<std::int32_t> named;
  for (std::int32_t round = 0; round < 8; ++round) {
    named.clear();
    for (std::int32_t i = 0; i < 32767; ++i) named.push_back(round * 32767 + i);
    EXPECT_TRUE(manager.SubscribeMultipleEvents(id, named));
  }
  EXPECT_TRUE(manager.SubscribeEvent(id, -5));
  EXPECT_TRUE(manager.SubscribeEvent(id, 8193));
  const std::set<std::int32_t> held = manager.SubscribedTypes(id);
  EXPECT_LE(held.size(), 111u);
  EXPECT_EQ(held.count(8193), 1u);
  EXPECT_EQ(held.count(4101), 1u);
  EXPECT_EQ(held.count(4100), 0u) << "no event has that type";
  EXPECT_EQ(held.count(-5), 0u);
}

TEST_F(ControllerManagerTest, DeliversEachEventToTheControllersThatSubscribedToItsType) {
  CallbackServer first(Endpoint()), second(Endpoint(), platform::rpc::EndpointKind::kFolder);
  ASSERT_TRUE(first.ok() && second.ok());
  bl::ControllerManager manager(events_, {});
  manager.SubscribeToEvents();
  const std::uint32_t a = manager.RegisterController(first.endpoint(), Me());
  const std::uint32_t b = manager.RegisterController(second.endpoint(), Me());
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(first.Connects(), 1);
  EXPECT_TRUE(manager.SubscribeEvent(a, 4101));
  EXPECT_TRUE(manager.SubscribeMultipleEvents(b, {4101, 4112, 4102}));
  EXPECT_TRUE(manager.UnsubscribeMultipleEvents(b, {4102, 9999}));
  EXPECT_FALSE(manager.SubscribeEvent(0xFFFF0000u, 4101));
  EXPECT_FALSE(manager.UnsubscribeEvent(0xFFFF0000u, 4101));

  // Received before the start: delivered after it, in order.
  Post(std::make_shared<ev::ApplicationStartedEvent>());
  events_.Start();
  Post(std::make_shared<ev::AVBasesAttachedEvent>(7, 99));
  Post(std::make_shared<ev::ApplicationShutDownEvent>());  // 4102: nobody's
  manager.Start();
  ASSERT_TRUE(second.WaitFor([](auto& s) { return s.received() == 2; }));
  ASSERT_TRUE(first.WaitFor([](auto& s) { return s.received() == 1; }));
  EXPECT_EQ(first.Types(), std::vector<std::int32_t>{4101});
  EXPECT_EQ(second.Types(), (std::vector<std::int32_t>{4101, 4112}));
  const auto attached = std::dynamic_pointer_cast<ev::AVBasesAttachedEvent>(second.ReceivedEvents()[1].event);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->recordCount, 7u);
  EXPECT_EQ(attached->basesDate, 99);

  // Unsubscribed and unregistered controllers get nothing more.
  EXPECT_TRUE(manager.UnsubscribeEvent(b, 4112));
  manager.UnregisterController(a);
  EXPECT_TRUE(first.WaitFor([](auto& s) { return s.disconnects() == 1; }));
  EXPECT_FALSE(manager.SubscribeEvent(a, 4101));
  Post(std::make_shared<ev::AVBasesAttachedEvent>(1, 1));
  Post(std::make_shared<ev::ApplicationStartedEvent>());
  ASSERT_TRUE(second.WaitFor([](auto& s) { return s.received() == 3; }));
  EXPECT_EQ(second.Types().back(), 4101);
  EXPECT_EQ(first.Types().size(), 1u);
  manager.Stop();
  events_.Stop();
}

TEST_F(ControllerManagerTest, AnEndpointRegisteredAgainReplacesTheOldController) {
  CallbackServer server(Endpoint());
  ASSERT_TRUE(server.ok());
  bl::ControllerManager manager(events_, {});
  const std::uint32_t first = manager.RegisterController(server.endpoint(), Me());
  ASSERT_TRUE(manager.SubscribeEvent(first, 4101));
  const std::uint32_t second = manager.RegisterController(server.endpoint(), Me());
  EXPECT_NE(second, first);
  EXPECT_EQ(manager.ControllerCount(), 1u);
  EXPECT_EQ(server.Connects(), 2);
  // The old one is disconnected on a thread of its own.
  EXPECT_TRUE(server.WaitFor([](auto& s) { return s.disconnects() == 1; }));
  EXPECT_FALSE(manager.SubscribeEvent(first, 4101)) << "the old id is gone";
  // The new controller starts without subscriptions.
  manager.SubscribeToEvents();
  events_.Start();
  manager.Start();
  Post(std::make_shared<ev::ApplicationStartedEvent>());
  ASSERT_TRUE(manager.SubscribeEvent(second, 4112));
  Post(std::make_shared<ev::AVBasesAttachedEvent>(1, 1));
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.received() == 1; }));
  EXPECT_EQ(server.Types(), std::vector<std::int32_t>{4112});
  manager.Stop();
  events_.Stop();
}

TEST_F(ControllerManagerTest, OnlyEndpointsServedByTheRegisteringUserAreCalled) {
  CallbackServer server(Endpoint());
  ASSERT_TRUE(server.ok());
  bl::ControllerManager manager(events_, {});
  // Another user claims this process's endpoint: refused, never called.
  EXPECT_EQ(manager.RegisterController(server.endpoint(), Account(::getuid() + 1)), 0u);
  EXPECT_EQ(server.Connects(), 0);
  // Names that are no endpoint.
  for (const wchar_t* bad : {L"", L"../norva_tarsk_bl", L"a/b"}) EXPECT_EQ(manager.RegisterController(bad, Me()), 0u);
  EXPECT_EQ(manager.ControllerCount(), 0u);
  // Nobody serves it yet: kept, and connected at its first delivery.
  const std::wstring later = Endpoint();
  const std::uint32_t id = manager.RegisterController(later, Me());
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(manager.SubscribeEvent(id, 4101));
  CallbackServer late(later);
  ASSERT_TRUE(late.ok());
  manager.SubscribeToEvents();
  events_.Start();
  manager.Start();
  Post(std::make_shared<ev::ApplicationStartedEvent>());
  EXPECT_TRUE(late.WaitFor([](auto& s) { return s.received() == 1 && s.connects() == 1; }));
  manager.Stop();
  events_.Stop();
}

TEST_F(ControllerManagerTest, AHungControllerDelaysNobodyAndIsDroppedAfterRepeatedFailures) {
  CallbackServer hung(Endpoint()), healthy(Endpoint());
  ASSERT_TRUE(hung.ok() && healthy.ok());
  hung.Hang(true);
  bl::ControllerManager manager(events_, {}, {}, {300, 100, 2});
  const std::uint32_t h = StartWith(manager, {&hung, &healthy})[0];
  for (int i = 0; i < 3; ++i) Post(std::make_shared<ev::ApplicationStartedEvent>());
  // The healthy one gets all three while the other is still stuck in the first.
  ASSERT_TRUE(healthy.WaitFor([](auto& s) { return s.received() == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(hung.ReceivedEvents().size(), 0u);
  // Two deliveries in a row time out: dropped, and its session ends (by a
  // Disconnect, or run down when the service's connections to it closed).
  ASSERT_TRUE(Eventually([&] { return manager.ControllerCount() == 1; }));
  EXPECT_FALSE(manager.SubscribeEvent(h, 4112));
  hung.Hang(false);
  EXPECT_TRUE(hung.WaitFor([](auto& s) { return s.disconnects() + s.rundowns() == 1; }));
  manager.Stop();
  events_.Stop();
}

// More controllers that never answer than the process's pool has threads
// (4 a processor): a controller that answers gets every event all the same,
// since no delivery waits on a thread another controller holds.
TEST_F(ControllerManagerTest, ControllersThatNeverAnswerHoldNoThreadAnotherControllerNeeds) {
  const std::size_t stalled = 4 * std::max(1u, std::thread::hardware_concurrency()) + 8;
  std::vector<std::unique_ptr<CallbackServer>> hung;
  for (std::size_t i = 0; i < stalled; ++i) {
    hung.push_back(std::make_unique<CallbackServer>(Endpoint()));
    ASSERT_TRUE(hung.back()->ok());
    hung.back()->Hang(true);
  }
  CallbackServer healthy(Endpoint());
  ASSERT_TRUE(healthy.ok());
  // Never dropped, and each call held for longer than the test waits.
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 600000;
  limits.maxFailures = 1000;
  bl::ControllerManager manager(events_, {}, {}, limits);
  std::vector<CallbackServer*> all;
  for (auto& h : hung) all.push_back(h.get());
  all.push_back(&healthy);
  StartWith(manager, all);
  for (int i = 0; i < 5; ++i) Post(std::make_shared<ev::ApplicationStartedEvent>());
  EXPECT_TRUE(healthy.WaitFor([](auto& c) { return c.received() == 5; }, std::chrono::seconds(30)));
  // The others are still held in their first delivery.
  EXPECT_TRUE(hung.back()->WaitFor([](auto& c) { return c.entered() == 1; }));
  for (auto& h : hung) h->Hang(false);
  manager.Stop();
  events_.Stop();
}

// Unregistering (as the run-down of a client's connection does, on threads
// every client's run-downs share) waits for no controller that does not
// answer its Disconnect.
TEST_F(ControllerManagerTest, UnregisteringWaitsForNoControllerThatDoesNotAnswer) {
  CallbackServer hung(Endpoint());
  ASSERT_TRUE(hung.ok());
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 600000;
  bl::ControllerManager manager(events_, {}, {}, limits);
  const std::uint32_t id = manager.RegisterController(hung.endpoint(), Me());
  ASSERT_EQ(hung.Connects(), 1);
  hung.HangDisconnects();
  auto unregistered = std::async(std::launch::async, [&] { manager.UnregisterController(id); });
  ASSERT_TRUE(hung.WaitFor([](auto& c) { return c.disconnectsEntered() == 1; }));
  EXPECT_EQ(unregistered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(manager.ControllerCount(), 0u);
  hung.Hang(false);
  EXPECT_TRUE(hung.WaitFor([](auto& c) { return c.disconnects() == 1; }));
}

// Standings of the accounts of the tests of the caps.
constexpr std::uint32_t kReader = 1001, kOtherReader = 1002, kOperator = 2001, kAdministrator = 3001,
                        kOtherAdministrator = 3002;
bl::ControllerManager::Standing StandingOf(const platform::security::Credentials& who) {
  using S = bl::ControllerManager::Standing;
  switch (who.uid) {
    case 0:
      return S::kRoot;
    case kOperator:
      return S::kOperator;
    case kAdministrator:
    case kOtherAdministrator:
      return S::kAdministrator;
    default:
      return S::kReader;
  }
}

// Every account but root is capped by its standing (an operator above a
// reader, an administrator below the share kept for the administrators),
// all readers and operators together leave that share to root and the
// administrators, and root is held only by the total; a refused
// registration says the manager is full and keeps nothing.
TEST_F(ControllerManagerTest, ControllersAreCappedPerAccountBelowATotalThatKeepsTheAdministratorsShare) {
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 2000;
  limits.controllersPerAccount = 2;
  limits.controllersPerOperator = 3;
  limits.controllersPerAdministrator = 3;
  limits.controllers = 10;
  limits.keptForAdministrators = 4;
  limits.refusalWaitMs = 0;  // each try looked at: the caps alone decide here
  bl::ControllerManager manager(events_, {}, {}, limits, StandingOf);
  struct Case {
    const char* what;
    std::uint32_t uid;
    bool kept;  // registered, else refused as full
  };
  // Endpoints that nobody serves: such a controller stays registered.
  const Case cases[] = {
      {"a reader's first", kReader, true},
      {"a reader's second, its limit", kReader, true},
      {"beyond a reader's limit", kReader, false},
      {"an operator, beyond a reader's limit", kOperator, true},
      {"", kOperator, true},
      {"an operator's third, its limit", kOperator, true},
      {"beyond an operator's limit", kOperator, false},
      {"another reader: the others' share, 6 of 10", kOtherReader, true},
      {"beyond the others' share", kOtherReader, false},
      {"an administrator", kAdministrator, true},
      {"", kAdministrator, true},
      {"an administrator's limit, below the kept share", kAdministrator, true},
      {"beyond an administrator's limit", kAdministrator, false},
      {"root, the last of the total", 0, true},
      {"another administrator, beyond the total", kOtherAdministrator, false},
      {"root, beyond the total", 0, false},
  };
  std::vector<std::uint32_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool full = false;
    const std::size_t before = manager.ControllerCount();
    const std::uint32_t id = manager.RegisterController(Endpoint(), Account(c.uid), &full);
    EXPECT_EQ(id != 0, c.kept);
    EXPECT_EQ(full, !c.kept);
    EXPECT_EQ(manager.ControllerCount(), before + (c.kept ? 1 : 0));
    if (id != 0) ids.push_back(id);
  }
  // One of the reader's controllers gone: its place can be taken again.
  manager.UnregisterController(ids[0]);
  bool full = true;
  EXPECT_TRUE(Eventually([&] { return manager.RegisterController(Endpoint(), Account(kReader), &full) != 0; }));
  EXPECT_FALSE(full);
  EXPECT_EQ(manager.ControllerCount(), 10u);
}

// What the caps count: a controller counts against its account until its
// disconnect has ended (one that never answers its Disconnect keeps its
// place, though neither the unregistering nor the registering caller waits
// for it), and an endpoint registered again needs a place like a new one.
TEST_F(ControllerManagerTest, AControllerCountsUntilItsDisconnectHasEndedAndARegistrationAgainIsCounted) {
  CallbackServer first(Endpoint()), second(Endpoint());
  ASSERT_TRUE(first.ok() && second.ok());
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 600000;
  limits.controllersPerAccount = 2;
  limits.refusalWaitMs = 0;
  // The endpoints are served by this process's account, which is taken for a reader.
  bl::ControllerManager manager(events_, {}, {}, limits,
                                [](const auto&) { return bl::ControllerManager::Standing::kReader; });
  const auto reader = Me();
  const std::uint32_t a = manager.RegisterController(first.endpoint(), reader);
  const std::uint32_t b = manager.RegisterController(second.endpoint(), reader);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  first.HangDisconnects();
  second.HangDisconnects();
  struct Step {
    const char* what;
    std::function<std::uint32_t(bool&)> act;
    bool kept;
  };
  const Step steps[] = {
      {"the first endpoint registered again, at the account's limit",
       [&](bool& full) { return manager.RegisterController(first.endpoint(), reader, &full); }, false},
      {"a new endpoint while the second one's disconnect hangs",
       [&](bool& full) {
         auto gone = std::async(std::launch::async, [&] { manager.UnregisterController(b); });
         EXPECT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
         EXPECT_TRUE(second.WaitFor([](auto& c) { return c.disconnectsEntered() == 1; }));
         return manager.RegisterController(Endpoint(), reader, &full);
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    bool full = false;
    EXPECT_EQ(step.act(full) != 0, step.kept);
    EXPECT_TRUE(full);
  }
  EXPECT_EQ(manager.ControllerCount(), 1u);
  // The disconnect ended: its place is free, and the first endpoint
  // registered again replaces its controller, whose Disconnect (hanging)
  // holds up no registering caller either.
  second.Hang(false);
  bool full = true;
  std::uint32_t again = 0;
  ASSERT_TRUE(Eventually([&] { return (again = manager.RegisterController(first.endpoint(), reader, &full)) != 0; }));
  EXPECT_NE(again, a);
  EXPECT_EQ(manager.ControllerCount(), 1u);
  EXPECT_TRUE(first.WaitFor([](auto& c) { return c.disconnectsEntered() == 1; }));
  // The replaced one still holds its place while its disconnect hangs.
  EXPECT_EQ(manager.RegisterController(Endpoint(), reader, &full), 0u);
  first.Hang(false);
  EXPECT_TRUE(Eventually([&] { return manager.RegisterController(Endpoint(), reader, &full) != 0; }));
}

// A refusal costs its caller: an account refused waits before its next try
// is looked at (its standing is not even asked meanwhile), longer while it
// keeps trying; its refusals are logged once an interval with their count;
// root and other accounts are not held by its wait; a kept registration
// starts its wait over.
TEST_F(ControllerManagerTest, ARefusedAccountWaitsLongerWhileItKeepsTryingAndIsLoggedOnceWithACount) {
  platform::testing::LogCapture log;
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 2000;
  limits.controllersPerAccount = 1;
  limits.refusalWaitMs = 100;
  limits.refusalWaitMaxMs = 400;
  std::mutex askedLock;
  std::vector<std::chrono::steady_clock::time_point> asked;  // when the reader's standing was asked
  bl::ControllerManager manager(events_, {}, {}, limits, [&](const platform::security::Credentials& who) {
    if (who.uid == kReader) {
      std::lock_guard g(askedLock);
      asked.push_back(std::chrono::steady_clock::now());
    }
    return StandingOf(who);
  });
  const std::uint32_t kept = manager.RegisterController(Endpoint(), Account(kReader));
  ASSERT_NE(kept, 0u);
  constexpr int kTries = 10000;
  int refused = 0;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) {
    bool full = false;
    if (manager.RegisterController(Endpoint(), Account(kReader), &full) == 0 && full) ++refused;
  }
  EXPECT_EQ(refused, kTries);
  {
    std::lock_guard g(askedLock);
    // Tried faster than the waits: a few looked at, the rest refused at once.
    const auto spent = std::chrono::steady_clock::now() - begun;
    EXPECT_LE(asked.size(), 3 + static_cast<std::size_t>(spent / std::chrono::milliseconds(100)));
  }
  // Root and another reader are heard meanwhile.
  EXPECT_NE(manager.RegisterController(Endpoint(), Account(0)), 0u);
  EXPECT_NE(manager.RegisterController(Endpoint(), Account(kOtherReader)), 0u);
  // Tries after each wait, refused again: each wait at least as long as the
  // last, up to the longest.
  std::vector<std::chrono::steady_clock::time_point> looked;
  for (int round = 0; round < 4; ++round) {
    std::size_t before = 0;
    {
      std::lock_guard g(askedLock);
      before = asked.size();
    }
    ASSERT_TRUE(Eventually([&] {
      manager.RegisterController(Endpoint(), Account(kReader));
      std::lock_guard g(askedLock);
      return asked.size() > before;
    }));
    std::lock_guard g(askedLock);
    looked.push_back(asked.back());
  }
  for (std::size_t i = 1; i < looked.size(); ++i) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(looked[i] - looked[i - 1]);
    // Less a few ms: the service's clock counts whole milliseconds.
    EXPECT_GE(wait.count(), std::min<std::int64_t>(400, 100 << i) - 5) << "wait " << i;
  }
  // One line for the first refusal; the rest counted for the next interval's.
  const std::string text = log.Text();
  std::size_t lines = 0;
  for (std::size_t at = text.find("refused controller"); at != std::string::npos;
       at = text.find("refused controller", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text.substr(0, 2000);
  // Its controller gone and a registration kept: its wait starts over.
  manager.UnregisterController(kept);
  ASSERT_TRUE(Eventually([&] { return manager.RegisterController(Endpoint(), Account(kReader)) != 0; }));
}

TEST_F(ControllerManagerTest, ASlowControllerLosesOnlyWhatItsQueueCannotHold) {
  CallbackServer slow(Endpoint()), fast(Endpoint());
  ASSERT_TRUE(slow.ok() && fast.ok());
  slow.Hang(true);
  bl::ControllerManager manager(events_, {}, {}, {10000, 3, 3});
  StartWith(manager, {&slow, &fast});
  Post(std::make_shared<ev::ApplicationStartedEvent>());
  ASSERT_TRUE(slow.WaitFor([](auto& c) { return c.entered() == 1; }));
  // One at a time, so that only the slow controller's queue fills up.
  for (std::size_t i = 2; i <= 10; ++i) {
    Post(std::make_shared<ev::ApplicationStartedEvent>());
    ASSERT_TRUE(fast.WaitFor([i](auto& c) { return c.received() == i; }));
  }
  slow.Hang(false);
  // The one in progress and the three its queue held.
  ASSERT_TRUE(slow.WaitFor([](auto& c) { return c.received() == 4; }));
  manager.Stop();
  events_.Stop();
  EXPECT_EQ(slow.ReceivedEvents().size(), 4u);
  EXPECT_EQ(manager.ControllerCount(), 2u);
}

TEST_F(ControllerManagerTest, IdsAreNeverZeroAndNeverRepeatAcrossThreads) {
  EXPECT_EQ(bl::ControllerManager::NextId(0), 1u);
  EXPECT_EQ(bl::ControllerManager::NextId(41), 42u);
  EXPECT_EQ(bl::ControllerManager::NextId(0xFFFFFFFEu), 0xFFFFFFFFu);
  EXPECT_EQ(bl::ControllerManager::NextId(0xFFFFFFFFu), 1u);

  bl::ControllerManager manager(events_, {});
  std::mutex lock;
  std::set<std::uint32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Nobody serves these: registered all the same.
        const auto id = manager.RegisterController(
            L"norva_tarsk_shell:none_" + std::to_wstring(t) + L"_" + std::to_wstring(i), Me());
        std::lock_guard g(lock);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ(manager.ControllerCount(), 200u);
}

TEST_F(ControllerManagerTest, StartUpWalkTellsListeningControllersTheProductState) {
  CallbackServer shell(Endpoint(L"norva_tarsk_shell:")), tray(Endpoint(L"norva_tarsk_trayapp:"),
                                                               platform::rpc::EndpointKind::kFolder);
  CallbackServer other(Endpoint(L"norva_tarsk_other:"));
  ASSERT_TRUE(shell.ok() && tray.ok() && other.ok());
  std::atomic<int> asked{0};  // asked from the walk's threads at once
  bool allow = false;
  bl::ControllerManager manager(events_, [&](const platform::rpc::PeerIdentity& who) {
    ++asked;
    EXPECT_EQ(who.uid, ::getuid());
    EXPECT_EQ(who.pid, ::getpid());
    return allow;
  });
  // Listeners whose user may not read the product's state are not called.
  manager.FindAndNotifyAvailableControllers(1);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(shell.Connects() + tray.Connects(), 0);

  allow = true;
  manager.FindAndNotifyAvailableControllers(1);
  manager.FindAndNotifyAvailableControllers(2);
  for (CallbackServer* s : {&shell, &tray}) {
    ASSERT_TRUE(s->WaitFor([](auto& c) { return c.received() == 2 && c.disconnects() == 2; }));
    const auto got = s->ReceivedEvents();
    ASSERT_EQ(got[0].type, 4097);
    EXPECT_EQ(std::dynamic_pointer_cast<ev::ProductStateEvent>(got[0].event)->state, 1);
    EXPECT_EQ(std::dynamic_pointer_cast<ev::ProductStateEvent>(got[1].event)->state, 2);
  }
  EXPECT_EQ(other.Connects(), 0);
  EXPECT_EQ(manager.ControllerCount(), 0u) << "the walk registers nobody";
}

// Makes every netlink socket this process opens from now on fail with
// EPERM, as a kernel or a container that refuses socket diagnostics does.
bool RefuseNetlinkSockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::socket(AF_NETLINK, SOCK_DGRAM, 0) < 0;
}

// Where the kernel refuses socket diagnostics the walk lists the endpoints
// from /proc/net/unix, without their owners: it still tells them, and says
// once in the service's log that it takes no turns by user. Alone in a copy
// of the program, since the refusal stays with the process.
TEST_F(ControllerManagerTest, StartUpWalkWithoutSocketDiagnosticsTellsTheControllersAndSaysSoOnce) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  if (!platform::testing::RunningAlone()) {
    std::string output;
    EXPECT_TRUE(platform::testing::RunAlone({}, output)) << output;
    return;
  }
  ASSERT_TRUE(RefuseNetlinkSockets());
  platform::testing::LogCapture log;
  CallbackServer shell(Endpoint(L"norva_tarsk_shell:"));
  ASSERT_TRUE(shell.ok());
  bl::ControllerManager manager(events_, [](const platform::rpc::PeerIdentity&) { return true; });
  manager.FindAndNotifyAvailableControllers(1);
  manager.FindAndNotifyAvailableControllers(2);
  ASSERT_TRUE(shell.WaitFor([](auto& c) { return c.received() == 2; }));
  const std::string text = log.Text();
  const std::string said = "the kernel refuses socket diagnostics (socket: Operation not permitted)";
  const auto first = text.find(said);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("/proc/net/unix", first), std::string::npos) << text;
  EXPECT_EQ(text.find(said, first + 1), std::string::npos) << "said again\n" << text;
}

TEST_F(ControllerManagerTest, StartUpWalkAsksASlowControllerAgainAndAHungOneABoundedNumberOfTimes) {
  CallbackServer slow(Endpoint(L"norva_tarsk_snmp:")), hung(Endpoint(L"norva_tarsk_shell:"));
  ASSERT_TRUE(slow.ok() && hung.ok());
  // The first Connect outlasts the time-out of a call (a loaded machine).
  slow.SlowConnects(1);
  hung.Hang(true);
  bl::ControllerManager manager(events_, {}, {}, {2000, 10, 3});
  manager.FindAndNotifyAvailableControllers(2);
  // The state reaches the slow one at its second Connect.
  ASSERT_TRUE(slow.WaitFor([](auto& c) { return c.received() == 1; }));
  EXPECT_EQ(std::dynamic_pointer_cast<ev::ProductStateEvent>(slow.ReceivedEvents()[0].event)->state, 2);
  // The walk gave up on the hung one after three calls that timed out.
  EXPECT_TRUE(hung.WaitFor([](auto& c) { return c.entered() == 3; }));
  hung.Hang(false);
  EXPECT_FALSE(hung.WaitFor([](auto& c) { return c.entered() > 3; }, std::chrono::milliseconds(500)));
  EXPECT_EQ(manager.ControllerCount(), 0u);
}

// A controller that the rounds did not reach (one of the same user's held
// the walk's only place until their end) is told the last round's state
// once the manager has started; a stop ends that telling at the call in
// progress.
TEST_F(ControllerManagerTest, StartUpWalkTellsWhatTheRoundsLeftUntoldOnceStarted) {
  CallbackServer hung(Endpoint(L"norva_tarsk_shell:")), missed(Endpoint(L"norva_tarsk_trayapp:"));
  ASSERT_TRUE(hung.ok() && missed.ok());
  hung.Hang(true);
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 2000;  // longer than a round: its end cuts the call short
  limits.walkTimeoutMs = 1500;
  limits.walkCalls = 1;
  limits.walkCallsPerAccount = 1;
  bl::ControllerManager manager(events_, {}, {}, limits);
  manager.FindAndNotifyAvailableControllers(1);
  manager.FindAndNotifyAvailableControllers(2);
  ASSERT_TRUE(hung.WaitFor([](auto& c) { return c.entered() == 2; }))
      << "each round was cut short in its call to the hung controller";
  EXPECT_EQ(missed.Connects(), 0) << "nothing is told after a round before the start";

  manager.Start();
  ASSERT_TRUE(missed.WaitFor([](auto& c) { return c.received() == 1; }));
  EXPECT_EQ(missed.Types(), std::vector<std::int32_t>{4097});
  EXPECT_EQ(std::dynamic_pointer_cast<ev::ProductStateEvent>(missed.ReceivedEvents()[0].event)->state, 2);
  // Then the hung one again: the stop waits for that call (or one more,
  // begun as it came), not for every try that is left.
  ASSERT_TRUE(hung.WaitFor([](auto& c) { return c.entered() == 3; }));
  manager.Stop();
  EXPECT_TRUE(hung.WaitFor([](auto& c) { return c.entered() <= 4; }, std::chrono::seconds(0)))
      << "asked again after the stop";
  EXPECT_EQ(manager.ControllerCount(), 0u) << "the walk registers nobody";
}

// Endpoints of another user that take connections and never answer, or
// never take them, come first in the walk: it still ends in its time, and a
// controller listed after them all is told.
TEST_F(ControllerManagerTest, StartUpWalkEndsInItsTimeAndOneUsersSilentEndpointsHoldUpNoOtherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving endpoints as another user needs root";
  platform::testing::ChildProcess silent(SILENT_ENDPOINTS,
                                         {"norva_tarsk_shell:" + std::to_string(::getpid()) + "_", "12", "4", "65534"});
  ASSERT_EQ(silent.Line(), "listening");
  CallbackServer told(Endpoint(L"norva_tarsk_trayapp:"));
  ASSERT_TRUE(told.ok());
  bl::ControllerManager::Limits limits;
  limits.deliveryTimeoutMs = 1000;
  limits.walkTimeoutMs = 3000;
  limits.walkCalls = 4;
  limits.walkCallsPerAccount = 2;
  bl::ControllerManager manager(events_, {}, {}, limits);
  auto walk = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    manager.FindAndNotifyAvailableControllers(2);
    return std::chrono::steady_clock::now() - start;
  });
  // The walk's 3 s and room for a loaded machine; one silent endpoint after
  // another would take 12 times 3 s, and one that takes no connection for ever.
  constexpr auto kBound = std::chrono::seconds(20);
  if (walk.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the walk has not ended";
    silent.Kill();  // its endpoints go, and the walk ends
  }
  EXPECT_LT(walk.get(), kBound);
  ASSERT_EQ(told.Types(), std::vector<std::int32_t>{4097});
  EXPECT_EQ(std::dynamic_pointer_cast<ev::ProductStateEvent>(told.ReceivedEvents()[0].event)->state, 2);
}

// Tens of thousands of endpoints of a user who may not read the product's
// state, listed before an administrator's controller: each of them is named
// (who serves it, whether that user may be told) in its user's turns, so the
// administrator's controller is told within the round.
TEST_F(ControllerManagerTest, StartUpWalkTellsAnAdministratorWithinTheRoundPastAStrangersManyEndpoints) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving endpoints as another user needs root";
  // In batches that each fit in a process's descriptors.
  constexpr int kStrangers = 40000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const int batch = static_cast<int>(std::min<rlim_t>(10000, files.rlim_max - 100));
  std::vector<std::unique_ptr<platform::testing::ChildProcess>> strangers;
  for (int served = 0; served < kStrangers; served += batch) {
    const std::string prefix = "norva_tarsk_shell:" + std::to_string(::getpid()) + "_" + std::to_string(served) + "_";
    strangers.push_back(std::make_unique<platform::testing::ChildProcess>(
        SILENT_ENDPOINTS, std::vector<std::string>{
                              "--idle", prefix, std::to_string(std::min(batch, kStrangers - served)), "0", "65534"}));
    ASSERT_EQ(strangers.back()->Line(), "listening");
  }
  CallbackServer admin(Endpoint(L"norva_tarsk_trayapp:"));
  ASSERT_TRUE(admin.ok());
  // How many of the stranger's endpoints were named before the
  // administrator's: one after another, all of them.
  std::atomic<int> refused{0}, before{-1};
  bl::ControllerManager manager(events_, [&](const platform::rpc::PeerIdentity& who) {
    if (who.uid == ::getuid()) {
      before = refused.load();
      return true;
    }
    ++refused;
    return false;
  });
  manager.FindAndNotifyAvailableControllers(1);
  ASSERT_EQ(admin.Types(), std::vector<std::int32_t>{4097}) << refused << " endpoints of the stranger named";
  EXPECT_EQ(std::dynamic_pointer_cast<ev::ProductStateEvent>(admin.ReceivedEvents()[0].event)->state, 1);
  EXPECT_GE(before, 0);
  EXPECT_LT(before, kStrangers / 2) << "the administrator's turn came after most of the stranger's";
}

}  // namespace
