// A stand-in for the script-check dispatcher service, for the tests: it
// serves the dispatcher's two interfaces on its endpoint in the test's own
// process, keeps the checkers that registered, counts the resets, and hands
// scripts to the checker as the dispatcher would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/script_check.h"
#include "platform/rpc/runtime.h"

namespace norvascm_testing {

class StandInDispatcher {
 public:
  StandInDispatcher() {
    namespace R = Tarsk::Rpc;
    platform::rpc::Implementation<R::ISCRegistaror> registrar;
    registrar
        .On<R::ISCRegistaror::AdviseSink>([this](const std::wstring& endpoint, std::uint32_t& cookie) {
          {
            // A checker registered already gets its cookie back, as from
            // the dispatcher.
            std::lock_guard lock(mu_);
            for (const auto& [known, name] : sinks_) {
              if (name == endpoint) {
                cookie = known;
                return platform::hresult::kOk;
              }
            }
            cookie = ++last_cookie_;
            sinks_[cookie] = endpoint;
          }
          // A script host's probe that comes at once, before the registration
          // has even been answered.
          if (probe_on_advise) first_probe = IsReady();
          return platform::hresult::kOk;
        })
        .On<R::ISCRegistaror::UnAdviseSink>([this](std::uint32_t cookie) {
          std::lock_guard lock(mu_);
          return sinks_.erase(cookie) ? platform::hresult::kOk : platform::hresult::kInvalidArg;
        });
    platform::rpc::Implementation<R::ISCDispatcherControl> control;
    control.On<R::ISCDispatcherControl::Reset>([this] {
      std::lock_guard lock(mu_);
      ++resets_;
      return platform::hresult::kOk;
    });
    status_ = server_.UseEndpoint(R::kScriptDispatcherEndpoint);
    if (status_ == 0) status_ = server_.RegisterInterface(registrar.Table(), 8);
    if (status_ == 0) status_ = server_.RegisterInterface(control.Table(), 8);
    if (status_ == 0) status_ = server_.Listen(8);
  }
  ~StandInDispatcher() {
    server_.StopListening();
    server_.WaitForStop();
  }

  platform::Status status() const { return status_; }

  // Set before a start: each registration probes the new checker at once,
  // and its answer is kept.
  bool probe_on_advise = false;
  std::size_t checkers() const {
    std::lock_guard lock(mu_);
    return sinks_.size();
  }
  std::uint32_t last_cookie() const {
    std::lock_guard lock(mu_);
    return last_cookie_;
  }
  int resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

  // The registered checker's answers; the run-time's status when it cannot
  // be called.
  struct Answer {
    std::int32_t hr = 0;
    std::int32_t value = 0;
  };
  Answer IsReady() {
    Answer a;
    std::int16_t ready = 0;
    a.hr = Call<Tarsk::Rpc::ISCDispatcher::IsReady>(ready);
    a.value = ready;
    return a;
  }
  Answer first_probe{-1, 0};
  Answer Check(const Tarsk::Rpc::ScriptRequestInfo& request) {
    Answer a;
    a.hr = Call<Tarsk::Rpc::ISCDispatcher::CheckScript>(request, a.value);
    return a;
  }
  // The same for a script in the sealed memory file `descriptor` of `size`
  // bytes, as the dispatcher hands on a script too large for a request.
  Answer CheckDescriptor(const Tarsk::Rpc::ScriptRequestInfo& request, int descriptor, std::uint32_t size) {
    Answer a;
    a.hr = Carrying<Tarsk::Rpc::ISCDispatcher::CheckScriptDescriptor>(descriptor, request, size, a.value);
    return a;
  }

 private:
  template <class Proc, class... Args>
  std::int32_t Call(Args&&... args) {
    return Carrying<Proc>(-1, std::forward<Args>(args)...);
  }
  // A call carrying `descriptor` when it is one.
  template <class Proc, class... Args>
  std::int32_t Carrying(int descriptor, Args&&... args) {
    std::wstring endpoint;
    {
      std::lock_guard lock(mu_);
      if (sinks_.empty()) return -1;
      endpoint = sinks_.rbegin()->second;
    }
    platform::rpc::BindingHandle binding = nullptr;
    const std::wstring text = L"ncalrpc:[" + endpoint + L"]";
    if (platform::rpc::BindingFromStringBinding(text.c_str(), binding) != 0) return -1;
    std::int32_t result = 0;
    try {
      result = descriptor < 0
                   ? platform::rpc::Call<Proc>(binding, std::forward<Args>(args)...)
                   : platform::rpc::CallWithDescriptor<Proc>(binding, descriptor, std::forward<Args>(args)...);
    } catch (const platform::rpc::Exception& e) {
      result = static_cast<std::int32_t>(e.status());
    }
    platform::rpc::BindingFree(binding);
    return result;
  }

  platform::rpc::Server server_;
  platform::Status status_ = 0;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::wstring> sinks_;
  std::uint32_t last_cookie_ = 0;
  int resets_ = 0;
};

}  // namespace norvascm_testing
