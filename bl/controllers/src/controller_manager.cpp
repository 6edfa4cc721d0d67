#include "tarsk/bl/controller_manager.h"

#include <algorithm>

#include "ipc/wp_interfaces.h"
#include "platform/text.h"
#include "platform/threading.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::BL {

namespace {

namespace rpc = platform::rpc;
using Callback = Tarsk::Rpc::IRpcBLControlCallback;

constexpr char kSource[] = "bl/controllerproxy";

#define CM_LOG(level, where, ...) NORVA_LOG(GetServiceLogger(), level, where, __VA_ARGS__)

constexpr char kRegister[] = "ControllerManagerImpl::RegisterController";
constexpr char kFind[] = "ControllerManager::FindAndNotifyAvailableControllers";
constexpr char kDeliver[] = "ControllerManagerImpl::DeliverEvent";

// Calls of the start-up walk to one controller that time out are tried this
// many times in all.
constexpr std::uint32_t kNotifyAttempts = 3;

}  // namespace

// ---------------------------------------------------------------------------
// ControllerProxy

ControllerProxy::ControllerProxy(const std::wstring& endpoint, std::optional<std::uint32_t> serverUid,
                                 std::uint32_t timeoutMs)
    : RpcProxyBase(nullptr, L"ncalrpc", nullptr, endpoint.c_str(), nullptr),
      serverUid_(serverUid),
      timeoutMs_(timeoutMs) {}

ControllerProxy::~ControllerProxy() {
  if (context_) rpc::DestroyClientContext(context_);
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
  if (serverUid_) {
    if (const platform::Status s = rpc::BindingRequireServerUid(binding, *serverUid_)) return s;
  }
  return rpc::BindingSetCallTimeout(binding, timeoutMs_);
}

void ControllerProxy::Connect() {
  if (context_) rpc::DestroyClientContext(context_);
  Invoke<Callback::Connect>(kSource, 79, context_);
}

void ControllerProxy::Disconnect() {
  if (!context_) return;
  try {
    Invoke<Callback::Disconnect>(kSource, 98, context_, context_);
  } catch (const Tarsk::RpcError&) {
    rpc::DestroyClientContext(context_);
    throw;
  }
}

bool ControllerProxy::HandleEvent(const Tarsk::Events::Event& event, platform::Status* failure) {
  const std::int32_t type = event.GetType();
  CM_LOG(logging::levels::detail, "ControllerProxy::HandleEvent", "begin" << ", eventType=0x" << std::hex << type);
  bool sent = false;
  try {
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    event.Serialize(*container);
    const std::vector<std::uint8_t> bytes = Quenta::Serialization::StlDTree::ToBinary(*container);
    if (!bytes.empty()) {
      Invoke<Callback::HandleEvent>(kSource, 127, context_, type, bytes);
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

// ---------------------------------------------------------------------------
// ControllerManager

struct ControllerManager::ControllerInfo {
  ControllerInfo(std::uint32_t id, std::wstring endpoint, std::uint32_t uid)
      : id(id), endpoint(std::move(endpoint)), uid(uid) {}
  // Disconnects; a controller that is gone is only logged.
  ~ControllerInfo() {
    if (!proxy) return;
    try {
      proxy->Disconnect();
    } catch (const std::exception& e) {
      CM_LOG(logging::levels::detail, "ControllerInfo::~ControllerInfo", "proxy disconnect failed: " << e.what());
    }
  }

  const std::uint32_t id;
  const std::wstring endpoint;
  const std::uint32_t uid;
  std::set<std::int32_t> eventTypes;  // under the manager's lock
  // Used by one delivery at a time (and before the controller is listed).
  std::unique_ptr<ControllerProxy> proxy;

  std::mutex laneLock;  // the delivery lane
  std::deque<Tarsk::Events::EventPtr> queue;
  bool draining = false;
  bool dropped = false;
  bool overflowing = false;
  std::uint32_t failures = 0;
};

ControllerManager::ControllerManager(EventManager& events, ListenerCheck mayNotify)
    : ControllerManager(events, std::move(mayNotify), Limits{}) {}

ControllerManager::ControllerManager(EventManager& events, ListenerCheck mayNotify, Limits limits)
    : events_(events), mayNotify_(std::move(mayNotify)), limits_(limits) {}

ControllerManager::~ControllerManager() {
  Stop();
  std::vector<ControllerPtr> remaining;
  {
    std::lock_guard guard(lock_);
    remaining.swap(controllers_);
  }
  // Every controller is disconnected at once, so those that do not answer
  // cost one time-out in all.
  std::mutex doneLock;
  std::condition_variable done;
  std::size_t left = remaining.size();
  for (auto& controller : remaining) {
    platform::threading::Submit([c = std::move(controller), &doneLock, &done, &left]() mutable {
      c.reset();
      std::lock_guard guard(doneLock);
      if (--left == 0) done.notify_all();
    });
  }
  std::unique_lock wait(doneLock);
  done.wait(wait, [&] { return left == 0; });
}

std::uint32_t ControllerManager::RegisterController(const std::wstring& endpoint, std::uint32_t uid) {
  std::uint32_t last = lastId_.load();
  while (!lastId_.compare_exchange_weak(last, NextId(last))) {
  }
  const std::uint32_t id = NextId(last);
  auto controller = std::make_shared<ControllerInfo>(id, endpoint, uid);
  std::string path;
  if (rpc::EndpointPath(endpoint, path) != platform::status::kSuccess) {
    CM_LOG(logging::levels::warning, kRegister,
           "refused controller"
               << " (ep={" << endpoint << "})"
               << ": not an endpoint name");
    return 0;
  }
  try {
    controller->proxy = std::make_unique<ControllerProxy>(endpoint, uid, limits_.deliveryTimeoutMs);
    controller->proxy->CheckedCall();
    controller->proxy->Connect();
  } catch (const Tarsk::RpcError& e) {
    const auto status = static_cast<std::int32_t>(e.code());
    if (!controller->proxy || status == platform::status::kAccessDenied) {
      // No endpoint name, or served by another user: never called.
      CM_LOG(logging::levels::warning, kRegister,
             "refused controller"
                 << " (ep={" << endpoint << "}, uid=" << uid
                 << ") because its endpoint is not served by the registering user: " << e.what());
      controller->proxy.reset();
      return 0;
    }
    CM_LOG(logging::levels::warning, kRegister,
           "failed to establish connection with client"
               << " (ep={" << endpoint << "})"
               << " because of error:\n"
               << e.what());
  }
  ControllerPtr replaced;
  try {
    std::lock_guard guard(lock_);
    auto same = std::find_if(controllers_.begin(), controllers_.end(),
                             [&](const ControllerPtr& c) { return c->endpoint == endpoint; });
    if (same != controllers_.end()) {
      replaced = std::move(*same);
      *same = controller;
    } else {
      controllers_.push_back(controller);
    }
  } catch (const std::exception& e) {
    CM_LOG(logging::levels::error, kRegister,
           "failed to add controller to the list" << " because of error:\n" << e.what());
    return 0;
  }
  if (replaced) {
    std::lock_guard lane(replaced->laneLock);
    replaced->dropped = true;
    replaced->queue.clear();
  }
  return id;  // a replaced controller is disconnected here, outside the lock
}

void ControllerManager::UnregisterController(std::uint32_t id) {
  ControllerPtr removed;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(controllers_.begin(), controllers_.end(), [&](const ControllerPtr& c) { return c->id == id; });
    if (it == controllers_.end()) return;
    removed = std::move(*it);
    controllers_.erase(it);
  }
  std::lock_guard lane(removed->laneLock);
  removed->dropped = true;
  removed->queue.clear();
}

template <typename Change>
bool ControllerManager::ChangeSubscriptions(std::uint32_t id, Change change) {
  std::lock_guard guard(lock_);
  auto it = std::find_if(controllers_.begin(), controllers_.end(), [&](const ControllerPtr& c) { return c->id == id; });
  if (it == controllers_.end()) return false;
  change((*it)->eventTypes);
  return true;
}

bool ControllerManager::SubscribeEvent(std::uint32_t id, std::int32_t type) {
  return ChangeSubscriptions(id, [&](std::set<std::int32_t>& types) { types.insert(type); });
}

bool ControllerManager::SubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& list) {
  return ChangeSubscriptions(id, [&](std::set<std::int32_t>& types) { types.insert(list.begin(), list.end()); });
}

bool ControllerManager::UnsubscribeEvent(std::uint32_t id, std::int32_t type) {
  return ChangeSubscriptions(id, [&](std::set<std::int32_t>& types) { types.erase(type); });
}

bool ControllerManager::UnsubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& list) {
  return ChangeSubscriptions(id, [&](std::set<std::int32_t>& types) {
    for (std::int32_t type : list) types.erase(type);
  });
}

std::size_t ControllerManager::ControllerCount() const {
  std::lock_guard guard(lock_);
  return controllers_.size();
}

void ControllerManager::NotifyOne(const std::wstring& endpoint, const Tarsk::Events::Event& state) {
  CM_LOG(logging::levels::notice, kFind,
         "client endpoint"
             << " found: " << endpoint);
  rpc::PeerIdentity server;
  if (const platform::Status s = rpc::QueryServerIdentity(endpoint, server)) Tarsk::ThrowRpcError(s, kSource, 0);
  if (mayNotify_ && !mayNotify_(server)) {
    CM_LOG(logging::levels::notice, kFind,
           "not notified: "
               << "client endpoint"
               << ": " << endpoint << ", its user " << server.uid << " holds no right to read the product's state");
    return;
  }
  // Pinned to the user found now: a socket swapped meanwhile is not talked to.
  ControllerProxy proxy(endpoint, server.uid, limits_.deliveryTimeoutMs);
  proxy.CheckedCall();
  proxy.Connect();
  CM_LOG(logging::levels::detail, kFind,
         "connected "
             << "to the "
             << "client endpoint"
             << ": " << endpoint);
  CM_LOG(logging::levels::notice, kFind,
         "sending product state "
             << "to the "
             << "client endpoint"
             << ": " << endpoint);
  platform::Status sent = platform::status::kRpcCallFailed;
  if (!proxy.HandleEvent(state, &sent)) Tarsk::ThrowRpcError(sent, kSource, 127);
  CM_LOG(logging::levels::notice, kFind,
         "product state was sent "
             << "to the "
             << "client endpoint"
             << ": " << endpoint);
  proxy.Disconnect();
  CM_LOG(logging::levels::detail, kFind,
         "dis"
             << "connected "
             << "from the "
             << "client endpoint"
             << ": " << endpoint);
}

void ControllerManager::FindAndNotifyAvailableControllers(std::int32_t productState) {
  CM_LOG(logging::levels::detail, kFind, "begin");
  std::vector<std::wstring> endpoints;
  for (const wchar_t* prefix : {Tarsk::Rpc::kShellCallbackPrefix, Tarsk::Rpc::kGateCallbackPrefix,
                                Tarsk::Rpc::kTrayCallbackPrefix, Tarsk::Rpc::kSnmpCallbackPrefix}) {
    std::vector<std::wstring> found;
    if (rpc::ListEndpoints(prefix, found) == platform::status::kSuccess) {
      endpoints.insert(endpoints.end(), found.begin(), found.end());
    }
  }
  const Tarsk::Events::ProductStateEvent state(productState);
  for (const std::wstring& endpoint : endpoints) {
    // A controller that is slow to answer (a loaded machine) is asked again:
    // only a call that timed out is tried again, and never more than
    // kNotifyAttempts times, so that a hung controller costs the start a
    // bounded time. Since a state is only ever told again, never undone, a
    // controller that took the one that timed out after all just hears it twice.
    for (std::uint32_t attempt = 1;; ++attempt) {
      try {
        NotifyOne(endpoint, state);
        break;
      } catch (const Tarsk::RpcError& e) {
        const bool late = static_cast<std::int32_t>(e.code()) == platform::status::kRpcCallCancelled;
        if (late && attempt < kNotifyAttempts) {
          CM_LOG(logging::levels::warning, kFind,
                 "client endpoint " << endpoint << " did not answer in time, asking again: " << e.what());
          continue;
        }
        CM_LOG(logging::levels::error, kFind, "error occured: " << e.what());
        break;
      } catch (const std::exception& e) {
        CM_LOG(logging::levels::error, kFind, "unexpected " << "error occured: " << e.what());
        break;
      }
    }
  }
  CM_LOG(logging::levels::detail, kFind, "end");
}

void ControllerManager::SubscribeToEvents() { events_.Subscribe(*this); }

void ControllerManager::Start() {
  {
    std::lock_guard guard(drainLock_);
    stopping_ = false;
  }
  queue_.Start(&ControllerManager::DeliverEvent, this, EventQueue::kExecuteLongFunction);
}

void ControllerManager::Stop() {
  events_.Unsubscribe(*this);
  queue_.Stop();
  std::unique_lock guard(drainLock_);
  stopping_ = true;
  drainsDone_.wait(guard, [&] { return runningDrains_ == 0; });
}

void ControllerManager::ReceiveEvent(const Tarsk::Events::EventPtr& event) { queue_.Push(event); }

void ControllerManager::DeliverEvent(void* context, const Tarsk::Events::EventPtr& event) {
  auto* self = static_cast<ControllerManager*>(context);
  const std::int32_t type = event->GetType();
  std::lock_guard guard(self->lock_);
  for (const ControllerPtr& controller : self->controllers_) {
    if (!controller->eventTypes.count(type)) continue;
    bool start = false;
    {
      std::lock_guard lane(controller->laneLock);
      if (controller->dropped) continue;
      if (controller->queue.size() >= self->limits_.queueLimit) {
        if (!controller->overflowing) {
          CM_LOG(logging::levels::warning, kDeliver,
                 "events for the controller are dropped while its queue is full, id=" << controller->id << ", ep="
                                                                                      << controller->endpoint);
        }
        controller->overflowing = true;
        continue;
      }
      controller->overflowing = false;
      controller->queue.push_back(event);
      if (!controller->draining) controller->draining = start = true;
    }
    if (!start) continue;
    {
      std::lock_guard drains(self->drainLock_);
      if (self->stopping_) {
        std::lock_guard lane(controller->laneLock);
        controller->draining = false;
        continue;
      }
      ++self->runningDrains_;
    }
    platform::threading::Submit([self, controller] {
      self->Drain(controller);
      std::lock_guard drains(self->drainLock_);
      if (--self->runningDrains_ == 0) self->drainsDone_.notify_all();
    });
  }
}

void ControllerManager::Drain(const ControllerPtr& controller) {
  for (;;) {
    Tarsk::Events::EventPtr event;
    {
      std::lock_guard lane(controller->laneLock);
      bool stopping = false;
      {
        std::lock_guard drains(drainLock_);
        stopping = stopping_;
      }
      if (controller->queue.empty() || controller->dropped || stopping) {
        controller->draining = false;
        return;
      }
      event = std::move(controller->queue.front());
      controller->queue.pop_front();
    }
    bool delivered = false;
    if (controller->proxy) {
      try {
        // A controller that did not answer at registration gets another chance.
        if (!controller->proxy->Connected()) controller->proxy->Connect();
        delivered = controller->proxy->HandleEvent(*event);
      } catch (const std::exception& e) {
        CM_LOG(logging::levels::error, kDeliver, "error occured: " << e.what());
      }
    }
    bool drop = false;
    {
      std::lock_guard lane(controller->laneLock);
      controller->failures = delivered ? 0 : controller->failures + 1;
      if (controller->failures >= limits_.maxFailures) {
        drop = true;
        controller->dropped = true;
        controller->draining = false;
        controller->queue.clear();
      }
    }
    if (drop) {
      CM_LOG(logging::levels::warning, kDeliver,
             "controller dropped after " << limits_.maxFailures << " failed deliveries in a row, id=" << controller->id
                                         << ", ep=" << controller->endpoint);
      Drop(controller);
      return;
    }
  }
}

void ControllerManager::Drop(const ControllerPtr& controller) {
  std::lock_guard guard(lock_);
  controllers_.erase(std::remove(controllers_.begin(), controllers_.end(), controller), controllers_.end());
}

}  // namespace Tarsk::BL
