// The event gateway's delivery: every sink gets its events in order on its
// own, so a console that never answers holds up nobody else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "tarsk/blgate/gateway.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"

namespace {

namespace com = platform::com;
using namespace Tarsk::BLGate;
using Tarsk::Events::TaskStateEvent;

// Keeps the runtime ids of the task states it is handed, or, while `hang`
// is set, takes its first event and never answers.
class RecordingSink : public com::Unknown {
 public:
  explicit RecordingSink(bool hang) : hang_(hang) {}
  bool Supports(const platform::Uuid& iid) const override { return iid == com::kIidUnknown || iid == IEventSink::kIid; }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>& args) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (hang_) {
      ++calls_;
      cv_.wait(lock, [&] { return released_; });
      return platform::hresult::kOk;
    }
    auto event = std::dynamic_pointer_cast<TaskStateEvent>(Tarsk::VariantToEvent(args[0].value.i4(), args[1].value));
    if (event) ids_.push_back(event->runtimeTaskId);
    return platform::hresult::kOk;
  }
  std::vector<platform::Uuid> ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const bool hang_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
  std::vector<platform::Uuid> ids_;
};

TEST(EventGateway, ASinkThatNeverAnswersHoldsUpNoOtherSink) {
  platform::testing::TempDir root("gateway");
  ::setenv("NORVA_RPC_DIR", root.str().c_str(), 1);
  auto stuck = std::make_shared<RecordingSink>(true);
  auto live = std::make_shared<RecordingSink>(false);
  BLGateServer gate;
  ASSERT_EQ(gate.Start(), 0);
  std::uint32_t first = 0, second = 0, sink = 0;
  ASSERT_EQ(gate.RegisterEventListener(first), 0);
  ASSERT_EQ(gate.RegisterEventListener(second), 0);
  gate.SubscribeEvent(first, TaskStateEvent::kType);
  gate.SubscribeEvent(second, TaskStateEvent::kType);
  ASSERT_EQ(gate.AddEventSink(first, stuck, true, false, sink), 0);
  ASSERT_EQ(gate.AddEventSink(second, live, true, false, sink), 0);
  // More events than a sink may have waiting, sent in batches that the live
  // sink takes before the next: it never lags however slowly it is
  // scheduled (a sink that lags a whole queue behind is dropped too), while
  // the stuck sink, holding its first event, gets each batch queued until
  // it is dropped. The live sink gets every event, in order.
  constexpr std::size_t kBatch = SinkDelivery::kMaxQueued / 4;
  std::vector<platform::Uuid> sent;
  while (sent.size() < SinkDelivery::kMaxQueued + 15) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      const TaskStateEvent event(platform::Uuid::Create(), Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, 0);
      const auto bytes = Tarsk::Events::GetEventBinary(event);
      gate.DispatchEvent(TaskStateEvent::kType, bytes.data(), bytes.size());
      sent.push_back(event.runtimeTaskId);
    }
    if (!platform::testing::Eventually([&] { return live->ids().size() == sent.size(); })) {
      ADD_FAILURE() << live->ids().size() << " of " << sent.size() << " events delivered";
      break;
    }
  }
  EXPECT_EQ(live->ids(), sent);
  // The stuck sink was dropped: once its call answers, nothing more is
  // delivered to it and the gateway lets it go.
  stuck->Release();
  EXPECT_TRUE(platform::testing::Eventually([&] { return stuck.use_count() == 1; })) << "the stuck sink is still held";
  EXPECT_LE(stuck->calls(), 1);
  gate.Stop();
}

// Raises from its first call, then keeps the runtime ids it is handed.
class RaisingOnceSink : public RecordingSink {
 public:
  RaisingOnceSink() : RecordingSink(false) {}
  platform::HResult Invoke(const platform::Uuid& iid, std::int32_t method, std::vector<com::Param>& args) override {
    if (!raised_.exchange(true)) throw std::runtime_error("console fault");
    return RecordingSink::Invoke(iid, method, args);
  }

 private:
  std::atomic<bool> raised_{false};
};

TEST(EventGateway, ASinkThatRaisesMissesThatEventAndGetsTheNext) {
  platform::testing::TempDir root("gateway");
  ::setenv("NORVA_RPC_DIR", root.str().c_str(), 1);
  auto sink = std::make_shared<RaisingOnceSink>();
  BLGateServer gate;
  ASSERT_EQ(gate.Start(), 0);
  std::uint32_t listener = 0, id = 0;
  ASSERT_EQ(gate.RegisterEventListener(listener), 0);
  gate.SubscribeEvent(listener, TaskStateEvent::kType);
  ASSERT_EQ(gate.AddEventSink(listener, sink, true, false, id), 0);
  std::vector<platform::Uuid> sent;
  for (int i = 0; i < 3; ++i) {
    const TaskStateEvent event(platform::Uuid::Create(), Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, 0);
    const auto bytes = Tarsk::Events::GetEventBinary(event);
    gate.DispatchEvent(TaskStateEvent::kType, bytes.data(), bytes.size());
    sent.push_back(event.runtimeTaskId);
  }
  sent.erase(sent.begin());
  EXPECT_TRUE(
      platform::testing::Eventually([&] { return sink->ids().size() == sent.size(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sink->ids(), sent);
  gate.Stop();
}

// Keeps every event it is handed.
class EveryEventSink : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override { return iid == com::kIidUnknown || iid == IEventSink::kIid; }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>& args) override {
    auto event = Tarsk::VariantToEvent(args[0].value.i4(), args[1].value);
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
    return platform::hresult::kOk;
  }
  std::vector<Tarsk::Events::EventPtr> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Tarsk::Events::EventPtr> events_;
};

// A console whose account may not read the reports follows the task states,
// without the user and host names, and receives no event naming a file; one
// that may receives both as they are.
TEST(EventGateway, EventsNamingFilesReachOnlySinksOfAccountsThatReadTheReports) {
  platform::testing::TempDir root("gateway");
  ::setenv("NORVA_RPC_DIR", root.str().c_str(), 1);
  BLGateServer gate;
  ASSERT_EQ(gate.Start(), 0);
  auto reader = std::make_shared<EveryEventSink>();
  auto other = std::make_shared<EveryEventSink>();
  std::uint32_t reading = 0, notReading = 0, id = 0;
  ASSERT_EQ(gate.RegisterEventListener(reading), 0);
  ASSERT_EQ(gate.RegisterEventListener(notReading), 0);
  for (std::uint32_t l : {reading, notReading}) {
    const std::int32_t types[] = {TaskStateEvent::kType, Tarsk::Events::ThreatDetectedEvent::kType};
    gate.SubscribeMultipleEvents(l, types, 2);
  }
  ASSERT_EQ(gate.AddEventSink(reading, reader, true, false, id), 0);
  ASSERT_EQ(gate.AddEventSink(notReading, other, false, false, id), 0);
  const platform::Uuid task = platform::Uuid::Create();
  Tarsk::Events::ThreatDetectedEvent detection(task, 1, L"/srv/share/secret.doc", L"EICAR", 1, 1, 1);
  detection.SetUserName(L"HOST\\alice");
  TaskStateEvent state(task, task, Tarsk::kTaskStateCompleted, Tarsk::kTaskStateRunning, L"HOST\\alice", 0);
  state.SetHostName(L"client.example");
  for (const Tarsk::Events::Event* e : std::initializer_list<const Tarsk::Events::Event*>{&detection, &state}) {
    const auto bytes = Tarsk::Events::GetEventBinary(*e);
    gate.DispatchEvent(e->GetType(), bytes.data(), bytes.size());
  }
  // Each sink's events arrive in order: the state after the detection.
  ASSERT_TRUE(platform::testing::Eventually([&] { return reader->events().size() == 2 && !other->events().empty(); }));
  const auto told = other->events();
  ASSERT_EQ(told.size(), 1u);
  const auto unnamed = std::dynamic_pointer_cast<TaskStateEvent>(told[0]);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->state, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(unnamed->runtimeTaskId, task);
  EXPECT_EQ(unnamed->GetUserName(), L"");
  EXPECT_EQ(unnamed->GetHostName(), L"");
  const auto whole = reader->events();
  const auto named = std::dynamic_pointer_cast<Tarsk::Events::ThreatDetectedEvent>(whole[0]);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->objectName, L"/srv/share/secret.doc");
  EXPECT_EQ(whole[1]->GetUserName(), L"HOST\\alice");
  gate.Stop();
}

// Whoever holds a listener names what it subscribes to: what the gateway
// keeps is bounded by the event types there are.
TEST(EventGateway, AListenerHoldsOnlyTypesSomeEventHas) {
  platform::testing::TempDir root("gateway");
  ::setenv("NORVA_RPC_DIR", root.str().c_str(), 1);
  BLGateServer gate;
  ASSERT_EQ(gate.Start(), 0);
  std::uint32_t listener = 0;
  ASSERT_EQ(gate.RegisterEventListener(listener), 0);
  std::vector<std::int32_t> named(32767);
  for (std::int32_t round = 0; round < 4; ++round) {
    for (std::int32_t i = 0; i < 32767; ++i) named[static_cast<std::size_t>(i)] = round * 32767 + i;
    gate.SubscribeMultipleEvents(listener, named.data(), static_cast<std::uint16_t>(named.size()));
  }
  const std::set<std::int32_t> held = gate.SubscribedTypes();
  EXPECT_LE(held.size(), 111u);
  EXPECT_EQ(held.count(TaskStateEvent::kType), 1u);
  EXPECT_EQ(held.count(4100), 0u) << "no event has that type";
  gate.Stop();
}

// A gateway started on a folder of its own, and listeners of sessions of
// their own, each made by the call of an account.
class SinkCaps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    ASSERT_EQ(gate.Start(), 0);
  }
  void TearDown() override { gate.Stop(); }
  std::uint32_t ListenerOf(std::uint32_t uid) {
    platform::rpc::PeerIdentity caller;
    caller.uid = uid;
    caller.gid = uid;
    com::CallerScope as_caller(&caller, true);
    com::SessionScope in_session(++last_session_);
    std::uint32_t id = 0;
    EXPECT_EQ(gate.RegisterEventListener(id), 0);
    return id;
  }

  platform::testing::TempDir root_{"gateway"};
  BLGateServer gate;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(false);

 private:
  std::uint64_t last_session_ = 0;
};

// Sinks are capped per session, per account and in all: a sink beyond a cap
// is refused with E_OUTOFMEMORY, and one removed frees its place.
TEST_F(SinkCaps, SinksAreCappedPerSessionAndPerAccount) {
  auto add = [&](std::uint32_t listener, std::uint32_t* id = nullptr) {
    std::uint32_t ignored = 0;
    return gate.AddEventSink(listener, sink, true, false, id ? *id : ignored);
  };
  const std::uint32_t first = ListenerOf(1000);
  std::uint32_t removable = 0;
  ASSERT_EQ(add(first, &removable), 0);
  for (std::size_t i = 1; i < BLGateServer::kMaxSinksPerSession; ++i) ASSERT_EQ(add(first), 0) << i;
  EXPECT_EQ(add(first), platform::hresult::kOutOfMemory) << "beyond the session's sinks";
  gate.RemoveEventSink(first, removable);
  EXPECT_EQ(add(first), 0) << "a removed sink frees its place";
  // More sessions of the account, up to the account's sinks.
  std::uint32_t last = first;
  for (std::size_t n = BLGateServer::kMaxSinksPerSession; n < BLGateServer::kMaxSinksPerAccount; ++n) {
    if (n % BLGateServer::kMaxSinksPerSession == 0) last = ListenerOf(1000);
    ASSERT_EQ(add(last), 0) << n;
  }
  EXPECT_EQ(add(ListenerOf(1000)), platform::hresult::kOutOfMemory) << "beyond the account's sinks";
  EXPECT_EQ(add(ListenerOf(1001)), 0) << "another account";
}

// Accounts that are neither root nor administrators take the sinks only up
// to the part kept for the administrators: one more is refused them, and
// root's console still adds its sinks.
TEST_F(SinkCaps, TheLastSinksAreKeptForTheAdministrators) {
  std::uint32_t id = 0;
  std::size_t taken = 0;
  for (std::uint32_t uid = 61000; taken < BLGateServer::kMaxSinks - BLGateServer::kSinksForAdministrators; ++uid) {
    for (std::size_t n = 0; n < BLGateServer::kMaxSinksPerAccount; n += BLGateServer::kMaxSinksPerSession) {
      const std::uint32_t listener = ListenerOf(uid);
      for (std::size_t i = 0; i < BLGateServer::kMaxSinksPerSession; ++i) {
        if (gate.AddEventSink(listener, sink, false, false, id) == 0) ++taken;
      }
    }
  }
  EXPECT_EQ(taken, BLGateServer::kMaxSinks - BLGateServer::kSinksForAdministrators);
  EXPECT_EQ(gate.AddEventSink(ListenerOf(62000), sink, false, false, id), platform::hresult::kOutOfMemory)
      << "another account beyond the others' part";
  // Root's console, and one of an account that administers the product
  // without being root (in the group, or allowed to change the access list).
  for (const std::uint32_t uid : {0u, 62001u}) {
    const std::uint32_t listener = ListenerOf(uid);
    for (std::size_t i = 0; i < BLGateServer::kMaxSinksPerSession; ++i) {
      EXPECT_EQ(gate.AddEventSink(listener, sink, true, true, id), 0) << "uid " << uid << ", sink " << i;
    }
  }
}

}  // namespace
