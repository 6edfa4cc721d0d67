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
// Events that name users, files, hosts or sources reach only controllers
// whose account may read the reports; the others receive the events that
// tell only states, without their names (tarsk/events/disclosure.h). The
// account's rights are asked again at least every kRightsValidity, so a
// right taken away stops the events within that time, and one granted starts
// them within it (an event the last answer kept from the controller is
// queued again once that answer is older).
// Deliveries never hold up each other: every controller has its own bounded
// queue, drained on a thread of its own (never the process's pool, which a
// controller that accepts and never answers would hold), every call has a
// time-out, and a controller whose deliveries fail again and again is
// dropped. Every account but root is capped by its standing (an operator
// may hold more than an account that only reads), below a total that keeps
// a share for root and the administrators (tool/system/administrators.h);
// a controller counts against its account from its registration until its
// disconnect has ended. An account refused waits before it is heard again.
//
// Registration, the caps and the start-up walk are here; the deliveries
// (the queues, their threads, the rights cache) are src/controller_delivery.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/rpcproxybase.h"
#include "platform/rpc/runtime.h"
#include "platform/security.h"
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

namespace controllers_detail {
struct Controller;
class Deliveries;
class Seats;
class Refusals;
}  // namespace controllers_detail

class ControllerManager : public EventReceiver {
 public:
  struct Limits {
    std::uint32_t deliveryTimeoutMs = 5000;  // per call to a controller
    std::size_t queueLimit = 1000;           // events waiting per controller
    std::uint32_t maxFailures = 3;           // failed deliveries in a row before it is dropped
    // The start-up walk: each round ends within walkTimeoutMs; at most
    // walkCalls endpoints are named and told at once, at most
    // walkCallsPerAccount of those owned by one user. What the last round
    // left untold is told once the manager has started, within
    // afterStartTimeoutMs.
    std::uint32_t walkTimeoutMs = 15000;
    std::size_t walkCalls = 16;
    std::size_t walkCallsPerAccount = 4;
    std::uint32_t afterStartTimeoutMs = 60000;
    // Controllers held at once, each from its registration until its
    // disconnect has ended, by one account: controllersPerAccount for one
    // that only reads (the utility and the tray take one each),
    // controllersPerOperator for one holding a right beyond reading,
    // controllersPerAdministrator for an administrator other than root
    // (below keptForAdministrators, so that no account fills that share);
    // root only by the total. At most controllers in all, of which the last
    // keptForAdministrators only root and the administrators may take.
    std::size_t controllersPerAccount = 8;
    std::size_t controllersPerOperator = 32;
    std::size_t controllersPerAdministrator = 128;
    std::size_t controllers = 1024;
    std::size_t keptForAdministrators = 256;
    // An account refused is refused at once, without a look at anything
    // else, for refusalWaitMs; a try after that wait refused again doubles
    // it, up to refusalWaitMaxMs, and one kept starts it over. Root is never
    // made to wait. Refusals are logged once an account every
    // refusalLogIntervalMs, with their count.
    std::uint32_t refusalWaitMs = 250;
    std::uint32_t refusalWaitMaxMs = 8000;
    std::uint32_t refusalLogIntervalMs = 60000;
  };
  // Whether a process found serving a callback endpoint at start-up may be
  // told the product state (the access manager's read rights); empty: all.
  // Called from several threads at once.
  using ListenerCheck = std::function<bool(const platform::rpc::PeerIdentity& server)>;
  // Whether an account may read the reports (and so receive every event it
  // subscribed to); empty: every account may. Called from several threads
  // at once, never under the manager's locks.
  using ReportsCheck = std::function<bool(const platform::security::Credentials& account)>;
  // What an account is to the caps.
  enum class Standing {
    kReader,         // no right beyond reading
    kOperator,       // a right that changes or runs something
    kAdministrator,  // administers the product (IsProductAdministrator), not root
    kRoot,
  };
  // An account's standing; empty: root's for root, a reader's for every
  // other. Called on the registering caller's thread, under no lock, never
  // for an account still waiting after a refusal (root never waits).
  using StandingCheck = std::function<Standing(const platform::security::Credentials& account)>;
  // How long an answer of the reports check is taken for a controller.
  static constexpr std::chrono::seconds kRightsValidity{2};

  ControllerManager(EventManager& events, ListenerCheck mayNotify, ReportsCheck mayReadReports = {});
  ControllerManager(EventManager& events, ListenerCheck mayNotify, ReportsCheck mayReadReports, Limits limits,
                    StandingCheck standing = {});
  // Stops, then disconnects from every controller still registered.
  ~ControllerManager() override;
  ControllerManager(const ControllerManager&) = delete;
  ControllerManager& operator=(const ControllerManager&) = delete;

  // The id after `last`: 1, 2, ... 0xFFFFFFFF, 1, ...; never 0.
  static std::uint32_t NextId(std::uint32_t last) { return last == 0xFFFFFFFFu ? 1 : last + 1; }

  // Registers the controller serving `endpoint`, which must be served by a
  // process running as the registering caller's user (`caller`, as the kernel
  // named it: its rights decide which events it receives). Connects back at
  // once; a controller that does not answer now stays registered. Returns its
  // id, or 0 when the endpoint is no endpoint name or its server runs as
  // another user. A registered endpoint registered again is replaced (new id,
  // no subscriptions; the old proxy is disconnected on a thread of its own),
  // counted as a new controller. Also 0, with `full` set when given, when
  // the account or the manager holds all the controllers its limits allow,
  // or the account still waits after a refusal: nothing is connected or
  // kept then.
  std::uint32_t RegisterController(const std::wstring& endpoint, const platform::security::Credentials& caller,
                                   bool* full = nullptr);
  // Removes the controller; it is disconnected on a thread of its own, so
  // the caller (a run-down among them) waits for no controller, and counts
  // against its account until that has ended.
  void UnregisterController(std::uint32_t id);
  // False when no controller has that id. Subscribing asks the account's
  // rights anew (on the caller's thread) and keeps only the types that some
  // event has, so a controller holds at most one entry for each.
  bool SubscribeEvent(std::uint32_t id, std::int32_t type);
  bool SubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& types);
  bool UnsubscribeEvent(std::uint32_t id, std::int32_t type);
  bool UnsubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& types);

  // One round of the start-up walk: tells every process that serves a
  // callback endpoint now (and passes the listener check) the product state:
  // 1 starting, 2 started. Registers nobody. A controller whose calls time
  // out is asked again, a few times.
  // The endpoints are taken by the users that own their sockets (as the
  // kernel keeps them, without connecting), the users taking turns, and
  // each is then named (who serves it, whether that user may be told) and
  // told side by side with others, so a user's many endpoints cost other
  // users' controllers nothing but their turns. The round ends within the
  // walk's time-out whatever the endpoints do: endpoints that accept and
  // never answer, or never accept, cost the start no more than that. The
  // endpoints the round did not reach, or whose telling its end cut short,
  // are told its state once the manager has started (Start).
  void FindAndNotifyAvailableControllers(std::int32_t productState);

  void SubscribeToEvents();
  // Starts handing on events; those received before wait until then. Tells
  // what the last round of the walk left untold, in the background.
  void Start();
  // Unsubscribes from the event manager and waits for running deliveries
  // and for the calls of the walk in progress; nothing is delivered or told
  // afterwards.
  void Stop();

  void ReceiveEvent(const Tarsk::Events::EventPtr& event) override;

  std::size_t ControllerCount() const;
  // The event types the controller `id` holds (for checks); empty when none
  // has that id.
  std::set<std::int32_t> SubscribedTypes(std::uint32_t id) const;

 private:
  using ControllerPtr = std::shared_ptr<controllers_detail::Controller>;
  class WalkQueue;
  struct WalkCounts;
  // An endpoint of the walk and the user owning its socket.
  struct WalkEndpoint {
    std::wstring name;
    std::uint32_t owner;
  };

  static void DeliverEvent(void* self, const Tarsk::Events::EventPtr& event);
  // Disconnects `controller`, when it is the last holder, on a thread of its
  // own (its account's seat goes back once that has ended).
  static void DisconnectApart(ControllerPtr controller);
  // Names and tells the endpoints of `queue` side by side until none is
  // left or its deadline has passed; those cut short stay in the queue.
  void Walk(WalkQueue& queue, const Tarsk::Events::Event& state, WalkCounts& counts);
  // One call of the start-up walk with one endpoint served by `serverUid`,
  // ending by `deadline`; RpcError on failure.
  void NotifyOne(const std::wstring& endpoint, std::uint32_t serverUid, const Tarsk::Events::Event& state,
                 std::chrono::steady_clock::time_point deadline);
  enum class Told { kYes, kFailed, kCut };
  // NotifyOne, asked again after a time-out, a few times at most; kCut when
  // the walk's end (its deadline, a stop) cut it short.
  Told Notify(const std::wstring& endpoint, std::uint32_t serverUid, const Tarsk::Events::Event& state,
              const WalkQueue& queue);
  // Starts the pass that tells what the last round left untold, when the
  // manager has started and none runs.
  void BeginAfterStart();
  void TellAfterStart();
  // Removes a controller whose deliveries failed again and again (on its
  // delivery thread).
  void Drop(const ControllerPtr& controller);
  template <typename Change>
  bool ChangeSubscriptions(std::uint32_t id, Change change);

  EventManager& events_;
  ListenerCheck mayNotify_;
  const Limits limits_;
  StandingCheck standing_;
  // Each owns its state and its lock: the seats every account holds, the
  // waits of the accounts refused, the deliveries.
  std::shared_ptr<controllers_detail::Seats> seats_;  // shared with each controller's seat
  std::unique_ptr<controllers_detail::Refusals> refusals_;
  std::unique_ptr<controllers_detail::Deliveries> deliveries_;
  mutable std::mutex lock_;  // guards controllers_ and their subscriptions
  std::vector<ControllerPtr> controllers_;
  std::atomic<std::uint32_t> lastId_{0};

  // What the last round of the walk left untold, and its state: told by
  // the thread afterStart_ once the manager has started.
  std::mutex afterStartLock_;
  std::vector<WalkEndpoint> untold_;
  std::int32_t untoldState_ = 0;
  bool started_ = false;
  bool afterStartRunning_ = false;
  WalkQueue* afterStartQueue_ = nullptr;  // the pass's, cancelled by Stop
  std::thread afterStart_;

  EventQueue queue_;  // last: stopped first when the manager goes
};

}  // namespace Tarsk::BL
