#include "tarsk/bl/wpeventsource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/fenn.h"
#include "platform/logging.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "recording_sink.h"
#include "worker_peer.h"

namespace {

using namespace Tarsk::BL;
using namespace std::chrono_literals;
using wpconntest::RecordingSink;
using wpconntest::TaskId;

std::vector<std::uint8_t> StateEvent(std::uint32_t task, std::int32_t reason) {
  Tarsk::Events::TaskStateEvent e(TaskId(task), Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, reason);
  return Tarsk::Events::GetEventBinary(e);
}

void Send(WPEventSource& source, std::int32_t pid, std::uint32_t task, std::int32_t reason) {
  const auto bytes = StateEvent(task, reason);
  source.ProcessEvent(pid, Tarsk::Events::TaskStateEvent::kType, bytes.data(), bytes.size());
}

std::vector<std::int32_t> Range(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> v;
  for (std::int32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(WPEventSource, EventsOfATaskReachItsSinkInOrder) {
  WPEventSource source;
  source.Start();
  RecordingSink a, b;
  source.RegisterTaskEventSink(TaskId(1), &a);
  source.RegisterTaskEventSink(TaskId(2), &b);
  for (std::int32_t i = 0; i < 200; ++i) Send(source, 100 + i % 2, i % 2 ? 2 : 1, i);
  ASSERT_TRUE(a.WaitForCount(100));
  ASSERT_TRUE(b.WaitForCount(100));
  std::vector<std::int32_t> even, odd;
  for (std::int32_t i = 0; i < 200; ++i) (i % 2 ? odd : even).push_back(i);
  EXPECT_EQ(a.Reasons(), even);
  EXPECT_EQ(b.Reasons(), odd);
  EXPECT_EQ(a.Pids(), std::vector<std::int32_t>(100, 100));
  source.Stop();
}

// The sink's work on an event is registered with the driver while it runs,
// and the registration is gone afterwards.
TEST(WPEventSource, ASinkRunsInsideADriverCheck) {
  const bool initialised = Fenn_Init() != 0;
  ASSERT_TRUE(initialised);
  WPEventSource source;
  source.Start();
  RecordingSink sink;
  std::atomic<int> checks{-1};
  sink.OnEvent([&] { checks = platform::fenn::ChecksOnThisThread(); });
  source.RegisterTaskEventSink(TaskId(1), &sink);
  Send(source, 100, 1, 0);
  ASSERT_TRUE(sink.WaitForCount(1));
  source.Stop();
  EXPECT_GE(checks, 1);
  EXPECT_EQ(platform::fenn::OpenChecks(), 0u);
  Fenn_Done();
}

TEST(WPEventSource, SlowSinkDoesNotHoldUpOtherTasks) {
  WPEventSource source;
  source.Start();
  RecordingSink slow, quick;
  source.RegisterTaskEventSink(TaskId(1), &slow);
  source.RegisterTaskEventSink(TaskId(2), &quick);
  slow.Close();
  Send(source, 7, 1, 0);
  ASSERT_TRUE(slow.WaitInside());
  for (std::int32_t i = 1; i < 20; ++i) {
    Send(source, 7, 1, i);
    Send(source, 7, 2, i);
  }
  ASSERT_TRUE(quick.WaitForCount(19)) << "the other task's events wait behind a slow sink";
  EXPECT_EQ(quick.Reasons(), Range(1, 20));
  EXPECT_TRUE(slow.Reasons().empty());
  slow.Open();
  ASSERT_TRUE(slow.WaitForCount(20));
  EXPECT_EQ(slow.Reasons(), Range(0, 20));
  source.Stop();
}

// A wait for a task's deliveries returns once the events that arrived
// before it reached the sink, however slow the sink, during the restart
// binding and after it; a task without a sink has nothing to wait for, and a
// stopped source delivers nothing.
TEST(WPEventSource, AWaitForDeliveriesEndsOnceTheEarlierEventsReachedTheSink) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "after the restart binding" : "during the restart binding");
    WPEventSource source;
    source.Start();
    if (bound) source.EndRebinding();
    RecordingSink slow;
    source.RegisterTaskEventSink(TaskId(1), &slow);
    slow.Close();
    Send(source, 7, 1, 0);
    ASSERT_TRUE(slow.WaitInside());
    for (std::int32_t i = 1; i < 20; ++i) Send(source, 7, 1, i);
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> delivered{false};
    std::thread waiter([&] {
      delivered = source.AwaitDelivered(TaskId(1), 60s);
      seen = slow.Reasons().size();
    });
    EXPECT_TRUE(source.AwaitDelivered(TaskId(2), 60s)) << "a task without a sink";
    slow.Open();
    waiter.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(seen, 20u) << "the wait ended before the events sent before it were delivered";
    source.Stop();
    EXPECT_FALSE(source.AwaitDelivered(TaskId(1), 60s));
  }
}

class WPEventSourceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logging::configurator::default_configurator().configure(
        "log4cplus.rootLogger=DEBUG, f\n"
        "log4cplus.appender.f=log4cplus::FileAppender\n"
        "log4cplus.appender.f.File=" +
        dir_.File("bl.log") +
        "\n"
        "log4cplus.appender.f.ImmediateFlush=true\n"
        "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.f.layout.ConversionPattern=%p %c %m%n\n"));
  }
  void TearDown() override { logging::configurator::default_configurator().reset(); }

  std::string Log() {
    std::ifstream in(dir_.File("bl.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the log holds `text` `times` times.
  bool WaitForLog(const std::string& text, int times = 1) {
    for (int i = 0; i < 1000; ++i) {
      const std::string log = Log();
      int n = 0;
      for (auto p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  platform::testing::TempDir dir_{"wpevents"};
};

TEST_F(WPEventSourceLog, OnlyTheFirstSinkOfAnIdGetsItsEventsUntilItUnregisters) {
  WPEventSource source;
  source.Start();
  // A service whose restart binding is over: nothing waits for a sink.
  source.EndRebinding();
  RecordingSink first, second;
  source.RegisterTaskEventSink(TaskId(1), &first);
  source.RegisterTaskEventSink(TaskId(1), &second);
  source.RegisterTaskEventSink(TaskId(3), &first);
  Send(source, 5, 1, 10);
  Send(source, 5, 3, 11);
  ASSERT_TRUE(first.WaitForCount(2));
  EXPECT_EQ(first.Reasons(), (std::vector<std::int32_t>{10, 11}));

  // Unregistering removes every id of the sink; the second sink never got one.
  source.UnregisterTaskEventSink(&first);
  Send(source, 5, 1, 12);
  Send(source, 5, 3, 13);
  EXPECT_TRUE(WaitForLog("sink for task event not found", 2));
  EXPECT_EQ(first.Reasons().size(), 2u);
  EXPECT_TRUE(second.Reasons().empty());
  source.Stop();
}

TEST_F(WPEventSourceLog, WhatCannotBeRoutedIsDroppedWithAReason) {
  WPEventSource source;
  source.Start();
  RecordingSink sink;
  source.RegisterTaskEventSink(TaskId(1), &sink);

  const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  source.ProcessEvent(5, Tarsk::Events::TaskStateEvent::kType, garbage, sizeof garbage);
  EXPECT_TRUE(WaitForLog("WPEventSource::ProcessEvent: failed to enqueue event: "));

  // A task-event type that no class has, and a known type whose data do not read.
  const auto state = StateEvent(1, 0);
  source.ProcessEvent(5, 0x2FFF, state.data(), state.size());
  EXPECT_TRUE(WaitForLog("failed to deserialize event: factory returned null"));
  source.ProcessEvent(5, Tarsk::Events::TaskInternalErrorEvent::kType, state.data(), state.size());
  EXPECT_TRUE(WaitForLog("failed to deserialize event: ", 2));

  // A service event is no task's: dropped without reaching a sink.
  Tarsk::Events::ApplicationStartedEvent started;
  const auto service = Tarsk::Events::GetEventBinary(started);
  source.ProcessEvent(5, started.GetType(), service.data(), service.size());
  // Events behind the dropped ones still arrive.
  Send(source, 5, 1, 42);
  ASSERT_TRUE(sink.WaitForCount(1));
  EXPECT_EQ(sink.Reasons(), std::vector<std::int32_t>{42});
  source.Stop();
}

// Until the restart binding ends, the events of a task without a sink wait
// for it and reach it first, in order, once each; beyond the bound the task
// is told how many it lost; after the binding what is left is dropped.
TEST_F(WPEventSourceLog, EventsBeforeTheRestartBindingWaitForTheirTasksSink) {
  WPEventSource source;
  source.Start();
  for (std::int32_t i = 0; i < 5; ++i) Send(source, 7, 1, i);
  Send(source, 7, 2, 50);  // a task no binding takes
  EXPECT_TRUE(WaitForLog("task event held until its task is bound", 6));
  RecordingSink sink;
  source.RegisterTaskEventSink(TaskId(1), &sink);
  Send(source, 7, 1, 5);
  ASSERT_TRUE(sink.WaitForCount(6));
  EXPECT_EQ(sink.Reasons(), Range(0, 6));
  EXPECT_EQ(sink.Pids(), std::vector<std::int32_t>(6, 7));

  source.EndRebinding();
  EXPECT_TRUE(WaitForLog("sink for task event not found"));
  RecordingSink late;
  source.RegisterTaskEventSink(TaskId(2), &late);
  Send(source, 7, 2, 51);
  ASSERT_TRUE(late.WaitForCount(1));
  EXPECT_EQ(late.Reasons(), std::vector<std::int32_t>{51});
  source.Stop();
}

// While the restart binding lasts, an event is held by the time its send
// returns, and the registration hands the held events to the sink on the
// registering thread before it returns. What arrives for the id meanwhile is
// held too and follows them, also once the binding ended meanwhile; a second
// sink registered meanwhile does not take the id.
TEST(WPEventSource, HeldEventsReachTheSinkBeforeItsRegistrationReturns) {
  WPEventSource source;
  source.Start();
  for (std::int32_t i = 0; i < 5; ++i) Send(source, 7, 1, i);
  RecordingSink sink, second;
  std::mutex mu;
  std::vector<std::thread::id> threads;
  sink.OnEvent([&] {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
    if (threads.size() != 1) return;
    source.RegisterTaskEventSink(TaskId(1), &second);
    Send(source, 7, 1, 100);
    source.EndRebinding();
    Send(source, 7, 1, 101);
  });
  source.RegisterTaskEventSink(TaskId(1), &sink);
  const auto handed = sink.Reasons();
  ASSERT_GE(handed.size(), 6u);
  EXPECT_EQ(std::vector<std::int32_t>(handed.begin(), handed.begin() + 6),
            (std::vector<std::int32_t>{0, 1, 2, 3, 4, 100}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::vector<std::thread::id>(threads.begin(), threads.begin() + 6),
              std::vector<std::thread::id>(6, std::this_thread::get_id()));
  }
  Send(source, 7, 1, 102);
  ASSERT_TRUE(sink.WaitForCount(8));
  EXPECT_EQ(sink.Reasons(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 100, 101, 102}));
  EXPECT_TRUE(second.Reasons().empty());
  source.Stop();
}

// A sink that unregisters while its held events are handed to it gets no
// more of them, and the id is free for another sink.
TEST(WPEventSource, ASinkUnregisteredWhileHandedItsHeldEventsGetsNoMore) {
  WPEventSource source;
  source.Start();
  for (std::int32_t i = 0; i < 3; ++i) Send(source, 7, 1, i);
  RecordingSink sink;
  sink.OnEvent([&] { source.UnregisterTaskEventSink(&sink); });
  source.RegisterTaskEventSink(TaskId(1), &sink);
  EXPECT_EQ(sink.Reasons(), std::vector<std::int32_t>{0});
  RecordingSink next;
  source.RegisterTaskEventSink(TaskId(1), &next);
  Send(source, 7, 1, 3);
  ASSERT_TRUE(next.WaitForCount(1));
  EXPECT_EQ(next.Reasons(), std::vector<std::int32_t>{3});
  EXPECT_EQ(sink.Reasons(), std::vector<std::int32_t>{0});
  source.Stop();
}

TEST(WPEventSource, EventsHeldBeyondTheBoundAreToldAsLost) {
  WPEventSource source;
  source.Start();
  const std::size_t sent = WPEventSource::kHeldLimit + 3;
  for (std::size_t i = 0; i < sent; ++i) Send(source, 9, 1, static_cast<std::int32_t>(i));
  // Events are routed in arrival order: once the probe's has arrived, every
  // one before it is held or counted as lost.
  RecordingSink probe;
  source.RegisterTaskEventSink(TaskId(3), &probe);
  Send(source, 9, 3, 0);
  ASSERT_TRUE(probe.WaitForCount(1));
  RecordingSink sink;
  source.RegisterTaskEventSink(TaskId(1), &sink);
  ASSERT_TRUE(sink.WaitForCount(WPEventSource::kHeldLimit + 1));
  const auto reasons = sink.Reasons();
  ASSERT_EQ(reasons.size(), WPEventSource::kHeldLimit + 1);
  EXPECT_EQ(std::vector<std::int32_t>(reasons.begin(), reasons.end() - 1),
            Range(0, static_cast<std::int32_t>(WPEventSource::kHeldLimit)));
  EXPECT_EQ(reasons.back(), -1);  // not a state event: the loss
  source.Stop();
}

TEST(WPEventSource, UnregisteringWaitsForADeliveryInProgress) {
  WPEventSource source;
  source.Start();
  RecordingSink sink;
  source.RegisterTaskEventSink(TaskId(1), &sink);
  sink.Close();
  Send(source, 5, 1, 0);
  Send(source, 5, 1, 1);
  ASSERT_TRUE(sink.WaitInside());
  std::atomic<bool> returned{false};
  std::thread t([&] {
    source.UnregisterTaskEventSink(&sink);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "returned while the sink was still being called";
  sink.Open();
  t.join();
  EXPECT_TRUE(returned);
  // The queued second event was dropped with the sink.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.Reasons(), std::vector<std::int32_t>{0});
  source.Stop();
}

TEST(WPEventSource, SinkMayUnregisterItselfAndRegisterOthersWhileCalled) {
  WPEventSource source;
  source.Start();
  RecordingSink self, next;
  source.RegisterTaskEventSink(TaskId(1), &self);
  self.OnEvent([&] {
    source.UnregisterTaskEventSink(&self);
    source.RegisterTaskEventSink(TaskId(2), &next);
  });
  Send(source, 5, 1, 1);
  ASSERT_TRUE(self.WaitForCount(1));
  Send(source, 5, 2, 2);
  ASSERT_TRUE(next.WaitForCount(1));
  EXPECT_EQ(next.Reasons(), std::vector<std::int32_t>{2});
  source.Stop();
}

TEST(WPEventSource, NothingIsDeliveredAfterStop) {
  WPEventSource source;
  source.Start();
  RecordingSink sink;
  source.RegisterTaskEventSink(TaskId(1), &sink);
  Send(source, 5, 1, 1);
  ASSERT_TRUE(sink.WaitForCount(1));
  source.Stop();
  Send(source, 5, 1, 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.Reasons(), std::vector<std::int32_t>{1});
}

}  // namespace
