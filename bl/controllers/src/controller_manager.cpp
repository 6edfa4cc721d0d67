// Registration and its caps, and the start-up walk, of the controller
// manager; the deliveries are controller_delivery.cpp's.
#include "tarsk/bl/controller_manager.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "callback_endpoints.h"
#include "controller.h"
#include "controller_delivery.h"
#include "controller_seats.h"
#include "ipc/wp_interfaces.h"
#include "platform/threading.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::BL {

namespace {

namespace rpc = platform::rpc;
using controllers_detail::Controller;
using controllers_detail::Deliveries;

constexpr char kRegister[] = "ControllerManagerImpl::RegisterController";
constexpr char kFind[] = "ControllerManager::FindAndNotifyAvailableControllers";

// Calls of the start-up walk to one controller that time out are tried this
// many times in all.
constexpr std::uint32_t kNotifyAttempts = 3;

using Clock = std::chrono::steady_clock;

// The controller with that id in `all` (under the manager's lock), or its end.
template <typename Controllers>
auto FindById(Controllers& all, std::uint32_t id) {
  return std::find_if(all.begin(), all.end(), [id](const auto& c) { return c->id == id; });
}

}  // namespace

// ---------------------------------------------------------------------------
// ControllerManager

// The endpoints of the start-up walk, waiting per user that owns them: the
// users take turns, none has more than its share named or told at once, and
// nothing is handed out after the deadline or once cancelled.
class ControllerManager::WalkQueue {
 public:
  WalkQueue(std::size_t perAccount, Clock::time_point deadline) : perAccount_(perAccount), deadline_(deadline) {}

  // Before the walk's threads start.
  void Add(const WalkEndpoint& endpoint) {
    auto it =
        std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.uid == endpoint.owner; });
    if (it == accounts_.end()) it = accounts_.insert(accounts_.end(), Account{endpoint.owner, {}, {}, 0});
    it->waiting.push_back(endpoint.name);
    ++size_;
  }
  std::size_t Size() const { return size_; }
  Clock::time_point Deadline() const { return deadline_; }

  // The next endpoint and the user owning it; false when none is left, the
  // deadline has passed or the walk was cancelled. Waits while only users
  // at their share have some.
  bool Take(WalkEndpoint& endpoint) {
    std::unique_lock guard(lock_);
    for (;;) {
      if (cancelled_ || Clock::now() >= deadline_) return false;
      bool waiting = false;
      for (std::size_t i = 0; i < accounts_.size(); ++i) {
        Account& a = accounts_[(next_ + i) % accounts_.size()];
        if (a.waiting.empty()) continue;
        waiting = true;
        if (a.running >= perAccount_) continue;
        endpoint.owner = a.uid;
        endpoint.name = std::move(a.waiting.front());
        a.waiting.pop_front();
        ++a.running;
        next_ = (next_ + i + 1) % accounts_.size();
        return true;
      }
      if (!waiting) return false;
      changed_.wait_until(guard, deadline_);
    }
  }

  // `endpoint`, taken, is done with; `cut`: the walk's end cut it short.
  void Done(WalkEndpoint endpoint, bool cut) {
    std::lock_guard guard(lock_);
    for (Account& a : accounts_) {
      if (a.uid != endpoint.owner) continue;
      --a.running;
      if (cut) a.cut.push_back(std::move(endpoint.name));
    }
    changed_.notify_all();
  }

  void Cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Whether the walk has ended: the deadline passed, or cancelled.
  bool Over() const {
    std::lock_guard guard(lock_);
    return cancelled_ || Clock::now() >= deadline_;
  }

  // The endpoints never handed out, then those cut short, of each user.
  std::vector<WalkEndpoint> Untold() {
    std::lock_guard guard(lock_);
    std::vector<WalkEndpoint> untold;
    for (const Account& a : accounts_) {
      for (const auto* list : {&a.waiting, &a.cut}) {
        for (const std::wstring& name : *list) untold.push_back({name, a.uid});
      }
    }
    return untold;
  }

 private:
  struct Account {
    std::uint32_t uid;
    std::deque<std::wstring> waiting;
    std::deque<std::wstring> cut;
    std::size_t running;
  };

  const std::size_t perAccount_;
  const Clock::time_point deadline_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Account> accounts_;  // in the order they were found
  std::size_t size_ = 0;
  std::size_t next_ = 0;  // whose turn comes first
  bool cancelled_ = false;
};

// What a walk found, for its log.
struct ControllerManager::WalkCounts {
  std::atomic<std::size_t> told{0};
  std::atomic<std::size_t> refused{0};   // their users hold no right to read the state
  std::atomic<std::size_t> unserved{0};  // took no connection
  std::atomic<std::size_t> failed{0};    // did not answer, or failed the call
  std::atomic<std::size_t> cut{0};       // cut short by the walk's end
};

ControllerManager::ControllerManager(EventManager& events, ListenerCheck mayNotify, ReportsCheck mayReadReports)
    : ControllerManager(events, std::move(mayNotify), std::move(mayReadReports), Limits{}) {}

ControllerManager::ControllerManager(EventManager& events, ListenerCheck mayNotify, ReportsCheck mayReadReports,
                                     Limits limits, StandingCheck standing)
    : events_(events),
      mayNotify_(std::move(mayNotify)),
      limits_(limits),
      standing_(std::move(standing)),
      seats_(std::make_shared<controllers_detail::Seats>(limits)),
      refusals_(std::make_unique<controllers_detail::Refusals>(limits)),
      deliveries_(std::make_unique<Deliveries>(limits, std::move(mayReadReports),
                                               [this](const ControllerPtr& c) { Drop(c); })) {}

ControllerManager::~ControllerManager() {
  Stop();
  std::vector<ControllerPtr> remaining;
  {
    std::lock_guard guard(lock_);
    remaining.swap(controllers_);
  }
  // Every controller is disconnected at once, each on a thread of its own
  // (the pool's would take those that do not answer a time-out per thread
  // in turn), so those that do not answer cost one time-out in all.
  std::mutex doneLock;
  std::condition_variable done;
  std::size_t left = remaining.size();
  for (auto& controller : remaining) {
    auto disconnect = [c = std::move(controller), &doneLock, &done, &left]() mutable {
      c.reset();
      std::lock_guard guard(doneLock);
      if (--left == 0) done.notify_all();
    };
    try {
      std::thread(std::move(disconnect)).detach();
    } catch (const std::system_error&) {
      // The controller went (disconnected here) with the thread's state;
      // what is left of the moved-from work counts it.
      platform::threading::Submit(std::move(disconnect));
    }
  }
  std::unique_lock wait(doneLock);
  done.wait(wait, [&] { return left == 0; });
}

void ControllerManager::DisconnectApart(ControllerPtr controller) {
  // Its Disconnect waits as long as a call's time-out for a controller that
  // does not answer: never on the caller's thread (a registration's or a
  // run-down's, on threads every client shares). Its seat is held until
  // the disconnect has ended, so its account cannot hold more that way.
  // Without a thread, the lambda and the controller go here.
  const std::uint32_t id = controller->id;
  try {
    std::thread([c = std::move(controller)]() mutable { c.reset(); }).detach();
  } catch (const std::system_error& e) {
    CM_LOG(logging::levels::warning, kRegister,
           "controller disconnected on the caller's thread, id=" << id << ": " << e.what());
  }
}

std::uint32_t ControllerManager::RegisterController(const std::wstring& endpoint,
                                                    const platform::security::Credentials& caller, bool* full) {
  if (full) *full = false;
  const std::uint32_t uid = caller.uid;
  // An account still waiting after a refusal is refused first, before its
  // standing is looked up or anything is parsed, and its reply waits for
  // the rest of the wait: its tries cost the service no more than this.
  std::chrono::milliseconds left{0};
  if (uid != 0 && refusals_->Waiting(uid, endpoint, left)) {
    rpc::DelayReply(left);
    if (full) *full = true;
    return 0;
  }
  std::string path, abstract;
  if (rpc::EndpointAddresses(endpoint, path, abstract) != platform::status::kSuccess) {
    CM_LOG(logging::levels::warning, kRegister,
           "refused controller"
               << " (ep={" << endpoint << "})"
               << ": not an endpoint name");
    return 0;
  }
  Standing standing = uid == 0 ? Standing::kRoot : Standing::kReader;
  if (standing_) {
    try {
      standing = standing_(caller);
    } catch (const std::exception& e) {
      CM_LOG(logging::levels::error, kRegister,
             "rights of the registering account not known, uid=" << uid << ": " << e.what());
    }
  }
  // Counted before anything is connected or kept, so that an account at
  // its limit costs nothing more, however many registrations it sends at
  // once; held until the controller's disconnect has ended.
  std::unique_ptr<controllers_detail::Seats::Seat> seat = seats_->Take(uid, standing);
  if (!seat) {
    const bool administers = standing == Standing::kRoot || standing == Standing::kAdministrator;
    if (uid != 0) {
      rpc::DelayReply(refusals_->Refused(
          uid, endpoint,
          administers ? "the service holds all the controllers it takes"
                      : "the account holds all the controllers it may, or the others' share is taken"));
    } else {
      CM_LOG(logging::levels::warning, kRegister,
             "refused controller (ep={" << endpoint << "}, uid=0): the service holds all the controllers it takes");
    }
    if (full) *full = true;
    return 0;
  }
  std::uint32_t last = lastId_.load();
  while (!lastId_.compare_exchange_weak(last, NextId(last))) {
  }
  const std::uint32_t id = NextId(last);
  auto controller = std::make_shared<Controller>(std::move(seat), id, endpoint, caller);
  deliveries_->ReadsReports(*controller, true);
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
           "failed to add controller to the list"
               << " because of error:\n"
               << e.what());
    return 0;
  }
  if (uid != 0) refusals_->Kept(uid);
  if (replaced) {
    Deliveries::Close(*replaced);
    DisconnectApart(std::move(replaced));
  }
  return id;
}

void ControllerManager::UnregisterController(std::uint32_t id) {
  ControllerPtr removed;
  {
    std::lock_guard guard(lock_);
    auto it = FindById(controllers_, id);
    if (it == controllers_.end()) return;
    removed = std::move(*it);
    controllers_.erase(it);
  }
  Deliveries::Close(*removed);
  DisconnectApart(std::move(removed));
}

template <typename Change>
bool ControllerManager::ChangeSubscriptions(std::uint32_t id, Change change) {
  std::lock_guard guard(lock_);
  auto it = FindById(controllers_, id);
  if (it == controllers_.end()) return false;
  change((*it)->eventTypes);
  return true;
}

bool ControllerManager::SubscribeEvent(std::uint32_t id, std::int32_t type) {
  return SubscribeMultipleEvents(id, {type});
}

bool ControllerManager::SubscribeMultipleEvents(std::uint32_t id, const std::vector<std::int32_t>& list) {
  ControllerPtr controller;
  {
    std::lock_guard guard(lock_);
    auto it = FindById(controllers_, id);
    if (it == controllers_.end()) return false;
    controller = *it;
  }
  // The account's rights as they are now, asked outside the manager's lock.
  deliveries_->ReadsReports(*controller, true);
  // Only types some event has: a controller holds at most one entry for
  // each, whatever it asks for.
  return ChangeSubscriptions(id, [&](std::set<std::int32_t>& types) {
    for (const std::int32_t type : list) {
      if (Tarsk::Events::IsEventType(type)) types.insert(type);
    }
  });
}

std::set<std::int32_t> ControllerManager::SubscribedTypes(std::uint32_t id) const {
  std::lock_guard guard(lock_);
  auto it = FindById(controllers_, id);
  return it == controllers_.end() ? std::set<std::int32_t>{} : (*it)->eventTypes;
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

void ControllerManager::NotifyOne(const std::wstring& endpoint, std::uint32_t serverUid,
                                  const Tarsk::Events::Event& state, Clock::time_point deadline) {
  // Pinned to the user found at first: a socket swapped meanwhile is not talked to.
  ControllerProxy proxy(endpoint, serverUid, limits_.deliveryTimeoutMs);
  proxy.SetDeadline(deadline);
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
  if (!proxy.HandleEvent(state, &sent)) Tarsk::ThrowRpcError(sent, controllers_detail::kProxySource, 127);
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

ControllerManager::Told ControllerManager::Notify(const std::wstring& endpoint, std::uint32_t serverUid,
                                                  const Tarsk::Events::Event& state, const WalkQueue& queue) {
  // A controller that is slow to answer (a loaded machine) is asked again:
  // only a call that timed out is tried again, never more than
  // kNotifyAttempts times and never after the walk's end. Since a state is
  // only ever told again, never undone, a controller that took the one that
  // timed out after all just hears it twice.
  for (std::uint32_t attempt = 1;; ++attempt) {
    try {
      NotifyOne(endpoint, serverUid, state, queue.Deadline());
      return Told::kYes;
    } catch (const Tarsk::RpcError& e) {
      const bool late = static_cast<std::int32_t>(e.code()) == platform::status::kRpcCallCancelled;
      if (late && queue.Over()) {
        CM_LOG(logging::levels::warning, kFind,
               "client endpoint " << endpoint << " was not told: the walk ended, " << e.what());
        return Told::kCut;
      }
      if (late && attempt < kNotifyAttempts) {
        CM_LOG(logging::levels::warning, kFind,
               "client endpoint " << endpoint << " did not answer in time, asking again: " << e.what());
        continue;
      }
      CM_LOG(logging::levels::error, kFind, "error occured: " << e.what());
      return Told::kFailed;
    } catch (const std::exception& e) {
      CM_LOG(logging::levels::error, kFind,
             "unexpected "
                 << "error occured: " << e.what());
      return Told::kFailed;
    }
  }
}

void ControllerManager::Walk(WalkQueue& queue, const Tarsk::Events::Event& state, WalkCounts& counts) {
  // Each thread takes the next endpoint whose owner's turn it is, asks the
  // kernel who serves it (without waiting for a server that takes no
  // connection now) and whether that user may be told, and tells it.
  auto walk = [&] {
    WalkEndpoint endpoint;
    while (queue.Take(endpoint)) {
      Told told = Told::kFailed;
      rpc::PeerIdentity server;
      if (const platform::Status s = rpc::QueryServerIdentity(endpoint.name, server, rpc::ServerAccounts::Any(), 0)) {
        CM_LOG(logging::levels::detail, kFind,
               "client endpoint " << endpoint.name << " takes no connection now, status " << s);
        ++counts.unserved;
      } else if (mayNotify_ && !mayNotify_(server)) {
        CM_LOG(logging::levels::detail, kFind,
               "not notified: "
                   << "client endpoint"
                   << ": " << endpoint.name << ", its user " << server.uid
                   << " holds no right to read the product's state");
        ++counts.refused;
      } else {
        // Told as the user found serving it, whoever owns the socket.
        told = Notify(endpoint.name, server.uid, state, queue);
        ++(told == Told::kYes ? counts.told : told == Told::kFailed ? counts.failed : counts.cut);
      }
      queue.Done(std::move(endpoint), told == Told::kCut);
    }
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min(queue.Size(), std::max<std::size_t>(1, limits_.walkCalls));
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back(walk);
    } catch (const std::system_error& e) {
      CM_LOG(logging::levels::warning, kFind, "walked by " << threads.size() << " threads: " << e.what());
      break;
    }
  }
  if (threads.empty() && wanted > 0) walk();
  for (std::thread& t : threads) t.join();
}

void ControllerManager::FindAndNotifyAvailableControllers(std::int32_t productState) {
  CM_LOG(logging::levels::detail, kFind, "begin");
  WalkQueue queue(std::max<std::size_t>(1, limits_.walkCallsPerAccount),
                  Clock::now() + std::chrono::milliseconds(limits_.walkTimeoutMs));
  std::string ownersUnknown;
  for (CallbackEndpoint& found :
       FindCallbackEndpoints({Tarsk::Rpc::kShellCallbackPrefix, Tarsk::Rpc::kGateCallbackPrefix,
                              Tarsk::Rpc::kTrayCallbackPrefix, Tarsk::Rpc::kSnmpCallbackPrefix},
                             &ownersUnknown)) {
    CM_LOG(logging::levels::detail, kFind,
           "client endpoint"
               << " found: " << found.name << ", its socket owned by " << found.owner);
    queue.Add({std::move(found.name), found.owner});
  }
  if (!ownersUnknown.empty()) {
    // Said once: the kernel answers every walk of the process alike.
    static std::once_flag said;
    std::call_once(said, [&] {
      CM_LOG(logging::levels::warning, kFind,
             "the kernel refuses socket diagnostics (" << ownersUnknown
                                                       << "): the client endpoints are listed from /proc/net/unix "
                                                          "without their owners, so the walk takes no turns by user");
    });
  }
  const Tarsk::Events::ProductStateEvent state(productState);
  WalkCounts counts;
  Walk(queue, state, counts);
  std::vector<WalkEndpoint> untold = queue.Untold();
  CM_LOG(logging::levels::notice, kFind,
         queue.Size() << " client endpoints found: " << counts.told << " told the product state " << productState
                      << ", " << counts.refused << " not, their users holding no right to read it, " << counts.unserved
                      << " taking no connection, " << counts.failed << " failing the call");
  if (!untold.empty()) {
    CM_LOG(logging::levels::warning, kFind,
           untold.size() << " client endpoints were not told the product state: the walk's time of "
                         << limits_.walkTimeoutMs << " ms ran out; they are told once the start is done");
  }
  {
    // Those a later round reached need nothing more.
    std::lock_guard guard(afterStartLock_);
    untold_ = std::move(untold);
    untoldState_ = productState;
  }
  BeginAfterStart();
  CM_LOG(logging::levels::detail, kFind, "end");
}

void ControllerManager::BeginAfterStart() {
  std::lock_guard guard(afterStartLock_);
  if (!started_ || afterStartRunning_ || untold_.empty()) return;
  if (afterStart_.joinable()) afterStart_.join();  // a pass that has ended
  try {
    afterStart_ = std::thread([this] { TellAfterStart(); });
    afterStartRunning_ = true;
  } catch (const std::system_error& e) {
    CM_LOG(logging::levels::error, kFind,
           untold_.size() << " client endpoints left untold by the start are not told: " << e.what());
  }
}

void ControllerManager::TellAfterStart() {
  for (;;) {
    std::vector<WalkEndpoint> endpoints;
    std::int32_t productState = 0;
    WalkQueue queue(std::max<std::size_t>(1, limits_.walkCallsPerAccount),
                    Clock::now() + std::chrono::milliseconds(limits_.afterStartTimeoutMs));
    {
      std::lock_guard guard(afterStartLock_);
      if (!started_ || untold_.empty()) {
        afterStartRunning_ = false;
        return;
      }
      endpoints.swap(untold_);
      productState = untoldState_;
      afterStartQueue_ = &queue;
    }
    for (const WalkEndpoint& endpoint : endpoints) queue.Add(endpoint);
    CM_LOG(logging::levels::notice, kFind,
           "telling " << endpoints.size() << " client endpoints left untold by the start the product state "
                      << productState);
    const Tarsk::Events::ProductStateEvent state(productState);
    WalkCounts counts;
    Walk(queue, state, counts);
    {
      std::lock_guard guard(afterStartLock_);
      afterStartQueue_ = nullptr;
    }
    const std::size_t left = queue.Untold().size();
    CM_LOG(left ? logging::levels::warning : logging::levels::notice, kFind,
           "after the start, " << counts.told << " client endpoints were told the product state, " << counts.refused
                               << " not, their users holding no right to read it, " << counts.unserved
                               << " taking no connection, " << counts.failed << " failing the call, " << left
                               << " not reached in " << limits_.afterStartTimeoutMs << " ms or stopped");
  }
}

void ControllerManager::SubscribeToEvents() { events_.Subscribe(*this); }

void ControllerManager::Start() {
  deliveries_->Start();
  queue_.Start(&ControllerManager::DeliverEvent, this, EventQueue::kExecuteLongFunction);
  {
    std::lock_guard guard(afterStartLock_);
    started_ = true;
  }
  BeginAfterStart();
}

void ControllerManager::Stop() {
  std::thread afterStart;
  {
    std::lock_guard guard(afterStartLock_);
    started_ = false;
    if (afterStartQueue_) afterStartQueue_->Cancel();
    afterStart = std::move(afterStart_);
  }
  // Its calls in progress end within their time-out.
  if (afterStart.joinable()) afterStart.join();
  events_.Unsubscribe(*this);
  queue_.Stop();
  deliveries_->Stop();
}

void ControllerManager::ReceiveEvent(const Tarsk::Events::EventPtr& event) { queue_.Push(event); }

void ControllerManager::DeliverEvent(void* context, const Tarsk::Events::EventPtr& event) {
  auto* self = static_cast<ControllerManager*>(context);
  const std::int32_t type = event->GetType();
  std::vector<ControllerPtr> subscribed;
  {
    std::lock_guard guard(self->lock_);
    for (const ControllerPtr& controller : self->controllers_) {
      if (controller->eventTypes.count(type)) subscribed.push_back(controller);
    }
  }
  // Queued under no lock of the manager: registrations and subscriptions
  // go on meanwhile.
  if (!subscribed.empty()) self->deliveries_->Queue(subscribed, event);
}

void ControllerManager::Drop(const ControllerPtr& controller) {
  std::lock_guard guard(lock_);
  controllers_.erase(std::remove(controllers_.begin(), controllers_.end(), controller), controllers_.end());
}

}  // namespace Tarsk::BL
