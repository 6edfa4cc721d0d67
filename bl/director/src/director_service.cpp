#include "tarsk/bl/director_service.h"

#include "ipc/control_interface.h"
#include "platform/rpc/interface.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/director.h"
#include "tarsk/bl/system_helpers.h"

namespace Tarsk::BL {

namespace {

namespace rpc = platform::rpc;
using Control = Tarsk::Rpc::IRpcBLControl;

constexpr std::int16_t kImpersonationFailed = 5;
constexpr std::int16_t kNullHandle = 6;
constexpr std::int16_t kRightsRefused = 9;
constexpr std::int16_t kFailed = -1;

#define CONTROL_LOG(level, where, ...) NORVA_LOG(GetServiceLogger(), level, "IRpcBLControl_" where, __VA_ARGS__)

// Impersonates the caller and asks the access manager for any of `mask`;
// 0, 5 or 9. `uid` gets the caller's user.
std::int16_t CheckAnyRight(std::uint32_t mask, std::uint32_t* uid = nullptr) {
  rpc::ImpersonationScope scope;
  if (scope.status() != platform::status::kSuccess) return kImpersonationFailed;
  const std::shared_ptr<AccessManager> access = Director::Instance().ShareAccessManager();
  if (!access || !access->CheckAnyRight(mask)) return kRightsRefused;
  if (uid) *uid = rpc::ImpersonatedCaller()->uid;
  return 0;
}

std::uint32_t Ticket(const rpc::ServerContext& context) { return *static_cast<const std::uint32_t*>(context.user); }

template <typename Change>
std::int16_t ChangeSubscriptions(const rpc::ServerContext& context, Change change) {
  if (!context.user) return kNullHandle;
  if (const std::int16_t s = CheckAnyRight(kControllerRights)) return s;
  const std::shared_ptr<ControllerManager> controllers = Director::Instance().ShareControllerManager();
  return controllers && change(*controllers, Ticket(context)) ? 0 : kFailed;
}

}  // namespace

void ServeControllerProcedures(rpc::InterfaceTable& table) {
  rpc::Implementation<Control> impl;
  impl.On<Control::RegisterController>([](const std::wstring& endpoint, rpc::ServerContext& out) -> std::int16_t {
        std::uint32_t uid = 0;
        if (const std::int16_t s = CheckAnyRight(kControllerRights, &uid)) return s;
        const std::shared_ptr<ControllerManager> controllers = Director::Instance().ShareControllerManager();
        const std::uint32_t ticket = controllers ? controllers->RegisterController(endpoint, uid) : 0;
        if (ticket == 0) return kFailed;
        out.user = new std::uint32_t(ticket);
        return 0;
      })
      .On<Control::UnregisterController>([](const rpc::ServerContext& in, rpc::ServerContext& out) {
        out = in;
        if (!in.user) return;
        // Without a right the controller stays, with its handle, until its run-down.
        if (CheckAnyRight(AccessRights::kSpecificRights | AccessRights::kReadControl | AccessRights::kWriteDac)) return;
        const std::uint32_t ticket = Ticket(in);
        if (auto controllers = Director::Instance().ShareControllerManager()) controllers->UnregisterController(ticket);
        rpc::ServerContext released = in;
        if (rpc::ReleaseContext(released) == platform::status::kSuccess) delete static_cast<std::uint32_t*>(in.user);
        out = released;
      })
      .On<Control::SubscribeEvent>([](const rpc::ServerContext& context, std::int32_t type) {
        return ChangeSubscriptions(context, [type](ControllerManager& m, std::uint32_t id) { return m.SubscribeEvent(id, type); });
      })
      .On<Control::SubscribeMultipleEvents>(
          [](const rpc::ServerContext& context, const Tarsk::Rpc::ShortList<std::int32_t>& types) {
            return ChangeSubscriptions(context, [&types](ControllerManager& m, std::uint32_t id) {
              return m.SubscribeMultipleEvents(id, types);
            });
          })
      .On<Control::UnsubscribeEvent>([](const rpc::ServerContext& context, std::int32_t type) {
        return ChangeSubscriptions(context,
                                   [type](ControllerManager& m, std::uint32_t id) { return m.UnsubscribeEvent(id, type); });
      })
      .Rundown([](void* user) {
        if (!user) return;
        auto* cell = static_cast<std::uint32_t*>(user);
        CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown", "begin" << ", ticket=" << *cell);
        const BLService::State state = BLService::Instance().GetState();
        if (state == BLService::State::kRunning) {
          if (auto controllers = Director::Instance().ShareControllerManager()) controllers->UnregisterController(*cell);
          CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown", "controller unregistered" << ", ticket=" << *cell);
        } else {
          CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                      "can't unregister controller because service state" << ", state=" << static_cast<int>(state));
        }
        CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown", "end" << ", ticket=" << *cell);
        delete cell;
      });
  const rpc::InterfaceTable& served = impl.Table();
  for (const std::uint32_t n : {Control::RegisterController::kNumber, Control::UnregisterController::kNumber,
                                Control::SubscribeEvent::kNumber, Control::SubscribeMultipleEvents::kNumber,
                                Control::UnsubscribeEvent::kNumber}) {
    table.procedures[n] = served.procedures[n];
  }
  table.rundown = served.rundown;
}

void DirectorService::Init() { Director::Instance().Init(); }

void DirectorService::NotifyControllers(std::int32_t state) {
  if (auto controllers = Director::Instance().ShareControllerManager()) {
    controllers->FindAndNotifyAvailableControllers(state);
  }
}

void DirectorService::NotifyWorkers(std::int32_t state) { Director::Instance().NotifyWorkers(state); }

void DirectorService::InitComplete() { Director::Instance().InitComplete(); }

void DirectorService::Shutdown() { Director::Instance().Shutdown(); }

void DirectorService::ServeWorkerInterface(rpc::InterfaceTable& table) { Director::Instance().ServeWorkerInterface(table); }

void DirectorService::ServeControlInterface(rpc::InterfaceTable& table) { ServeControllerProcedures(table); }

}  // namespace Tarsk::BL
