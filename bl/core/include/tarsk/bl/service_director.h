// The interface through which the service wrapper (bl/service) starts and
// stops the director: declared here, below both, so that the director never
// depends on the wrapper that runs it.
#pragma once

#include <cstdint>

#include "platform/rpc/runtime.h"

namespace Tarsk::BL {

// What the service wrapper starts and stops: the director and its managers.
class ServiceDirector {
 public:
  virtual ~ServiceDirector() = default;
  // Creates and starts the managers; an error of the product's classes or a
  // standard exception fails the start.
  virtual void Init() = 0;
  // Tells the connected controllers, and the workers, that the service is
  // starting (1) or has started (2).
  virtual void NotifyControllers(std::int32_t state) = 0;
  virtual void NotifyWorkers(std::int32_t state) = 0;
  // The rest of the start, once the RPC server listens.
  virtual void InitComplete() = 0;
  // Stops the managers in order; called once, also after a failed start.
  virtual void Shutdown() = 0;
  // Fills in the procedures of the two interfaces; the tables carry each
  // interface's identity and procedure count.
  virtual void ServeWorkerInterface(platform::rpc::InterfaceTable& table) = 0;
  virtual void ServeControlInterface(platform::rpc::InterfaceTable& table) = 0;
};

}  // namespace Tarsk::BL
