// The callback server's queue: what the service's calls make of events and
// sessions, and that every visit runs on the dispatch thread.
#include "trayapp/bl_rpc_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fakes.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"

namespace {

using namespace Tarsk::TRAYAPP;
using namespace std::chrono_literals;
using traytest::FakeSource;

// Records the product states it visits and the thread they came on.
class Recorder : public Tarsk::Events::EventVisitorBase,
                 public Tarsk::Events::EventVisitor<Tarsk::Events::ProductStateEvent>,
                 public Tarsk::Events::EventVisitor<Tarsk::Events::TaskStateEvent> {
 public:
  void Visit(Tarsk::Events::ProductStateEvent& e) override { Add("state " + std::to_string(e.state)); }
  void Visit(Tarsk::Events::TaskStateEvent&) override { Add("task"); }
  void Add(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // What was visited once `count` visits came (or a minute passed).
  std::vector<std::string> Wait(std::size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return seen.size() >= count; });
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
};

class BlRpcServerTest : public ::testing::Test {
 protected:
  BlRpcServerTest() : server_(source_, [this](const std::wstring& endpoint) {
    std::lock_guard lock(recorder_.mu);
    registered_.push_back(endpoint);
    return true;
  }) {
    server_.AddVisitor(recorder_);
    EXPECT_EQ(server_.Start(), 0);
  }

  static std::vector<std::uint8_t> Bytes(const Tarsk::Events::Event& e) { return Tarsk::Events::GetEventBinary(e); }
  std::vector<std::wstring> Registered() {
    std::lock_guard lock(recorder_.mu);
    return registered_;
  }

  FakeSource source_;
  Recorder recorder_;
  std::vector<std::wstring> registered_;
  BlRpcServer server_;
};

TEST_F(BlRpcServerTest, ServiceStartRegistersAgainOnTheDispatchThread) {
  const std::wstring endpoint = server_.Endpoint();
  EXPECT_EQ(endpoint.rfind(L"norva_tarsk_trayapp:" + std::to_wstring(::getpid()) + L"_", 0), 0u)
      << "the pid and a random part";
  ASSERT_TRUE(server_.HandleEvent(4097, Bytes(Tarsk::Events::ProductStateEvent(1))));
  ASSERT_TRUE(server_.HandleEvent(4097, Bytes(Tarsk::Events::ProductStateEvent(2))));
  ASSERT_TRUE(server_.HandleEvent(8193, Bytes(Tarsk::Events::TaskStateEvent())));
  EXPECT_EQ(recorder_.Wait(3), (std::vector<std::string>{"state 1", "state 2", "task"}));
  EXPECT_EQ(Registered(), std::vector<std::wstring>{server_.Endpoint()}) << "only the state 2 registers";
  std::lock_guard lock(recorder_.mu);
  for (std::thread::id id : recorder_.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(BlRpcServerTest, UndecodableEventsQueueNothing) {
  EXPECT_FALSE(server_.HandleEvent(77, Bytes(Tarsk::Events::ProductStateEvent(2)))) << "unknown type";
  EXPECT_FALSE(server_.HandleEvent(4097, {1, 2, 3})) << "damaged bytes";
  EXPECT_FALSE(server_.HandleEvent(4097, Bytes(Tarsk::Events::TaskStateEvent()))) << "another class's record";
  ASSERT_TRUE(server_.HandleEvent(4097, Bytes(Tarsk::Events::ProductStateEvent(1))));
  EXPECT_EQ(recorder_.Wait(1), std::vector<std::string>{"state 1"});
}

// Sessions: the last one ending while the service no longer answers gives
// state 4; a session opened after the service started gives state 2 (without
// registering again).
TEST_F(BlRpcServerTest, SessionsTrackTheConnectionToTheService) {
  source_.rtpLevel = 4;  // the service answers
  server_.SessionChanged(true);
  server_.SessionChanged(true);
  server_.SessionChanged(false);
  server_.SessionChanged(false);  // the last, but the service answers: nothing
  EXPECT_EQ(server_.ConnectionCount(), 0);
  for (int i = 0; i < 1000; ++i) {  // the service was asked once, on the dispatch thread
    {
      std::lock_guard lock(source_.mu);
      if (source_.rtpQueries == 1) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(source_.mu);
    EXPECT_EQ(source_.rtpQueries, 1);
    source_.rtpLevel.reset();  // the service is gone
  }
  server_.SessionChanged(true);
  server_.SessionChanged(true);
  server_.SessionChanged(false);  // one still open: nothing
  server_.SessionChanged(false);
  EXPECT_EQ(recorder_.Wait(1), std::vector<std::string>{"state 4"});

  ASSERT_TRUE(server_.HandleEvent(4097, Bytes(Tarsk::Events::ProductStateEvent(2))));
  server_.SessionChanged(true);
  EXPECT_EQ(recorder_.Wait(3), (std::vector<std::string>{"state 4", "state 2", "state 2"}));
  EXPECT_EQ(Registered().size(), 1u);
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

// A tray that cannot serve its callback endpoint (here a second one of this
// process, whose name the first one serves: a process draws its names'
// random part once) registers nothing, not even when the service says it
// has started.
TEST(BlRpcServerUnserved, RegistersNothing) {
  FakeSource source;
  std::vector<std::wstring> registered;
  std::mutex mu;
  Recorder recorder;
  BlRpcServer first(source, [](const std::wstring&) { return true; });
  ASSERT_EQ(first.Start(), 0);
  {
    BlRpcServer server(source, [&](const std::wstring& endpoint) {
      std::lock_guard lock(mu);
      registered.push_back(endpoint);
      return true;
    });
    server.AddVisitor(recorder);
    EXPECT_NE(server.Start(), 0);
    server.init();
    ASSERT_TRUE(server.HandleEvent(4097, Tarsk::Events::GetEventBinary(Tarsk::Events::ProductStateEvent(2))));
    EXPECT_EQ(recorder.Wait(1), std::vector<std::string>{"state 2"});
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(registered, std::vector<std::wstring>{});
}

}  // namespace
