// The management service's one link to the main service: the process's
// control client, registered as a controller while event listeners exist; the
// callback endpoint through which the main service delivers events; the
// listeners with their sinks and subscriptions; and the thread that hands
// each event to the sinks of the listeners subscribed to its type.
//
// The main service holds, for this controller, exactly the union of the
// listeners' event types. When it reports that it has started again
// (product state 2), the gateway registers once more and renews them.
//
// What each console's sinks receive follows its account's rights as the
// main service tells them now: they are asked again every kRightsRecheck for
// each identity that holds sinks, off every lock, and each delivery takes
// the last answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "tarsk/blgate/caller_clients.h"
#include "tarsk/events/event.h"

namespace Tarsk::BLGate {

using platform::HResult;

// What the sinks of a console may receive, as the main service last said for
// the identity of its connection (the kernel's, or the remote logon's).
struct SinkAccess {
  enum Level : int {
    kNothing,  // no right (or none confirmed)
    kStates,   // a right, but not that of reading the reports: events telling states, without names
    kNamed,    // may read the reports: every event as it is
  };
  platform::rpc::PeerIdentity who;
  bool fixed = false;  // root's: every event, never asked again
  std::atomic<int> level{kNothing};
  std::atomic<bool> asking{false};  // an answer is awaited
};

// One sink's events, delivered in order on a thread of its own, so that a
// console that is slow or never answers holds up nobody else. At most
// kMaxQueued events wait; a sink whose queue is full, or whose call has not
// answered within kDeadline, is dropped: it is given nothing more. (The
// object layer abandons a call to a console's sink at kDeadline with
// RPC_E_DISCONNECTED and disconnects the console; a sink whose call ends so
// is dropped too.)
class SinkDelivery {
 public:
  static constexpr std::size_t kMaxQueued = 1000;
  static constexpr std::chrono::seconds kDeadline{30};

  // Each event goes as `access` allows when its turn comes.
  SinkDelivery(platform::com::Ref sink, std::shared_ptr<const SinkAccess> access);
  // Stops; a call under way ends on its own thread, which then goes.
  ~SinkDelivery();
  SinkDelivery(const SinkDelivery&) = delete;
  SinkDelivery& operator=(const SinkDelivery&) = delete;

  // Queues an event, as it is and without names (null: not sent without the
  // right to read the reports); false once the sink is dropped.
  bool Post(std::int32_t type, std::shared_ptr<const platform::oleaut::Variant> whole,
            std::shared_ptr<const platform::oleaut::Variant> unnamed);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class BLGateServer {
 public:
  // Events received and not yet delivered are bounded: an event beyond this
  // many is dropped with a log line.
  static constexpr std::size_t kMaxQueuedEvents = 10000;

  static BLGateServer& Instance();

  BLGateServer();
  ~BLGateServer();
  BLGateServer(const BLGateServer&) = delete;
  BLGateServer& operator=(const BLGateServer&) = delete;

  // Starts the dispatch thread and the callback endpoint; the RPC status.
  platform::Status Start();
  // Stops the endpoint, then the dispatch thread, and drops every listener.
  void Stop();

  // A listener serves the session and the account of the call that
  // registers it (none outside a call).
  HResult RegisterEventListener(std::uint32_t& id);
  void UnregisterEventListener(std::uint32_t id);
  // Sinks each have a thread delivering to them: a listener's session holds
  // at most kMaxSinksPerSession, its account kMaxSinksPerAccount, the
  // process kMaxSinks, of which the last kSinksForAdministrators only root
  // and the administrators take; a sink beyond them is refused with
  // E_OUTOFMEMORY.
  static constexpr std::size_t kMaxSinksPerSession = 16;
  static constexpr std::size_t kMaxSinksPerAccount = 64;
  static constexpr std::size_t kMaxSinks = 512;
  static constexpr std::size_t kSinksForAdministrators = 64;
  static_assert(kMaxSinksPerAccount <= kMaxSinks - kSinksForAdministrators);
  // How often the rights of the identities holding sinks are asked again.
  static constexpr std::chrono::milliseconds kRightsRecheck{500};
  // `reads_reports`: whether the caller's account may read the reports; the
  // listener's sinks then receive every event subscribed to, else only the
  // events that tell states, without names (tarsk/events/disclosure.h). The
  // answer of the last sink added holds for the listener until the rights
  // are asked again (root's holds for good). `administrator`: whether the
  // caller administers the product (IsProductAdministrator, as the console's
  // listener asked it), and so may take the sinks kept for that.
  HResult AddEventSink(std::uint32_t listener, const platform::com::Ref& sink, bool reads_reports,
                       bool administrator, std::uint32_t& sink_id);
  void RemoveEventSink(std::uint32_t listener, std::uint32_t sink_id);
  bool SubscribeEvent(std::uint32_t listener, std::int32_t type);
  bool SubscribeMultipleEvents(std::uint32_t listener, const std::int32_t* types, std::uint16_t count);
  bool UnsubscribeEvent(std::uint32_t listener, std::int32_t type);
  bool UnsubscribeMultipleEvents(std::uint32_t listener, const std::int32_t* types, std::uint16_t count);

  // The process's control client (registered as controller), and the
  // clients that speak for a COM call's caller.
  BLProxyForController& Client() { return *client_; }
  CallerClients& Callers() { return callers_; }

  // An event received from the main service (the callback endpoint's thread).
  void DispatchEvent(std::int32_t type, const std::uint8_t* bytes, std::size_t size);
  // Event types the main service holds for this process now (for checks).
  std::set<std::int32_t> SubscribedTypes();
  std::size_t ListenerCount();

 private:
  struct Listener {
    // The session that made it and the identity it serves (see AddEventSink).
    std::uint64_t session = 0;
    std::uint32_t uid = 0;
    platform::rpc::PeerIdentity who;
    std::shared_ptr<SinkAccess> access;  // its sinks', once one is added
    std::uint32_t last_sink_id = 0;
    std::set<std::int32_t> types;
    std::list<std::pair<std::uint32_t, std::shared_ptr<SinkDelivery>>> sinks;
  };

  void DispatchThread();
  // Asks the main service again, every kRightsRecheck, what each identity
  // holding sinks may receive.
  void RecheckThread();
  void HandleProductStateChange(std::int32_t state);
  void SendEventToSubscribers(const Events::Event& event);
  bool AnyListenerHas(std::int32_t type) const;  // under mu_
  static bool SameIdentity(const platform::rpc::PeerIdentity& a, const platform::rpc::PeerIdentity& b);
  static std::uint32_t NextId(std::uint32_t last) { return last == 0xFFFFFFFFu ? 1 : last + 1; }

  std::mutex mu_;  // registration, listeners, their types and sinks
  std::wstring endpoint_;
  std::unique_ptr<BLProxyForController> client_;
  CallerClients callers_;
  CallerClients rights_;  // the rights asked again, apart from the consoles' calls
  std::uint32_t last_listener_id_ = 0;
  std::map<std::uint32_t, std::shared_ptr<Listener>> listeners_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable recheck_cv_;  // on queue_mu_: the stop
  std::deque<Events::EventPtr> queue_;
  bool stop_ = false;
  std::thread dispatcher_;
  std::thread rechecker_;
  std::unique_ptr<ControllerCallbackServer> callbacks_;
};

}  // namespace Tarsk::BLGate
