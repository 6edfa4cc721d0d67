// The controller's callback endpoint, called as the main service calls it.
#include "tarsk/blctrl/callback_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <chrono>

#include "ipc/wp_interfaces.h"
#include "platform/rpc/endpoint_name.h"
#include "platform/testing/forked_child.h"
#include "platform/text.h"
#include "proxy_fixture.h"

namespace {

namespace rpc = platform::rpc;
using Callback = Tarsk::Rpc::IRpcBLControlCallback;
using Bytes = std::vector<std::uint8_t>;

class CallbackServerTest : public blctrltest::ServiceTest {
 protected:
  // A binding to the endpoint as the service makes it: naming the user that
  // registered it.
  rpc::BindingHandle Bind(const std::wstring& endpoint, std::uint32_t uid) {
    rpc::BindingHandle b = nullptr;
    const std::wstring text = L"ncalrpc:[" + endpoint + L"]";
    EXPECT_EQ(rpc::BindingFromStringBinding(text.c_str(), b), 0);
    EXPECT_EQ(rpc::BindingRequireServerUid(b, uid), 0);
    return b;
  }
};

TEST_F(CallbackServerTest, SessionsCarryEventsToTheHandler) {
  StartService();  // as this test's user, who may then call the endpoint
  std::mutex mu;
  std::vector<std::pair<std::int32_t, Bytes>> got;
  Tarsk::ControllerCallbackServer server(Tarsk::Rpc::kTrayCallbackPrefix, [&](std::int32_t type, const Bytes& b) {
    if (type == 13) throw std::runtime_error("unlucky event");
    std::lock_guard lock(mu);
    got.emplace_back(type, b);
  });
  EXPECT_EQ(server.Endpoint(), L"") << "no name before it is served";
  ASSERT_EQ(server.Start(), 0);
  // The prefix, the pid and the process's random part, which nobody else
  // could bind before.
  std::wstring name;
  ASSERT_EQ(rpc::UnpredictableEndpointName(L"norva_tarsk_trayapp:", name), 0);
  EXPECT_EQ(server.Endpoint(), name);
  EXPECT_EQ(name.rfind(L"norva_tarsk_trayapp:" + std::to_wstring(::getpid()) + L"_", 0), 0u) << name;
  EXPECT_FALSE(std::filesystem::exists(run_ + "/" + platform::text::ToUtf8(server.Endpoint())))
      << "no file in the run-time folder";
  EXPECT_EQ(server.Start(), platform::status::kRpcAlreadyListening);

  rpc::BindingHandle b = Bind(server.Endpoint(), ::geteuid());
  rpc::ContextHandle session;
  ASSERT_EQ(rpc::Call<Callback::Connect>(b, session), 0);
  ASSERT_TRUE(session);
  rpc::Call<Callback::HandleEvent>(b, session, 13, Bytes{1});  // the handler throws: only this event is lost
  rpc::Call<Callback::HandleEvent>(b, session, 4097, Bytes{});  // no bytes: nothing to hand on
  rpc::Call<Callback::HandleEvent>(b, rpc::ContextHandle{}, 4097, Bytes{2});  // no session
  rpc::Call<Callback::HandleEvent>(b, session, 8193, Bytes{3, 4});
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::pair<std::int32_t, Bytes>{8193, Bytes{3, 4}}));
  }
  rpc::Call<Callback::Disconnect>(b, session, session);
  EXPECT_FALSE(session);
  rpc::BindingFree(b);
}

// The session handler sees each session open and end, whether the service
// closes it or its connection goes away (rundown).
TEST_F(CallbackServerTest, SessionHandlerSeesOpenCloseAndRundown) {
  StartService();
  std::mutex mu;
  std::vector<bool> seen;
  Tarsk::ControllerCallbackServer server(
      Tarsk::Rpc::kTrayCallbackPrefix, [](std::int32_t, const Bytes&) {},
      [&](bool opened) {
        std::lock_guard lock(mu);
        seen.push_back(opened);
      });
  ASSERT_EQ(server.Start(), 0);
  rpc::BindingHandle b = Bind(server.Endpoint(), ::geteuid());
  rpc::ContextHandle closed, dropped;
  ASSERT_EQ(rpc::Call<Callback::Connect>(b, closed), 0);
  rpc::Call<Callback::Disconnect>(b, closed, closed);
  ASSERT_EQ(rpc::Call<Callback::Connect>(b, dropped), 0);
  rpc::BindingFree(b);  // the connection closes with the session open
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 4 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

TEST_F(CallbackServerTest, OnlyRootAndTheServicesUserAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  StartService();  // the service runs as root
  Tarsk::ControllerCallbackServer server(Tarsk::Rpc::kSnmpCallbackPrefix, [](std::int32_t, const Bytes&) {});
  // The caller is a child forked before the server's threads start, let go
  // once it serves; the name is the one this process serves under.
  std::wstring name;
  ASSERT_EQ(rpc::UnpredictableEndpointName(Tarsk::Rpc::kSnmpCallbackPrefix, name), 0);
  const std::wstring text = L"ncalrpc:[" + name + L"]";
  platform::testing::ForkedChild child([&] {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 100;
    rpc::BindingHandle b = nullptr;
    if (rpc::BindingFromStringBinding(text.c_str(), b) != 0 || rpc::BindingRequireServerUid(b, 0) != 0) return 101;
    rpc::ContextHandle session;
    try {
      rpc::Call<Callback::Connect>(b, session);
      return 0;
    } catch (const rpc::Exception& e) {
      return e.status() == platform::status::kAccessDenied ? 5 : 102;
    }
  });
  ASSERT_TRUE(child.forked()) << child.why();
  ASSERT_EQ(server.Start(), 0);
  child.Start();
  EXPECT_EQ(child.Wait(), 5) << "another user than the service's is refused";

  rpc::BindingHandle b = Bind(server.Endpoint(), 0);
  rpc::ContextHandle session;
  EXPECT_EQ(rpc::Call<Callback::Connect>(b, session), 0);
  rpc::BindingFree(b);
}

}  // namespace
