// The client side of one controller's callback interface.
#include <algorithm>

#include "controller.h"
#include "ipc/wp_interfaces.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/controller_manager.h"

namespace Tarsk::BL {

namespace {

namespace rpc = platform::rpc;
using Callback = Tarsk::Rpc::IRpcBLControlCallback;
using Clock = std::chrono::steady_clock;

}  // namespace

ControllerProxy::ControllerProxy(const std::wstring& endpoint, std::optional<std::uint32_t> serverUid,
                                 std::uint32_t timeoutMs)
    : RpcProxyBase(nullptr, L"ncalrpc", nullptr, endpoint.c_str(), nullptr),
      serverUid_(serverUid),
      timeoutMs_(timeoutMs) {}

// A context still held here, as when HandleEvent failed and NotifyOne threw before its Disconnect,
// is dropped without a Disconnect call.
ControllerProxy::~ControllerProxy() {
  if (context_) rpc::DestroyClientContext(context_);
}

// Run before each call, because the time left shrinks between them. Without a deadline the
// time-out set in PrepareBinding stands. With 300 ms left and a timeoutMs_ of 1000 the call gets
// 300; with 2500 left it gets 1000.
void ControllerProxy::LimitCall() {
  if (!deadline_) return;
  // Rounded up, so 0.4 ms left counts as 1 and the throw below comes only once the deadline is
  // reached. Notify then finds the walk over and reports the endpoint as cut short instead of
  // asking again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  if (left <= 0) Tarsk::ThrowRpcError(platform::status::kRpcCallCancelled, controllers_detail::kProxySource, 0);
  std::uint32_t bound = static_cast<std::uint32_t>(std::min<std::int64_t>(left, 0xFFFFFFFEll));
  // Zero means no bound of the proxy's own here, so the deadline alone decides.
  if (timeoutMs_ != 0) bound = std::min(bound, timeoutMs_);
  if (const platform::Status s = rpc::BindingSetCallTimeout(binding(), bound))
    Tarsk::ThrowRpcError(s, controllers_detail::kProxySource, 0);
}

platform::Status ControllerProxy::PrepareBinding(rpc::BindingHandle binding) {
  rpc::SecurityQos qos;
  qos.version = 1;
  qos.capabilities = 0;
  qos.identity_tracking = 0;   // static
  qos.impersonation_type = 2;  // identify
  if (const platform::Status s = rpc::BindingSetAuthInfo(binding, nullptr, rpc::authn::kLevelPktPrivacy,
                                                         rpc::authn::kServiceWinNt, nullptr, 0, &qos)) {
    return s;
  }
  // Without a uid the binding is not tied to one user's server.
  if (serverUid_) {
    if (const platform::Status s = rpc::BindingRequireServerUid(binding, *serverUid_)) return s;
  }
  return rpc::BindingSetCallTimeout(binding, timeoutMs_);
}

void ControllerProxy::Connect() {
  if (context_) rpc::DestroyClientContext(context_);
  LimitCall();
  Invoke<Callback::Connect>(controllers_detail::kProxySource, 79, context_);
}

void ControllerProxy::Disconnect() {
  if (!context_) return;
  try {
    // Inside the try, so that a deadline already passed also discards the context before the error
    // goes on to the caller.
    LimitCall();
    Invoke<Callback::Disconnect>(controllers_detail::kProxySource, 98, context_, context_);
  } catch (const Tarsk::RpcError&) {
    rpc::DestroyClientContext(context_);
    throw;
  }
}

// Lets no RpcError or other std::exception out: the result tells. `failure` is written only for an
// RpcError; on an empty serialization or another exception it keeps the caller's value, so callers
// set it beforehand, as NotifyOne does.
bool ControllerProxy::HandleEvent(const Tarsk::Events::Event& event, platform::Status* failure) {
  const std::int32_t type = event.GetType();
  CM_LOG(logging::levels::detail, "ControllerProxy::HandleEvent",
         "begin"
             << ", eventType=0x" << std::hex << type);
  bool sent = false;
  try {
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    event.Serialize(*container);
    const std::vector<std::uint8_t> bytes = Quenta::Serialization::StlDTree::ToBinary(*container);
    if (!bytes.empty()) {
      // Taken after the serialization, whose time thus counts against the deadline.
      LimitCall();
      Invoke<Callback::HandleEvent>(controllers_detail::kProxySource, 127, context_, type, bytes);
      sent = true;
    }
  } catch (const Tarsk::RpcError& e) {
    CM_LOG(logging::levels::error, "ControllerProxy::HandleEvent", "error occured: " << e.what());
    if (failure) *failure = static_cast<platform::Status>(e.code());
  } catch (const std::exception& e) {
    CM_LOG(logging::levels::error, "ControllerProxy::HandleEvent", "error occured: " << e.what());
  }
  CM_LOG(logging::levels::detail, "ControllerProxy::HandleEvent", "end");
  return sent;
}

}  // namespace Tarsk::BL
