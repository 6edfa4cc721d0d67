// The tray's callback endpoint ("norva_tarsk_trayapp:", its pid and a random
// part: ControllerCallbackServer) and the thread that hands the received
// events to the tray's visitors. A tray whose endpoint is not served
// registers nothing.
//
// The run-time's threads only decode and queue: every visitor, the
// registration with the main service and the check of a lost connection run
// on the dispatch thread, so the service is never kept waiting by a call the
// tray makes back into it.
//
// Connection tracking: each session the service opens counts; when the last
// one ends and the service does not answer the protection-level query any
// more, the visitors receive a ProductStateEvent with state 4. A session
// opened while the last product state is 2 queues a ProductStateEvent with
// state 2. A ProductStateEvent with state 2 from the service (it has started)
// makes the tray register again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "tarsk/events/event.h"

namespace Tarsk {
class ControllerCallbackServer;
}

namespace Tarsk::TRAYAPP {

class ProductDataSource;

class BlRpcServer {
 public:
  // Registers `endpoint` with the main service as a controller; true on
  // success. Errors are the callee's to log.
  using Registrar = std::function<bool(const std::wstring& endpoint)>;

  BlRpcServer(ProductDataSource& source, Registrar registrar);
  // Stops serving, then the dispatch thread.
  ~BlRpcServer();
  BlRpcServer(const BlRpcServer&) = delete;
  BlRpcServer& operator=(const BlRpcServer&) = delete;

  // Serves the endpoint and starts the dispatch thread; the run-time's status
  // (the dispatch thread runs in any case, for the synthetic events).
  platform::Status Start();
  const std::wstring& Endpoint() const;

  // Visitors receive the events in registration order.
  void AddVisitor(Events::EventVisitorBase& visitor);
  // Registers the tray with the main service now (on the caller's thread).
  void init();

  // Decodes and queues one event as the service's HandleEvent does; false
  // (nothing queued) when the type is unknown or the bytes do not decode.
  bool HandleEvent(std::int32_t type, const std::vector<std::uint8_t>& bytes);
  // A session of the service opened or ended.
  void SessionChanged(bool opened);

  std::int32_t ConnectionCount() const;

 private:
  struct Item {
    Events::EventPtr event;
    bool reRegister = false;     // a start-up notification from the service
    bool connectionLost = false;  // the last session ended
  };
  void Queue(Item item);
  void Dispatch();
  void Visit(Events::Event& event);

  ProductDataSource& source_;
  Registrar registrar_;
  std::unique_ptr<ControllerCallbackServer> server_;

  mutable std::mutex mu_;  // the queue, the flags and the counts below
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::int32_t connections_ = 0;
  std::int32_t lastProductState_ = 0;

  std::mutex visitorsMu_;
  std::vector<Events::EventVisitorBase*> visitors_;
  std::thread dispatcher_;
};

}  // namespace Tarsk::TRAYAPP
