/*
 * Passes events of the main service on to the event sinks of consoles. An event arrives at the
 * callback endpoint, is parsed and queued by DispatchEvent, taken by one dispatcher thread,
 * matched against the types each listener subscribed to, and handed to a SinkDelivery, whose own
 * thread calls the sink. A second thread asks the service again from time to time what each
 * identity may receive, and the delivery threads read that answer just before each call. mu_
 * guards the listeners, the endpoint and the use of client_, while queue_mu_ guards the event
 * queue and the stop flag; the two are not held together.
 */
#include "tarsk/blgate/gateway.h"

#include <algorithm>
#include <exception>
#include <iomanip>

#include "ipc/wp_interfaces.h"
#include "platform/logging.h"
#include "quenta/error.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/events/disclosure.h"
#include "tarsk/events/service_events.h"
#include "tool/system/administrators.h"
#include "tool/system/component_logger.h"

namespace Tarsk::BLGate {

namespace com = platform::com;
using logging::levels::detail;
using logging::levels::error;

// The method argument must be a string literal, because it is joined to its neighbours by literal
// concatenation. The remaining arguments form one stream expression, so values can be chained with
// <<.
#define GATE_LOG(level, method, ...) \
  NORVA_LOG_TEXT(GetLogger_blgate(), level, "BLGateServer::" method ": " << __VA_ARGS__)

BLGateServer& BLGateServer::Instance() {
  // As the object is never deleted, its destructor does not run at exit, and the worker threads
  // cannot meet a half-destroyed gate during static destruction.
  static BLGateServer* gate = new BLGateServer;  // lives until the process ends
  return *gate;
}

// callers_ receives a plain pointer to the proxy that client_ owns. Members are initialised in the
// order of their declaration, so client_ has to be declared before callers_.
BLGateServer::BLGateServer()
    : client_(std::make_unique<BLProxyForController>()), callers_(client_.get()), rights_(nullptr) {
  client_->CheckedCall();
}

BLGateServer::~BLGateServer() { Stop(); }

platform::Status BLGateServer::Start() {
  {
    // The flag has to be cleared before the threads exist: both leave their loops as soon as they
    // see it set.
    std::lock_guard<std::mutex> lock(queue_mu_);
    stop_ = false;
  }
  // Assigning to a std::thread that is still joinable ends the process, so a running worker is
  // kept as it is.
  if (!dispatcher_.joinable()) dispatcher_ = std::thread([this] { DispatchThread(); });
  if (!rechecker_.joinable()) rechecker_ = std::thread([this] { RecheckThread(); });
  auto callbacks = std::make_unique<ControllerCallbackServer>(
      Rpc::kGateCallbackPrefix, [this](std::int32_t type, const std::vector<std::uint8_t>& bytes) {
        // This runs on a thread of the callback server, so DispatchEvent only parses and queues
        // there; the slower delivery happens elsewhere.
        DispatchEvent(type, bytes.data(), bytes.size());
      });
  const platform::Status s = callbacks->Start();
  if (s != platform::status::kSuccess) {
    GATE_LOG(error, "Start", "the callback endpoint is not served (error " << s
                                 << "): no events of the main service are handed to the consoles");
    // The workers keep running after this return, and Stop is what joins them.
    return s;
  }
  // The endpoint is published only once it is served. RegisterEventListener takes an empty
  // endpoint_ to mean that the main service could not call back, and does not connect.
  std::lock_guard<std::mutex> lock(mu_);
  endpoint_ = callbacks->Endpoint();
  callbacks_ = std::move(callbacks);
  return s;
}

// The order matters: first the source of events goes, then the workers are told to stop and
// joined, and only then are the listeners dropped. mu_ must not be held during the joins, since
// both workers take it themselves and would wait forever.
void BLGateServer::Stop() {
  callbacks_.reset();  // returns when no call runs any more
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  recheck_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  if (rechecker_.joinable()) rechecker_.join();
  // Declared outside the locked block, so the listeners and their deliveries are destroyed after
  // mu_ is released.
  std::map<std::uint32_t, std::shared_ptr<Listener>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint_.clear();
    gone.swap(listeners_);
    if (client_->Registered()) {
      // Stop also runs from the destructor, where an escaping exception would end the process, so
      // a failure is only logged.
      try {
        client_->UnregisterController();
      } catch (...) {
        GATE_LOG(detail, "Stop", "failed to unregister in main service, error: " << Quenta::CurrentErrorText());
      }
    }
  }
}

// A listener is created even when the main service cannot be reached; that failure is logged and
// kOk is still returned. HandleProductStateChange connects again when the service reports its
// state. Only a failure to create the listener itself gives kNoData.
HResult BLGateServer::RegisterEventListener(std::uint32_t& id) {
  GATE_LOG(detail, "RegisterEventListener", "begin");
  std::lock_guard<std::mutex> lock(mu_);
  if (endpoint_.empty()) {
    GATE_LOG(error, "RegisterEventListener", "no callback endpoint is served: not registered in main service");
  } else if (!client_->Registered()) {
    GATE_LOG(detail, "RegisterEventListener", "registering controller in main process...");
    try {
      const std::uint16_t s = client_->Connect(endpoint_);
      if (s != 0) {
        GATE_LOG(error, "RegisterEventListener", "failed to register in main service , error: " << std::hex << s);
      }
    } catch (...) {
      GATE_LOG(error, "RegisterEventListener",
               "failed to register in main service , error: " << Quenta::CurrentErrorText());
    }
  }
  try {
    // The counter and the caller's id are written after the listener is in the map. If anything
    // throws before that, both keep their old values, and CEventListener does not unregister an id
    // it never got.
    const std::uint32_t next = NextId(last_listener_id_);
    auto listener = std::make_shared<Listener>();
    const platform::rpc::PeerIdentity* caller = com::Caller();
    listener->session = com::CallerSession();
    listener->uid = caller != nullptr ? caller->uid : 0;
    if (caller != nullptr) listener->who = *caller;
    listeners_[next] = std::move(listener);
    last_listener_id_ = next;
    id = next;
  } catch (...) {
    GATE_LOG(error, "RegisterEventListener", "no listener: " << Quenta::CurrentErrorText());
    return kNoData;
  }
  GATE_LOG(detail, "RegisterEventListener", "end");
  return platform::hresult::kOk;
}

// Called from the destructor of CEventListener, so a failing call to the service is logged and
// goes no further. An unknown id is ignored. The last listener to go takes the whole registration
// with it; otherwise only the types nobody else holds are unsubscribed.
void BLGateServer::UnregisterEventListener(std::uint32_t id) {
  // Declared before the lock and therefore destroyed after it, so the sinks of this listener are
  // let go without mu_ held.
  std::shared_ptr<Listener> gone;
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  gone = std::move(it->second);
  listeners_.erase(it);
  // Event types only this listener held leave the main service too.
  std::vector<std::int32_t> dropped;
  // The listener is already out of the map here, so its own entries do not count. If it held 3 and
  // 4 and another listener holds 4, only 3 is dropped.
  for (std::int32_t type : gone->types) {
    if (!AnyListenerHas(type)) dropped.push_back(type);
  }
  try {
    if (listeners_.empty()) {
      if (client_->Registered()) client_->UnregisterController();
    } else if (!dropped.empty() && client_->Registered()) {
      client_->UnsubscribeEvents(dropped.data(), static_cast<std::uint16_t>(dropped.size()));
    }
  } catch (...) {
    // The registration goes with the next start of the main service.
    GATE_LOG(detail, "UnregisterEventListener",
             "failed to unsubscribe in main process, error: " << Quenta::CurrentErrorText());
  }
}

// The checks come before anything is created, because constructing a SinkDelivery starts a thread.
// The id handed out is unique only within its listener, so removing a sink takes both ids.
HResult BLGateServer::AddEventSink(std::uint32_t listener, const com::Ref& sink, bool reads_reports,
                                   bool administrator, std::uint32_t& sink_id) {
  GATE_LOG(detail, "AddEventSink", "begin");
  if (!sink) {
    GATE_LOG(error, "AddEventSink", "invalid sink pointer");
    return platform::hresult::kInvalidArg;
  }
  if (!sink->Supports(IEventSink::kIid)) {
    GATE_LOG(error, "AddEventSink",
             "failed to query sink interface, hr=0x" << std::hex
                                                     << static_cast<std::uint32_t>(platform::hresult::kNoInterface));
    return platform::hresult::kNoInterface;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = listeners_.find(listener);
  if (it == listeners_.end()) return platform::hresult::kFail;
  Listener& l = *it->second;
  // Each sink has a thread of its own delivering to it: no session, account
  // or process holds more than its share, and the last places are kept for
  // root and the administrators.
  std::size_t all = 0, session = 0, account = 0;
  // Sinks are counted over all listeners, so opening more listeners does not give a session or an
  // account more room. The same sink can count in all three sums.
  for (const auto& [id, other] : listeners_) {
    all += other->sinks.size();
    if (other->session == l.session) session += other->sinks.size();
    if (other->uid == l.uid) account += other->sinks.size();
  }
  // Were kMaxSinks 100 and kSinksForAdministrators 10, an ordinary caller would be refused once 90
  // sinks exist, an administrator once 100 exist. The limits per session and per account hold for
  // administrators too.
  const std::size_t total = administrator ? kMaxSinks : kMaxSinks - kSinksForAdministrators;
  if (session >= kMaxSinksPerSession || account >= kMaxSinksPerAccount || all >= total) {
    GATE_LOG(error, "AddEventSink",
             "refused: sinks at their limit (session " << session << ", account " << l.uid << " " << account
                                                       << ", in all " << all << ")");
    return platform::hresult::kOutOfMemory;
  }
  // One answer per identity: the sinks of its consoles are asked for at once
  // (root's are never asked).
  if (!l.access && l.who.uid != 0) {
    // Sharing the object, not just its value, lets RecheckThread recognise one identity by its
    // pointer, and one answer then reaches all its sinks.
    for (const auto& [id, other] : listeners_) {
      if (other->access && SameIdentity(other->who, l.who)) {
        l.access = other->access;
        break;
      }
    }
  }
  if (!l.access) {
    l.access = std::make_shared<SinkAccess>();
    l.access->who = l.who;
    // A fixed access is skipped by RecheckThread, so its level changes only when a sink is added.
    l.access->fixed = l.who.uid == 0;
  }
  // The newest answer replaces the older one, also for sinks added earlier that share this access.
  l.access->level = reads_reports ? SinkAccess::kNamed : SinkAccess::kStates;
  l.last_sink_id = NextId(l.last_sink_id);
  l.sinks.emplace_back(l.last_sink_id, std::make_shared<SinkDelivery>(sink, l.access));
  sink_id = l.last_sink_id;
  GATE_LOG(detail, "AddEventSink", "finished successfully");
  return platform::hresult::kOk;
}

// Unknown ids are ignored, since a sink may already have been dropped for lagging when its console
// removes it.
void BLGateServer::RemoveEventSink(std::uint32_t listener, std::uint32_t sink_id) {
  // Outlives the lock below, so the delivery is destroyed without mu_ held.
  std::shared_ptr<SinkDelivery> gone;
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = listeners_.find(listener);
  if (it == listeners_.end()) return;
  auto& sinks = it->second->sinks;
  for (auto s = sinks.begin(); s != sinks.end(); ++s) {
    if (s->first == sink_id) {
      gone = std::move(s->second);
      sinks.erase(s);
      // The iterator is invalid after the erase, so the loop must end here.
      return;
    }
  }
}

// The caller must hold mu_. It is not taken here, because std::mutex cannot be locked twice by one
// thread.
bool BLGateServer::AnyListenerHas(std::int32_t type) const {
  for (const auto& [id, l] : listeners_) {
    if (l->types.count(type)) return true;
  }
  return false;
}

bool BLGateServer::SubscribeEvent(std::uint32_t listener, std::int32_t type) {
  return SubscribeMultipleEvents(listener, &type, 1);
}

// The main service is told of a type only when its first listener asks for it. A failing call is
// logged, and the types are recorded all the same, so HandleProductStateChange can subscribe them
// from the listeners' sets later.
bool BLGateServer::SubscribeMultipleEvents(std::uint32_t listener, const std::int32_t* types, std::uint16_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = listeners_.find(listener);
  if (it == listeners_.end()) return true;
  std::vector<std::int32_t> fresh;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Only types some event has: a listener holds at most one entry for each.
    if (!Events::IsEventType(types[i])) continue;
    // This has to be worked out before the types are inserted below, or each would seem to be held
    // already. If another listener holds 5 and this one asks for 5, 7 and 7, with both being event
    // types, only one 7 goes to the service.
    if (!AnyListenerHas(types[i]) && std::find(fresh.begin(), fresh.end(), types[i]) == fresh.end()) {
      fresh.push_back(types[i]);
    }
  }
  if (!fresh.empty() && client_->Registered()) {
    try {
      if (fresh.size() == 1) {
        client_->SubscribeEvent(fresh[0]);
      } else {
        client_->SubscribeEvents(fresh.data(), static_cast<std::uint16_t>(fresh.size()));
      }
    } catch (...) {
      GATE_LOG(error, "SubscribeMultipleEvents",
               "failed to subscribe in main process, error: " << Quenta::CurrentErrorText());
    }
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    if (Events::IsEventType(types[i])) it->second->types.insert(types[i]);
  }
  return true;
}

bool BLGateServer::UnsubscribeEvent(std::uint32_t listener, std::int32_t type) {
  return UnsubscribeMultipleEvents(listener, &type, 1);
}

bool BLGateServer::UnsubscribeMultipleEvents(std::uint32_t listener, const std::int32_t* types, std::uint16_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = listeners_.find(listener);
  if (it == listeners_.end()) return true;
  // The reverse of subscribing: the types are erased first, so that AnyListenerHas sees only what
  // is still wanted.
  for (std::uint16_t i = 0; i < count; ++i) it->second->types.erase(types[i]);
  std::vector<std::int32_t> gone;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!AnyListenerHas(types[i]) && std::find(gone.begin(), gone.end(), types[i]) == gone.end()) {
      gone.push_back(types[i]);
    }
  }
  if (!gone.empty() && client_->Registered()) {
    try {
      if (gone.size() == 1) {
        client_->UnsubscribeEvent(gone[0]);
      } else {
        client_->UnsubscribeEvents(gone.data(), static_cast<std::uint16_t>(gone.size()));
      }
    } catch (...) {
      GATE_LOG(error, "UnsubscribeEvent",
               "failed to unsubscribe in main process, error: " << Quenta::CurrentErrorText());
    }
  }
  return true;
}

std::set<std::int32_t> BLGateServer::SubscribedTypes() {
  std::lock_guard<std::mutex> lock(mu_);
  // A type held by several listeners appears once. The set is a copy, so the caller can use it
  // without mu_.
  std::set<std::int32_t> all;
  for (const auto& [id, l] : listeners_) all.insert(l->types.begin(), l->types.end());
  return all;
}

std::size_t BLGateServer::ListenerCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return listeners_.size();
}

// Parsing is done before queue_mu_ is taken, so a large or broken event does not hold up the
// dispatcher. Events that cannot be parsed or have an unknown type end here.
void BLGateServer::DispatchEvent(std::int32_t type, const std::uint8_t* bytes, std::size_t size) {
  Events::EventPtr event;
  try {
    event = Events::CreateEvent(type, bytes, size);
  } catch (...) {
    GATE_LOG(detail, "DispatchEvent", "failed to deserialize event: " << Quenta::CurrentErrorText());
    return;
  }
  if (!event) {
    GATE_LOG(detail, "DispatchEvent", "event of unknown type " << type << " dropped");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // When the queue is full the new event is dropped and those already waiting keep their places,
    // so memory stays bounded if delivery falls behind.
    if (queue_.size() >= kMaxQueuedEvents) {
      GATE_LOG(error, "DispatchEvent", "queue full, event of type " << type << " dropped");
      return;
    }
    queue_.push_back(std::move(event));
  }
  queue_cv_.notify_all();
}

// One thread takes the events from the front, so they are handed to the sinks' queues in the order
// they were queued.
void BLGateServer::DispatchThread() {
  for (;;) {
    Events::EventPtr event;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;  // the stop wins over queued events
      // The event is moved out and the lock released before delivery, so DispatchEvent can go on
      // queueing meanwhile.
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // The subscriptions are renewed first; the state event then goes to its subscribers like any
      // other.
      if (event->GetType() == Events::ProductStateEvent::kType) {
        HandleProductStateChange(static_cast<const Events::ProductStateEvent&>(*event).state);
      }
      SendEventToSubscribers(*event);
    } catch (...) {
      // An exception leaving a thread function ends the process, so one bad event costs only
      // itself.
      GATE_LOG(error, "DispatchThread", "event not delivered: " << Quenta::CurrentErrorText());
    }
  }
}

namespace {

// What the caller of `client` may receive now, as the main service says;
// when it gives no answer, what it last said without the names.
int AskAccess(BLProxyForController& client, int was) {
  // The first call tells whether the account has any right at all, the second whether it may read
  // the reports. A status other than 0, 5 or 9 counts as no answer, just like an exception, and
  // reaches the last line.
  try {
    BLProxyForController::Bytes info;
    const std::uint16_t any = client.GetSystemInfo(info);
    if (any == 5 || any == 9) return SinkAccess::kNothing;
    if (any == 0) {
      std::int32_t count = 0;
      return client.GetAuditReportCount(L"", count) == 0 ? SinkAccess::kNamed : SinkAccess::kStates;
    }
  } catch (...) {
    GATE_LOG(detail, "RecheckThread", "the rights are not known now: " << Quenta::CurrentErrorText());
  }
  // An unanswered question can lower a level but not raise it: kNamed becomes kStates, and
  // kNothing stays. This relies on the levels being numbered in the order kNothing, kStates,
  // kNamed.
  return std::min(was, static_cast<int>(SinkAccess::kStates));
}

}  // namespace

bool BLGateServer::SameIdentity(const platform::rpc::PeerIdentity& a, const platform::rpc::PeerIdentity& b) {
  if (a.uid != b.uid || a.gid != b.gid || a.groups.size() != b.groups.size()) return false;
  // Sorted copies make the order of the groups irrelevant: 10, 20 equals 20, 10. Repeats do count,
  // since the sizes are compared first.
  std::vector<std::uint32_t> x = a.groups, y = b.groups;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

void BLGateServer::RecheckThread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      // With a predicate, wait_for returns its value: true means stop, while false means the
      // interval has passed and a round is due. Stop can thus end the wait early.
      if (recheck_cv_.wait_for(lock, kRightsRecheck, [&] { return stop_; })) return;
    }
    // The accesses are gathered under mu_ and asked about after its release, so a slow service
    // does not block the listeners. The shared pointers keep each access alive if its listener
    // goes meanwhile.
    std::vector<std::shared_ptr<SinkAccess>> asked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, l] : listeners_) {
        // Nothing is asked for a listener without sinks, as there is nobody to deliver to.
        if (!l->access || l->access->fixed || l->sinks.empty()) continue;
        if (std::find(asked.begin(), asked.end(), l->access) == asked.end()) asked.push_back(l->access);
      }
    }
    // Each identity's question goes on a thread and a connection of its own,
    // apart from its consoles' calls: one that waits holds up no other.
    for (const std::shared_ptr<SinkAccess>& access : asked) {
      // exchange returns the old value, so true means the last round's question is still open. An
      // identity has at most one question waiting, however slow the service is.
      if (access->asking.exchange(true)) continue;
      const platform::Status s = rights_.Post(access->who, [access](BLProxyForController& client) {
        access->level = AskAccess(client, access->level.load());
        access->asking = false;
      });
      if (s != platform::status::kSuccess) {
        // Not confirmed: no names until the service says again.
        access->level = std::min(access->level.load(), static_cast<int>(SinkAccess::kStates));
        access->asking = false;
      }
    }
  }
}

// mu_ is held from connecting to the last subscription. A type added at the same time is therefore
// either already in the set gathered here or sent by SubscribeMultipleEvents afterwards.
void BLGateServer::HandleProductStateChange(std::int32_t state) {
  if (state != 2) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (listeners_.empty() || endpoint_.empty()) return;
  try {
    // Registered before the main service restarted (or never, when it was
    // not running when the first listener came): register now.
    if (client_->Connect(endpoint_) != 0) return;
  } catch (...) {
    GATE_LOG(detail, "HandleProductStateChange", "failed to register controller: " << Quenta::CurrentErrorText());
    return;
  }
  std::set<std::int32_t> all;
  for (const auto& [id, l] : listeners_) all.insert(l->types.begin(), l->types.end());
  for (std::int32_t type : all) {
    // Each type has its own try, so one that fails does not cost the others their subscription.
    try {
      client_->SubscribeEvent(type);
    } catch (...) {
      GATE_LOG(detail, "HandleProductStateChange",
               "failed subscribe on event with type=" << type << ": " << Quenta::CurrentErrorText());
    }
  }
}

// The targets are copied under mu_ and served without it. RemoveEventSink takes mu_ itself, so
// calling it below with the lock still held would deadlock.
void BLGateServer::SendEventToSubscribers(const Events::Event& event) {
  struct Target {
    std::uint32_t listener, sink;
    std::shared_ptr<SinkDelivery> delivery;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, l] : listeners_) {
      if (!l->types.count(event.GetType())) continue;
      for (const auto& [sink_id, delivery] : l->sinks) targets.push_back({id, sink_id, delivery});
    }
  }
  GATE_LOG(detail, "SendEventToSubscribers", targets.size() << " subscriber(s) were found.");
  if (targets.empty()) return;
  // The event as it is, and as accounts that may not read the reports
  // receive it (nothing, or a copy without names): each sink takes the one
  // its account's rights allow when its turn comes.
  auto whole = std::make_shared<platform::oleaut::Variant>();
  // The event is converted once and shared by all the sinks, however many there are.
  if (!EventToVariant(event, *whole)) return;
  // Left null when the event has no form without names or cannot be converted; the delivery thread
  // then skips it for accounts at kStates.
  std::shared_ptr<platform::oleaut::Variant> withoutNames;
  if (const Events::EventPtr copy = Events::WithoutNames(event)) {
    withoutNames = std::make_shared<platform::oleaut::Variant>();
    if (!EventToVariant(*copy, *withoutNames)) withoutNames.reset();
  }
  for (const Target& target : targets) {
    // Post only queues, so a slow console does not delay the ones after it. Once it has returned
    // false the delivery takes no more events, so the sink is removed.
    if (target.delivery->Post(event.GetType(), whole, withoutNames)) continue;
    GATE_LOG(error, "SendEventToSubscribers",
             "a subscriber that lags was dropped (listener " << target.listener << ", sink " << target.sink << ").");
    RemoveEventSink(target.listener, target.sink);
  }
  GATE_LOG(detail, "SendEventToSubscribers", "end.");
}

// Shared by a SinkDelivery and its thread, and freed when both have let go. The thread can
// therefore finish a call after the SinkDelivery is gone.
struct SinkDelivery::State {
  std::mutex mu;
  std::condition_variable cv;
  struct Queued {
    std::int32_t type;
    std::shared_ptr<const platform::oleaut::Variant> whole, unnamed;
  };
  std::deque<Queued> queue;
  bool stop = false;     // no more deliveries: the sink was dropped or removed
  bool calling = false;  // since call_started
  std::chrono::steady_clock::time_point call_started;
  com::Ref sink;
  std::shared_ptr<const SinkAccess> access;
};

SinkDelivery::SinkDelivery(com::Ref sink, std::shared_ptr<const SinkAccess> access)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->access = std::move(access);
  // The thread is detached so that destroying a SinkDelivery does not wait for a console that
  // hangs. It captures the state and not this, which may be gone before it ends. The sink and the
  // access are set before it starts.
  std::thread([state = state_] {
    for (;;) {
      std::unique_lock<std::mutex> lock(state->mu);
      state->cv.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      if (state->stop) break;
      State::Queued next = std::move(state->queue.front());
      state->queue.pop_front();
      // The account's rights as last told, not as they were when it came.
      const int level = state->access ? state->access->level.load() : static_cast<int>(SinkAccess::kNamed);
      // If the level falls from kNamed to kStates while an event waits, the copy without names is
      // sent. Any other level selects nothing, and the event is skipped.
      const auto& data = level == SinkAccess::kNamed    ? next.whole
                         : level == SinkAccess::kStates ? next.unnamed
                                                        : nullptr;
      if (!data) continue;
      const std::int32_t type = next.type;
      state->calling = true;
      state->call_started = std::chrono::steady_clock::now();
      // The call runs unlocked, so Post can go on queueing and can see from call_started how long
      // it has taken.
      lock.unlock();
      HResult r = platform::hresult::kFail;
      try {
        r = com::Invoke(*state->sink, IEventSink::kIid, IEventSink::kHandleEvent, type, *data);
      } catch (...) {
        // A sink's own failure is one failed delivery, never the service's end.
        const Quenta::CaughtError failure = Quenta::CurrentError();
        r = failure.code;
        GATE_LOG(error, "SendEventToSubscribers", "unable to send event to subscriber: " << failure.text);
      }
      // Other failures are only logged, and the sink stays for the next event.
      if (platform::hresult::Failed(r)) {
        GATE_LOG(error, "SendEventToSubscribers",
                 "unable to send event to subscriber (0x" << std::hex << static_cast<std::uint32_t>(r) << ").");
      }
      lock.lock();
      state->calling = false;
      // A sink whose call was abandoned at its deadline, or whose console
      // went, is dropped: nothing more waits on it.
      if (r == com::hr::kDisconnected) {
        state->stop = true;
        break;
      }
    }
    // The sink is released here, on this thread, once its last call ended.
    state->queue.clear();
    com::Ref sink = std::move(state->sink);
  }).detach();
}

// Does not wait: a call in progress runs to its end on the thread, and events still queued are
// discarded.
SinkDelivery::~SinkDelivery() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
}

// Returns false when the sink is stopped, late or full, and this is final, because stop is set and
// not cleared again. The sink thus gets no stream with a gap in the middle.
bool SinkDelivery::Post(std::int32_t type, std::shared_ptr<const platform::oleaut::Variant> whole,
                        std::shared_ptr<const platform::oleaut::Variant> unnamed) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // No timer watches the calls. A sink that hangs is noticed when the next event for it is posted
  // after kDeadline.
  const bool late = state_->calling && std::chrono::steady_clock::now() - state_->call_started > kDeadline;
  if (state_->stop || late || state_->queue.size() >= kMaxQueued) {
    state_->stop = true;
    state_->cv.notify_all();
    return false;
  }
  state_->queue.push_back({type, std::move(whole), std::move(unnamed)});
  state_->cv.notify_all();
  return true;
}

}  // namespace Tarsk::BLGate
