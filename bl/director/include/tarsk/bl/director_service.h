// The director as the service wrapper runs it (ServiceDirector of
// bl_service.h), and the procedures of the control interface that the
// director serves itself:
//
//   0 RegisterController, 1 UnregisterController, 8 SubscribeEvent,
//   9 SubscribeMultipleEvents, 10 UnsubscribeEvent, and the run-down of the
//   controller context.
//
// The caller of each is the process the kernel names for its connection.
// Registering and subscribing need at least one read right (settings,
// reports or status) of the access manager: 5 when the caller cannot be
// impersonated, 9 without such a right. The worker interface is served
// behind the director's call gate, so no worker call runs once the director
// stops; its procedures come with the worker-process manager.
#pragma once

#include <cstdint>

#include "platform/rpc/runtime.h"
#include "tarsk/bl/bl_service.h"

namespace Tarsk::BL {

// The rights that registering a controller or subscribing to events needs (any one of them).
inline constexpr std::uint32_t kControllerRights = 0x288;

// Fills in procedures 0, 1, 8, 9 and 10 of IRpcBLControl and its run-down.
void ServeControllerProcedures(platform::rpc::InterfaceTable& table);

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
