// The controller manager: the client processes that want the service's events
// (the command-line utility, the management service, the tray, the SNMP
// agent). Each serves IRpcBLControlCallback on an endpoint of its own and
// registers it through the control interface; the manager connects back,
// keeps the event types each subscribed to, and hands every event of the
// event manager to the controllers that subscribed to its type.
//
// A controller is only ever called on an endpoint served by a process running
// as the user that registered it (the kernel names the server of every
// connection), so registering cannot make the service call anyone else.
// Deliveries never hold up each other: every controller has its own bounded
// queue, drained on the thread pool, every call has a time-out, and a
// controller whose deliveries fail again and again is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ipc/rpcproxybase.h"
#include "platform/rpc/runtime.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/event_queue.h"

namespace Tarsk::BL {

// The client side of one controller's callback interface.
class ControllerProxy : public Tarsk::RpcProxyBase {
 public:
  // Binds to `endpoint` (RpcError when it is no endpoint name). With
  // `serverUid`, only a server running as that user is talked to; every call
  // ends after `timeoutMs` (0: no bound).
  ControllerProxy(const std::wstring& endpoint, std::optional<std::uint32_t> serverUid, std::uint32_t timeoutMs);
  // A context still held is forgotten here; the controller runs it down.
  ~ControllerProxy() override;

  // Every later call also ends by `deadline`; one that would begin after it
  // fails at once (kRpcCallCancelled).
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // Callback procedure 0; RpcError on failure.
  void Connect();
  // Callback procedure 1, when a context is held; RpcError on failure.
  void Disconnect();
  // Callback procedure 2 with the event's type and binary form. False when
  // it did not reach the controller (logged at level 200); then `failure`,
  // when given, is set to the run-time's status of a call that failed.
  bool HandleEvent(const Tarsk::Events::Event& event, platform::Status* failure = nullptr);
  bool Connected() const { return static_cast<bool>(context_); }

 protected:
  // Packet privacy, the service's own identity at impersonation level
  // "identify", the server's user and the time-out.
  platform::Status PrepareBinding(platform::rpc::BindingHandle binding) override;

 private:
  // Bounds the next call by the time-out and the deadline; RpcError when the
  // deadline has passed.
  void LimitCall();

  std::optional<std::uint32_t> serverUid_;
  std::uint32_t timeoutMs_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  platform::rpc::ContextHandle context_;
};

class ControllerManager : public EventReceiver {
 public:
  struct Limits {
    std::uint32_t deliveryTimeoutMs = 5000;  // per call to a controller
    std::size_t queueLimit = 1000;           // events waiting per controller
    std::uint32_t maxFailures = 3;           // failed deliveries in a row before it is dropped
    // The start-up walk: all of it ends within walkTimeoutMs; at most
    // walkCalls controllers are told at once, at most walkCallsPerAccount
    // of those served by one user.
    std::uint32_t walkTimeoutMs = 15000;
    std::size_t walkCalls = 16;
    std::size_t walkCallsPerAccount = 4;
  };
  // Whether a process found serving a callback endpoint at start-up may be
  // told the product state (the access manager's read rights); empty: all.
  using ListenerCheck = std::function<bool(const platform::rpc::PeerIdentity& server)>;

  ControllerManager(EventManager& events, ListenerCheck mayNotify);
  ControllerManager(EventManager& events, ListenerCheck mayNotify, Limits limits);
  // Stops, then disconnects from every controller still registered.
  ~ControllerManager() override;
  ControllerManager(const ControllerManager&) = delete;
  ControllerManager& operator=(const ControllerManager&) = delete;

  // The id after `last`: 1, 2, ... 0xFFFFFFFF, 1, ...; never 0.
  static std::uint32_t NextId(std::uint32_t last) { return last == 0xFFFFFFFFu ? 1 : last + 1; }

  // Registers the controller serving `endpoint`, which must be served by a
  // process running as `uid` (the registering caller's). Connects back at
  // once; a controller that does not answer now stays registered. Returns its
  // id, or 0 when the endpoint is no endpoint name or its server runs as
  // another user. A registered endpoint registered again is replaced (new id,
  // no subscriptions; the old proxy is disconnected).
  std::uint32_t RegisterController(const std::wstring& endpoint, std::uint32_t uid);
  void UnregisterController(std::uint32_t id);
  // False when no controller has that id.
  bool SubscribeEvent(std::uint32_t id, std::int32_t type);
  bool SubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& types);
  bool UnsubscribeEvent(std::uint32_t id, std::int32_t type);
  bool UnsubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& types);

  // Tells every process that serves a callback endpoint now (and passes the
  // listener check) the product state: 1 starting, 2 started. Registers
  // nobody. A controller whose calls time out is asked again, a few times.
  // Controllers are told side by side, the users that serve them taking
  // turns, and the walk ends within the walk's time-out whatever they do:
  // endpoints that accept and never answer, or never accept, cost the start
  // no more than that, and cannot keep other users' controllers waiting.
  void FindAndNotifyAvailableControllers(std::int32_t productState);

  void SubscribeToEvents();
  // Starts handing on events; those received before wait until then.
  void Start();
  // Unsubscribes from the event manager and waits for running deliveries;
  // nothing is delivered afterwards.
  void Stop();

  void ReceiveEvent(const Tarsk::Events::EventPtr& event) override;

  std::size_t ControllerCount() const;

 private:
  struct ControllerInfo;
  using ControllerPtr = std::shared_ptr<ControllerInfo>;

  static void DeliverEvent(void* self, const Tarsk::Events::EventPtr& event);
  // One round of the start-up walk with one endpoint served by `serverUid`,
  // ending by `deadline`; RpcError on failure.
  void NotifyOne(const std::wstring& endpoint, std::uint32_t serverUid, const Tarsk::Events::Event& state,
                 std::chrono::steady_clock::time_point deadline);
  // NotifyOne, asked again after a time-out, a few times at most.
  void Notify(const std::wstring& endpoint, std::uint32_t serverUid, const Tarsk::Events::Event& state,
              std::chrono::steady_clock::time_point deadline);
  void Drain(const ControllerPtr& controller);
  void Drop(const ControllerPtr& controller);
  template <typename Change>
  bool ChangeSubscriptions(std::uint32_t id, Change change);

  EventManager& events_;
  ListenerCheck mayNotify_;
  const Limits limits_;
  mutable std::mutex lock_;  // guards controllers_ and their subscriptions
  std::vector<ControllerPtr> controllers_;
  std::atomic<std::uint32_t> lastId_{0};

  std::mutex drainLock_;
  std::condition_variable drainsDone_;
  int runningDrains_ = 0;
  bool stopping_ = false;

  EventQueue queue_;  // last: stopped first when the manager goes
};

}  // namespace Tarsk::BL
