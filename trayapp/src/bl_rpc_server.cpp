/*
 * Receives the service's callbacks and passes them on, one at a time, to the registered visitors
 * on a thread of its own. HandleEvent and SessionChanged run inside the callback server's calls:
 * they decode or count, then queue an item and return. Dispatch takes the items off in order,
 * checks a lost connection against the service, registers again where the item asks for it, and
 * then visits. The queue, the connection count and the last product state share mu_, while the
 * visitor list has its own lock. Visitors are held as plain pointers, so they must outlive the
 * dispatch thread.
 */
#include "trayapp/bl_rpc_server.h"

#include <exception>
#include <utility>

#include "ipc/wp_interfaces.h"
#include "tarsk/blctrl/callback_server.h"
#include "tarsk/events/service_events.h"
#include "trayapp/logger.h"
#include "trayapp/product_data.h"

namespace Tarsk::TRAYAPP {

BlRpcServer::BlRpcServer(ProductDataSource& source, Registrar registrar)
    : source_(source),
      registrar_(std::move(registrar)),
      server_(std::make_unique<ControllerCallbackServer>(
          Rpc::kTrayCallbackPrefix,
          [this](std::int32_t type, const std::vector<std::uint8_t>& bytes) { HandleEvent(type, bytes); },
          [this](bool opened) { SessionChanged(opened); })) {}

BlRpcServer::~BlRpcServer() {
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StopRpcServer", "Try to stop rpc server");
  // The callback server goes first because its callbacks capture this object and lock mu_. Items
  // still queued after it is gone are dropped, as Dispatch tests stop_ before it takes another.
  server_.reset();  // returns when no call runs any more
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StopRpcServer", "Rpc server was stopped");
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StopEventDispatchThread", "Try to stop event dispatch thread");
  {
    // The flag is set under mu_ so that the dispatcher cannot miss the wake-up between testing
    // stop_ and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StopEventDispatchThread", "Event dispatch thread was stopped");
}

platform::Status BlRpcServer::Start() {
  // A second Start keeps the running thread: assigning to a std::thread that is still joinable
  // would end the process.
  if (!dispatcher_.joinable()) {
    NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StartEventDispatchThread", "Try to start event dispatch thread");
    dispatcher_ = std::thread([this] { Dispatch(); });
    NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StartEventDispatchThread", "Event dispatch thread was started");
  }
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StartRpcServer", "Try to start rpc server");
  const platform::Status status = server_->Start();
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::StartRpcServer", "Rpc server listening status: " << status);
  return status;
}

const std::wstring& BlRpcServer::Endpoint() const { return server_->Endpoint(); }

void BlRpcServer::AddVisitor(Events::EventVisitorBase& visitor) {
  std::lock_guard lock(visitorsMu_);
  visitors_.push_back(&visitor);
}

void BlRpcServer::init() {
  NORVA_LOG(GetLogger_trayapp(), 500, "BlRpcServer::init", "Try to registry controller");
  if (Endpoint().empty()) {
    NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init",
              "no callback endpoint is served: the tray is not registered");
    return;
  }
  // Dispatch calls this too, and an exception that left the dispatch thread would end the process.
  // A failed registration is therefore only logged.
  try {
    if (!registrar_(Endpoint())) {
      NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init", "the tray is not registered");
    }
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init", "Common error occured: " << e.what());
  }
}

// True means that the event was queued, not that a visitor has seen it; bytes that do not decode
// and unknown types give false.
bool BlRpcServer::HandleEvent(std::int32_t type, const std::vector<std::uint8_t>& bytes) {
  Events::EventPtr event;
  try {
    event = Events::CreateEvent(type, bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_trayapp(), 200, "IRpcBLControlCallback_HandleEvent", "Unexpected error occured: " << e.what());
    return false;
  }
  if (!event) {
    NORVA_LOG(GetLogger_trayapp(), 200, "IRpcBLControlCallback_HandleEvent",
              "Unexpected error occured: unknown event type " << type);
    return false;
  }
  Item item{event};
  if (auto* state = dynamic_cast<Events::ProductStateEvent*>(event.get())) {
    // The state is recorded on arrival, not on dispatch, so SessionChanged sees it even while
    // visitors lag behind.
    std::lock_guard lock(mu_);
    lastProductState_ = state->state;
    // State 2 asks for a new registration. It is left to the dispatcher, so this call returns
    // without waiting for the registrar.
    item.reRegister = state->state == 2;
  }
  Queue(std::move(item));
  return true;
}

void BlRpcServer::SessionChanged(bool opened) {
  std::unique_lock lock(mu_);
  if (opened) {
    ++connections_;
    NORVA_LOG(GetLogger_trayapp(), 500, "IRpcBLControlCallback_Connect", "connections: " << connections_);
    const bool started = lastProductState_ == 2;
    // Queue locks mu_ itself, so the lock has to be released before it is called.
    lock.unlock();
    if (started) Queue(Item{std::make_shared<Events::ProductStateEvent>(2)});
    return;
  }
  // The count stays at zero or above. Going from 2 to 1 queues nothing; going from 1 to 0 queues
  // the lost-connection item.
  if (connections_ > 0) --connections_;
  NORVA_LOG(GetLogger_trayapp(), 500, "IRpcBLControlCallback_Disconnect", "connections: " << connections_);
  const bool last = connections_ == 0;
  lock.unlock();
  if (last) Queue(Item{nullptr, false, true});
}

std::int32_t BlRpcServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void BlRpcServer::Queue(Item item) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void BlRpcServer::Visit(Events::Event& event) {
  std::lock_guard lock(visitorsMu_);
  for (Events::EventVisitorBase* visitor : visitors_) {
    // Caught per visitor, so one that throws does not keep the event from those after it.
    try {
      event.Accept(*visitor);
    } catch (const std::exception& e) {
      NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::Dispatch", "event " << event.GetType() << ": " << e.what());
    }
  }
}

void BlRpcServer::Dispatch() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.connectionLost) {
      // The service closed its last session: it has stopped when it no
      // longer answers.
      std::int32_t level = 0;
      // The count is read again because a session may have opened while the item waited. If one
      // has, or the service still answers, the item is discarded; the level itself is not used.
      if (ConnectionCount() != 0 || source_.getRtpState(level)) continue;
      {
        std::lock_guard lock(mu_);
        // Replaces a remembered 2, so that the next session to open does not replay it as a start.
        lastProductState_ = 4;
      }
      item.event = std::make_shared<Events::ProductStateEvent>(4);
    }
    if (item.reRegister) init();
    if (item.event) Visit(*item.event);
  }
}

}  // namespace Tarsk::TRAYAPP
