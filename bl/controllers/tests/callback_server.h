// A controller's callback endpoint for the tests: serves
// IRpcBLControlCallback, records what the service calls, and can be made to
// hang in HandleEvent or to be slow with its first Connects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "platform/rpc/interface.h"
#include "tarsk/events/event.h"

namespace controllers_test {

class CallbackServer {
 public:
  struct Received {
    std::int32_t type = 0;
    Tarsk::Events::EventPtr event;  // rebuilt from its binary form
  };

  explicit CallbackServer(std::wstring endpoint, platform::rpc::EndpointKind kind = platform::rpc::EndpointKind::kAbstract)
      : endpoint_(std::move(endpoint)) {
    using Callback = Tarsk::Rpc::IRpcBLControlCallback;
    namespace rpc = platform::rpc;
    rpc::Implementation<Callback> impl;
    impl.On<Callback::Connect>([this](rpc::ServerContext& out) {
          std::unique_lock g(lock_);
          const int arrived = ++connectsArrived_;
          // A slow one answers only once a later Connect has been answered.
          if (arrived <= slowConnects_) {
            changed_.wait(g, [&] { return connects_ >= arrived || slowConnects_ == 0; });
          }
          ++connects_;
          out.user = this;
          changed_.notify_all();
          return std::int16_t{0};
        })
        .On<Callback::Disconnect>([this](const rpc::ServerContext& in, rpc::ServerContext& out) {
          {
            std::unique_lock g(lock_);
            ++disconnectsEntered_;
            changed_.notify_all();
            changed_.wait(g, [&] { return !hangDisconnects_; });
          }
          rpc::ServerContext h = in;
          rpc::ReleaseContext(h);
          out = h;
          std::lock_guard g(lock_);
          ++disconnects_;
          changed_.notify_all();
        })
        .On<Callback::HandleEvent>([this](const rpc::ServerContext&, std::int32_t type, const Tarsk::Rpc::RpcBlob& blob) {
          Received r{type, Tarsk::Events::CreateEvent(type, blob.data(), blob.size())};
          std::unique_lock g(lock_);
          ++entered_;
          changed_.notify_all();
          changed_.wait(g, [&] { return !hang_; });
          received_.push_back(std::move(r));
          changed_.notify_all();
        })
        .Rundown([this](void*) {
          std::lock_guard g(lock_);
          ++rundowns_;
          changed_.notify_all();
        });
    ok_ = server_.UseEndpoint(endpoint_, kind) == 0 && server_.RegisterInterface(impl.Table(), 64) == 0 &&
          server_.Listen(64) == 0;
  }
  ~CallbackServer() {
    Hang(false);
    server_.StopListening();
    server_.WaitForStop();
  }

  bool ok() const { return ok_; }
  const std::wstring& endpoint() const { return endpoint_; }
  void Hang(bool hang) {
    std::lock_guard g(lock_);
    hang_ = hang;
    if (!hang) slowConnects_ = 0;
    if (!hang) hangDisconnects_ = false;
    changed_.notify_all();
  }
  // Disconnects wait until Hang(false).
  void HangDisconnects() {
    std::lock_guard g(lock_);
    hangDisconnects_ = true;
  }
  // The next `count` Connects are answered only after a later one was.
  void SlowConnects(int count) {
    std::lock_guard g(lock_);
    slowConnects_ = connectsArrived_ + count;
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, limit, [&] { return pred(*this); });
  }
  std::vector<std::int32_t> Types() {
    std::lock_guard g(lock_);
    std::vector<std::int32_t> types;
    for (const auto& r : received_) types.push_back(r.type);
    return types;
  }
  std::vector<Received> ReceivedEvents() {
    std::lock_guard g(lock_);
    return received_;
  }
  int Connects() {
    std::lock_guard g(lock_);
    return connects_;
  }
  int Disconnects() {
    std::lock_guard g(lock_);
    return disconnects_;
  }
  // Read under the lock by WaitFor's predicates.
  std::size_t received() const { return received_.size(); }
  int entered() const { return entered_; }
  int connects() const { return connects_; }
  int disconnects() const { return disconnects_; }
  int disconnectsEntered() const { return disconnectsEntered_; }
  // Sessions that ended without a Disconnect (the service's connections went).
  int rundowns() const { return rundowns_; }

 private:
  std::wstring endpoint_;
  platform::rpc::Server server_;
  bool ok_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  bool hang_ = false;
  int connects_ = 0;
  int connectsArrived_ = 0;
  int slowConnects_ = 0;  // Connects up to this one are slow
  int disconnects_ = 0;
  int disconnectsEntered_ = 0;
  bool hangDisconnects_ = false;
  int entered_ = 0;
  int rundowns_ = 0;
  std::vector<Received> received_;
};

}  // namespace controllers_test
