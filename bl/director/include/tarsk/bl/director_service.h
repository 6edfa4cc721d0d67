// The director as the service wrapper runs it (ServiceDirector of
// service_director.h): the control interface is served over the director's
// managers (bl/control), the worker interface behind the director's call
// gate, so no worker call runs once the director stops. The service's phase
// comes from whoever runs it (the wrapper hands its own state in), so the
// director never reaches up to the wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/rpc/runtime.h"
#include "tarsk/bl/service_director.h"

namespace Tarsk::BL {

class DirectorService : public ServiceDirector {
 public:
  // `serviceState` gives the service's phase: 1 starting, 2 running, 3
  // stopping, 4 stopped. Without one the service reads as running.
  explicit DirectorService(std::function<std::int32_t()> serviceState = {}) : serviceState_(std::move(serviceState)) {}
  void Init() override;
  void NotifyControllers(std::int32_t state) override;
  void NotifyWorkers(std::int32_t state) override;
  void InitComplete() override;
  void Shutdown() override;
  void ServeWorkerInterface(platform::rpc::InterfaceTable& table) override;
  void ServeControlInterface(platform::rpc::InterfaceTable& table) override;

 private:
  std::function<std::int32_t()> serviceState_;
};

}  // namespace Tarsk::BL
