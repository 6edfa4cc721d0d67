/*
 * Tests CBlMonitor against a fake link that plays the main service. A test sets replies or
 * failures in FakeLink::State, calls the monitor, and checks the values, the status codes, the
 * registration or the queued traps. The state belongs to the fixture and the link refers to it, so
 * replies can change while the monitor runs. Statistics and events pass through their binary form,
 * which brings the monitor's decoding into the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "norvasnmp/bl_monitor.h"
#include "platform/testing/log_capture.h"
#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "storages/shared_records.h"
#include "tarsk/events/events.h"
#include "tool/error.h"
#include "tool/system/local_time.h"

namespace {

namespace snmp = platform::snmp;
namespace qs = Quenta::Serialization;
using Bytes = std::vector<std::uint8_t>;

// Lets the writer fill a new container and returns its binary form, the shape in which the fake
// service hands out statistics.
template <typename Write>
Bytes Container(Write write) {
  auto c = qs::StlDTree::CreateContainer();
  write(*c);
  return qs::StlDTree::ToBinary(*c);
}

// These must equal the task ids the monitor asks for. A state stored under another id would go
// unread, and the task would look stopped.
const platform::Uuid kRtp{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const platform::Uuid kSc{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

// The main service as the monitor sees it: statuses, records and failures
// set per call.
struct FakeLink : Tarsk::ServiceLink {
  // Kept outside the link because the monitor takes ownership of the link; a test can still change
  // replies and read the counts. Two links can share one state, as the test with a second agent
  // does.
  struct State {
    int connects = 0;
    int subscribes = 0;
    std::uint16_t connectStatus = 0;
    std::wstring registered;  // the endpoint of the last Connect
    bool rpcDown = false;  // every call throws RpcError
    std::function<void()> raise;  // set: every call throws what it throws
    std::map<std::int32_t, Bytes> app;
    std::map<std::int32_t, std::uint64_t> counters;
    std::map<platform::Uuid, std::int32_t> taskStates;
    std::map<platform::Uuid, Bytes> taskStatistics;
    std::vector<std::int32_t> subscribed;
  };
  explicit FakeLink(State& s) : s_(s) {}

  // Called first in each override, so a failing call changes neither the counts nor the output
  // arguments. The RPC failure comes before `raise` when both are set.
  void Down() const {
    if (s_.rpcDown) Tarsk::ThrowRpcError(1722, __FILE__, __LINE__);
    if (s_.raise) s_.raise();
  }
  std::uint16_t Connect(const std::wstring& endpoint) override {
    Down();
    // Refused attempts count too: the number goes up before connectStatus is returned.
    ++s_.connects;
    s_.registered = endpoint;
    return s_.connectStatus;
  }
  std::uint16_t SubscribeEvents(const std::vector<std::int32_t>& types) override {
    Down();
    ++s_.subscribes;
    s_.subscribed = types;
    return 0;
  }
  std::uint16_t GetAppStatistics(std::int32_t kind, Bytes& statistics) override {
    Down();
    auto it = s_.app.find(kind);
    // An absent record gives status 9, which the failure test expects back from
    // GetStoreStatistics.
    if (it == s_.app.end()) return 9;
    statistics = it->second;
    return 0;
  }
  std::uint16_t GetTaskInfoByPersistentId(const platform::Uuid& ptid, Tarsk::TaskInfo& info) override {
    Down();
    // A task without an entry gets state 0 from the map's operator[], so tasks count as stopped
    // until a test says otherwise.
    info.RuntimeInfo.CurrentState = static_cast<Tarsk::TaskState>(s_.taskStates[ptid]);
    info.RuntimeInfo.RuntimeTaskId = ptid;  // stands for the running instance
    return 0;
  }
  std::uint16_t GetRunningTaskStatistics(const platform::Uuid& rtid, Bytes& statistics) override {
    Down();
    // Looked up by run-time id, which this fake makes equal to the persistent one, so tests store
    // statistics under kRtp and kSc directly.
    statistics = s_.taskStatistics[rtid];
    return 0;
  }
  std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                       std::vector<Tarsk::PerformanceCounterValue>& values) override {
    Down();
    // Answers in the order asked and gives 0 for a counter that was not set.
    for (std::int32_t id : ids) {
      Tarsk::PerformanceCounterValue v;
      v.counterId = id;
      v.value = s_.counters[id];
      values.push_back(v);
    }
    return 0;
  }
  State& s_;
};

class SnmpMonitor : public ::testing::Test {
 protected:
  // Sets up a service that answers from the start: general statistics, two stores and no running
  // task. Tests then change only what they are about.
  SnmpMonitor() : monitor_(std::make_unique<FakeLink>(s_)) {
    Tarsk::Statistics::ProductGeneralStatistics general;
    general.BasesDate = std::time(nullptr) - 3600;
    general.WorkerProcessCount = 3;
    general.SecondsSinceStart = 42;
    general.LastCriticalAreasScanTime = -1;
    SetGeneral(general);
    // One byte short of 3 MB, which has to round up to 3.
    SetStore(2, 7, 2, 3 * 1048576 - 1);
    SetStore(3, 1, 0, 2621440);  // 2.5 MB
    // Its callback endpoint, which it registers.
    EXPECT_TRUE(monitor_.Serve());
  }
  void SetGeneral(const Tarsk::Statistics::ProductGeneralStatistics& general) {
    // Kind 1 is the general record; SetStore fills kinds 2 and 3, which feed value ids 17 to 19
    // and 20.
    s_.app[1] = Container([&](qs::IContainer& c) { Tarsk::Serialization::Save(c, general); });
  }
  void SetStore(std::int32_t kind, std::uint32_t total, std::uint32_t suspicious, std::uint64_t space) {
    Tarsk::QB::Statistics st;
    st.obj_total = total;
    st.obj_suspic = suspicious;
    st.stg_space = space;
    s_.app[kind] = Container([&](qs::IContainer& c) { Tarsk::Serialization::Save(c, st); });
  }
  // An empty result stands for GetValue giving false, which keeps "no value" apart from a value of
  // 0.
  std::optional<snmp::Value> Get(std::int32_t id) {
    snmp::Value v;
    if (!monitor_.GetValue(v, id)) return std::nullopt;
    return v;
  }

  // Declared before the monitor, so it is built first and destroyed last: the monitor's link holds
  // a reference to it.
  FakeLink::State s_;
  Tarsk::CBlMonitor monitor_;
};

TEST_F(SnmpMonitor, ValuesComeFromTheServiceConvertedPerId) {
  // The first counter does not fit in 32 bits. The value expected for id 0 is 5, the low 32 bits
  // of 0x100000005.
  s_.counters = {{3, 0x100000005ull}, {6, 6}, {7, 77}};
  // State 3 is what makes ids 22 and 23 answer 1; without it the task statistics below would be
  // reported as 0.
  s_.taskStates = {{kRtp, 3}, {kSc, 3}};
  Tarsk::Statistics::OasTaskStatistics oas;
  auto& o = oas.Objects;
  // The numbers within this record all differ, so two fields swapped in the conversion would show.
  o.Processed = 1, o.Infected = 3, o.Suspicious = 4, o.Quarantined = 9, o.NotQuarantined = 10, o.Disinfected = 5,
  o.NotDisinfected = 6, o.Deleted = 7, o.NotDeleted = 8, o.BackedUp = 11, o.NotBackedUp = 12, o.ThreatsDetected = 17;
  s_.taskStatistics[kRtp] = Container([&](qs::IContainer& c) { Tarsk::Statistics::WriteStatistics(oas, c); });
  Tarsk::Statistics::SCTaskStatistics sc{21, 22, 23, 24};
  s_.taskStatistics[kSc] = Container([&](qs::IContainer& c) { Tarsk::Statistics::WriteStatistics(sc, c); });

  // Id 21 is a time in hundredths of a second: 42 seconds since the start give 4200. Ids 4, 22, 23
  // and 24 are left out; the first three are checked below, the last in another test.
  const std::map<std::int32_t, std::uint32_t> expected = {
      {0, 5},  {1, 6},  {2, 3},     {3, 77},  {5, 1},   {6, 3},   {7, 4},   {8, 9},  {9, 10},
      {10, 5}, {11, 6}, {12, 7},    {13, 8},  {14, 11}, {15, 12}, {16, 17}, {17, 7}, {18, 2},
      {19, 3}, {20, 3}, {21, 4200}, {25, 21}, {26, 22}, {27, 23}, {28, 24}};
  for (const auto& [id, number] : expected) {
    const auto v = Get(id);
    ASSERT_TRUE(v) << id;
    EXPECT_EQ(v->number, number) << id;
  }
  EXPECT_EQ(Get(22)->integer, 1);
  EXPECT_EQ(Get(23)->integer, 1);
  const auto age = Get(4);
  ASSERT_TRUE(age);
  // An hour is 360000 hundredths of a second. The margin of 300 allows 3 seconds between setting
  // the date and reading it.
  EXPECT_NEAR(age->number, 360000.0, 300.0);
  // The table's ids run from 0 to 28, so these two lie just outside it at either end.
  EXPECT_FALSE(Get(29));
  EXPECT_FALSE(Get(-1));
}

TEST_F(SnmpMonitor, MegabytesRoundHalvesUpwards) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t mb;
  };
  // The limit is half a megabyte, 524288 bytes: one byte less gives 0, the exact half gives 1.
  // 2516582 bytes are just under 2.4 MB and give 2. For the largest count, adding half a megabyte
  // before dividing would wrap around in 64 bits and give 0, so that case checks the order of the
  // arithmetic as well.
  for (const Case& c :
       {Case{3 * 1048576 - 1, 3}, Case{2621440, 3}, Case{2516582, 2}, Case{0, 0}, Case{524288, 1}, Case{524287, 0},
        // Stores past 4 GiB: the byte count is 64 bits wide.
        Case{5ull << 30, 5120}, Case{(4ull << 30) + 524288, 4097},
        // Past what 32 bits of megabytes hold: the largest.
        Case{~0ull, 0xFFFFFFFFu}}) {
    // The store changes between rounds, so this also shows that the size is read anew and not kept
    // from an earlier Get.
    SetStore(2, 0, 0, c.bytes);
    EXPECT_EQ(Get(19)->number, c.mb) << c.bytes;
  }
}

// Nothing to report (a task that does not run, a scan never performed) is
// a value of 0, so that a walk of the agent's values goes on past it.
TEST_F(SnmpMonitor, StoppedTasksAndMissingScansAnswerZero) {
  // The task states are read: 0 while stopped; its statistics are 0.
  EXPECT_EQ(Get(22)->integer, 0);
  EXPECT_EQ(Get(23)->integer, 0);
  // The first and last ids of the two groups of task statistics: 5 and 16 for one task, 25 and 28
  // for the other.
  for (std::int32_t id : {5, 16, 25, 28}) {
    ASSERT_TRUE(Get(id)) << id;
    EXPECT_EQ(Get(id)->number, 0u) << id;
  }
  Tarsk::Statistics::OasTaskStatistics oas;
  // Asked directly, the monitor reports a stopped task with status 201; it is GetValue that makes
  // a 0 of it.
  EXPECT_EQ(monitor_.GetOasStatistics(oas), 201);

  // Never scanned: the service's -1, and 0.
  ASSERT_TRUE(Get(24));
  EXPECT_EQ(Get(24)->number, 0u);
  Tarsk::Statistics::ProductGeneralStatistics general;
  general.LastCriticalAreasScanTime = 0;
  SetGeneral(general);
  ASSERT_TRUE(Get(24));
  EXPECT_EQ(Get(24)->number, 0u);
  // The scan time travels as packed local time, unlike the bases date, which is plain seconds. Two
  // hours ago has to come out as 720000 hundredths.
  general.LastCriticalAreasScanTime = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(std::time(nullptr) - 7200));
  SetGeneral(general);
  ASSERT_TRUE(Get(24));
  EXPECT_NEAR(Get(24)->number, 720000.0, 300.0);

  // Bases whose release date is unknown (-1, 0) or still to come: no age.
  for (const std::int64_t date : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{std::time(nullptr) + 86400}}) {
    // A date one day ahead would give a negative age, which as an unsigned number would be huge; 0
    // is expected instead.
    general.BasesDate = date;
    SetGeneral(general);
    ASSERT_TRUE(Get(4)) << date;
    EXPECT_EQ(Get(4)->number, 0u) << date;
  }
}

TEST_F(SnmpMonitor, FailuresOfTheServiceGiveNoValueAndNoCrash) {
  // A status, bytes that are no record, and a service that is gone.
  s_.app.erase(2);
  EXPECT_FALSE(Get(17));
  std::uint32_t a = 0, b = 0;
  std::uint64_t c = 0;
  EXPECT_EQ(monitor_.GetStoreStatistics(2, a, b, c), 9);
  s_.app[2] = {1, 2, 3};
  EXPECT_FALSE(Get(17));
  // Bytes that do not decode give 0xFFFF, distinct from the 9 that the service itself returned
  // above.
  EXPECT_EQ(monitor_.GetStoreStatistics(2, a, b, c), 0xFFFF);
  // The task has to count as running, or its broken statistics would never be read and the answer
  // would be 0.
  s_.taskStates = {{kRtp, 3}};
  s_.taskStatistics[kRtp] = {0xFF};
  EXPECT_FALSE(Get(5));

  s_.rpcDown = true;
  std::uint64_t counter = 0;
  // An RpcError thrown by the link comes back as status 30 instead of leaving the monitor.
  EXPECT_EQ(monitor_.GetPerformanceCounter(3, counter), 30);
  // The ids cover the different sources: a performance counter, the general record, both tasks'
  // statistics, a store and a task state. A service out of reach gives no value, where a stopped
  // task gives 0.
  for (std::int32_t id : {0, 2, 5, 17, 22, 25}) EXPECT_FALSE(Get(id)) << id;
}

// An error of any kind gives no value, and its log line says which it was.
TEST_F(SnmpMonitor, OtherErrorsOfTheServiceGiveNoValueAndAreLoggedWithTheirText) {
  // A Quenta error, a standard exception and a thrown int. The last carries no text, so the log
  // has to say "unknown error".
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { Quenta::ThrowError(9, 0x21, "statistics store locked", "store.cpp", 4); }, "statistics store locked"},
      {[] { throw std::runtime_error("link broke"); }, "link broke"},
      {[] { throw 7; }, "unknown error"},
  };
  for (const auto& [raise, logged] : cases) {
    SCOPED_TRACE(logged);
    // Made anew in each round, so the text found belongs to this error and not to the one before.
    const platform::testing::LogCapture log;
    s_.raise = raise;
    std::uint64_t counter = 0;
    EXPECT_NE(monitor_.GetPerformanceCounter(3, counter), 0);
    EXPECT_FALSE(Get(17));
    const std::string text = log.Text();
    const auto line = text.find("failed due to error: ");
    ASSERT_NE(line, std::string::npos) << text;
    // The search starts at the failure marker, so the same words earlier in the log do not count.
    EXPECT_NE(text.find(logged, line), std::string::npos) << text;
  }
}

TEST_F(SnmpMonitor, RegistersOnTheFirstGetAndAgainOnlyWhenDropped) {
  // A refused connection leaves the monitor unregistered, so the next Get tries again. The third
  // Get finds it registered and adds no connection, which makes two in all, and the refused one
  // subscribes to nothing.
  s_.connectStatus = 5;
  EXPECT_FALSE(Get(2));
  EXPECT_EQ(s_.connects, 1);
  EXPECT_FALSE(monitor_.IsRegistered());
  s_.connectStatus = 0;
  EXPECT_TRUE(Get(2));
  EXPECT_TRUE(Get(2));
  EXPECT_EQ(s_.connects, 2);
  EXPECT_EQ(s_.subscribes, 1);
  EXPECT_EQ(s_.subscribed, Tarsk::CBlMonitor::SubscriptionList());
  EXPECT_EQ(s_.subscribed.size(), 15u);
  EXPECT_TRUE(monitor_.IsRegistered());
}

// Queues an event as the callback endpoint receives it.
void Deliver(Tarsk::CBlMonitor& monitor, const Tarsk::Events::Event& event) {
  // The event is sent as bytes with its type number, so the monitor has to decode it before
  // queueing.
  const Bytes bytes = Tarsk::Events::GetEventBinary(event);
  monitor.DispatchEvent(event.GetType(), bytes.data(), bytes.size());
}

// The endpoint is registered as served; an agent that cannot serve one (here
// a second agent of this process, whose name the first one serves: a
// process draws its names' random part once) says so and registers nothing:
// not at its start, on a GET or on the service's start.
TEST_F(SnmpMonitor, RegistersOnlyTheEndpointItServes) {
  ASSERT_TRUE(monitor_.Register());
  EXPECT_FALSE(monitor_.Endpoint().empty());
  EXPECT_EQ(s_.registered, monitor_.Endpoint());
  // Taken before the second agent exists. Both links share s_, so a connection made by either
  // would raise the count.
  const int connects = s_.connects;
  const platform::testing::LogCapture log;
  Tarsk::CBlMonitor unserved(std::make_unique<FakeLink>(s_));
  // The start, a GET and a product event of state 2 are tried in turn; each would register an
  // agent that had an endpoint.
  unserved.Init();
  snmp::Value v;
  EXPECT_FALSE(unserved.GetValue(v, 2));
  Deliver(unserved, Tarsk::Events::ProductStateEvent(2));
  EXPECT_EQ(s_.connects, connects) << "registered an endpoint it does not serve";
  EXPECT_FALSE(unserved.IsRegistered());
  EXPECT_TRUE(unserved.Endpoint().empty());
  EXPECT_NE(log.Text().find("the agent does not register with the service"), std::string::npos) << log.Text();
}

TEST_F(SnmpMonitor, QueuedEventsSetTheTrapEventUntilTakenAndBadOnesAreDropped) {
  std::int32_t code = 0;
  snmp::VarBindList list;
  EXPECT_FALSE(monitor_.GetEvent(code, list));
  EXPECT_FALSE(monitor_.TrapQueueEvent().IsSet());

  const std::uint8_t junk[] = {1, 2, 3};
  // Neither call may throw or queue anything: the trap event stays unset.
  monitor_.DispatchEvent(8194, junk, sizeof junk);   // does not decode
  monitor_.DispatchEvent(99999, junk, sizeof junk);  // no such event class
  EXPECT_FALSE(monitor_.TrapQueueEvent().IsSet());

  // Three events are queued, and the middle one has no trap to give.
  Deliver(monitor_, Tarsk::Events::BasesAreOutOfDateEvent<4110, 1>(9));
  Deliver(monitor_, Tarsk::Events::ApplicationStartedEvent());  // gives no trap
  Deliver(monitor_, Tarsk::Events::BasesAreOutOfDateEvent<4111, 2>(3));
  EXPECT_TRUE(monitor_.TrapQueueEvent().IsSet());
  ASSERT_TRUE(monitor_.GetEvent(code, list));
  EXPECT_EQ(code, 10);
  // This call uses up the event without a trap and returns false although another is waiting, so
  // the trap event must stay set to bring the caller back.
  EXPECT_FALSE(monitor_.GetEvent(code, list));  // ends the series; the next waits
  EXPECT_TRUE(monitor_.TrapQueueEvent().IsSet());
  list.clear();
  ASSERT_TRUE(monitor_.GetEvent(code, list));
  EXPECT_EQ(code, 9);
  // Time, severity, area and the number of days.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_FALSE(monitor_.TrapQueueEvent().IsSet());
}

TEST_F(SnmpMonitor, LastSessionClosingQueuesProductStoppedAndStateTwoRegistersAgain) {
  ASSERT_TRUE(monitor_.Register());
  std::int32_t code = 0;
  snmp::VarBindList list;
  // Sessions are counted: after two connects the first disconnect changes nothing, and the second
  // ends the last session.
  monitor_.ProductConnect();
  monitor_.ProductConnect();
  monitor_.ProductDisconnect();
  EXPECT_FALSE(monitor_.TrapQueueEvent().IsSet());
  monitor_.ProductDisconnect();
  ASSERT_TRUE(monitor_.GetEvent(code, list));
  // Code 13 is the converter's trap for product state 4, queued here by the monitor itself and not
  // sent by the service.
  EXPECT_EQ(code, 13);
  EXPECT_FALSE(monitor_.IsRegistered());

  // Not registered: the session ending queues nothing.
  monitor_.ProductConnect();
  monitor_.ProductDisconnect();
  EXPECT_FALSE(monitor_.TrapQueueEvent().IsSet());

  // Remembered here so that the check below can prove that state 2 makes exactly one new
  // connection.
  const int connects = s_.connects;
  Deliver(monitor_, Tarsk::Events::ProductStateEvent(1));
  EXPECT_FALSE(monitor_.GetEvent(code, list));  // state 1: no trap
  Deliver(monitor_, Tarsk::Events::ProductStateEvent(2));
  ASSERT_TRUE(monitor_.GetEvent(code, list));
  EXPECT_EQ(code, 12);
  EXPECT_EQ(s_.connects, connects + 1);
  EXPECT_TRUE(monitor_.IsRegistered());
  // State 1 gives no trap but still drops the registration, so an event without a trap can change
  // the monitor all the same.
  Deliver(monitor_, Tarsk::Events::ProductStateEvent(1));
  EXPECT_FALSE(monitor_.GetEvent(code, list));
  EXPECT_FALSE(monitor_.IsRegistered());
}

}  // namespace
