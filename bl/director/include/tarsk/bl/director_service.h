// The director as the service wrapper runs it (ServiceDirector of
// bl_service.h): the control interface is served over the director's
// managers (bl/control), the worker interface behind the director's call
// gate, so no worker call runs once the director stops.
#pragma once

#include <cstdint>

#include "platform/rpc/runtime.h"
#include "tarsk/bl/bl_service.h"

namespace Tarsk::BL {

class DirectorService : public ServiceDirector {
 public:
  void Init() override;
  void NotifyControllers(std::int32_t state) override;
  void NotifyWorkers(std::int32_t state) override;
  void InitComplete() override;
  void Shutdown() override;
  void ServeWorkerInterface(platform::rpc::InterfaceTable& table) override;
  void ServeControlInterface(platform::rpc::InterfaceTable& table) override;
};

}  // namespace Tarsk::BL
