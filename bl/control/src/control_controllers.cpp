// Controllers and their event subscriptions.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

// Fills the table with the procedures that open and close a controller, change its event
// subscriptions and clean up after a lost client. The controller manager's ticket ties them
// together: registration stores it in a heap cell, the context handle carries the pointer to that
// cell, and later calls find the controller through it. The cell has one owner at a time and is
// deleted either by a successful unregistration or by the run-down.
void ControlServer::ServeControllers(Impl& impl) {
  impl.On<Control::RegisterController>([this](const std::wstring& endpoint, rpc::ServerContext& out) -> std::int16_t {
        return Checked(AnyRight(), [&](const CallerIdentity& caller) -> std::int16_t {
          const std::shared_ptr<ControllerManager> controllers = Controllers();
          // The manager talks only to an endpoint that the caller's user
          // serves, and tells it what the caller's rights let it read.
          bool full = false;
          // Zero means no ticket. Without a controller manager the ticket is 0 and full stays
          // false, so the caller gets kFailed and not kNoMemory.
          const std::uint32_t ticket =
              controllers ? controllers->RegisterController(endpoint, caller.Credentials(), &full) : 0;
          // An account, or the service, holding all the controllers it may: out of resources.
          if (ticket == 0) return full ? kNoMemory : kFailed;
          // The non-throwing form turns a failed allocation into a status. The ticket is then
          // given back, since no handle would exist through which to unregister it.
          auto* cell = new (std::nothrow) std::uint32_t(ticket);
          if (!cell) {
            controllers->UnregisterController(ticket);
            return kFailed;
          }
          out.user = cell;
          return 0;
        });
      })
      .On<Control::UnregisterController>([this](const rpc::ServerContext& in, rpc::ServerContext& out) {
        // Set before any check, so that a null context or a refused caller gets its handle back
        // unchanged.
        out = in;
        if (!in.user) return;
        // Without a right the controller stays, with its handle, until its run-down.
        Checked(AnyRight(), [&]() -> std::int16_t {
          const std::uint32_t ticket = *static_cast<const std::uint32_t*>(in.user);
          if (const auto controllers = Controllers()) controllers->UnregisterController(ticket);
          // The release works on a copy, so in.user still points to the cell for the delete. The
          // cell is freed only when the release succeeds; otherwise it must stay valid for the
          // run-down.
          rpc::ServerContext released = in;
          if (rpc::ReleaseContext(released) == platform::status::kSuccess) delete static_cast<std::uint32_t*>(in.user);
          out = released;
          return 0;
        });
      })
      .On<Control::SubscribeEvent>([this](const rpc::ServerContext& context, std::int32_t type) {
        return ChangeSubscriptions(context, AnyRight(), [type](ControllerManager& m, std::uint32_t id) {
          return m.SubscribeEvent(id, type);
        });
      })
      .On<Control::SubscribeMultipleEvents>([this](const rpc::ServerContext& context,
                                                   const Tarsk::Rpc::ShortList<std::int32_t>& types) {
        return ChangeSubscriptions(context, AnyRight(), [&types](ControllerManager& m, std::uint32_t id) {
          return m.SubscribeMultipleEvents(id, types);
        });
      })
      .On<Control::UnsubscribeEvent>([this](const rpc::ServerContext& context, std::int32_t type) {
        return ChangeSubscriptions(context, AnyRight(), [type](ControllerManager& m, std::uint32_t id) {
          return m.UnsubscribeEvent(id, type);
        });
      })
      .On<Control::UnsubscribeMultipleEvents>(
          [this](const rpc::ServerContext& context, const Tarsk::Rpc::ShortList<std::int32_t>& types) {
            return ChangeSubscriptions(context, AnyRight(), [&types](ControllerManager& m, std::uint32_t id) {
              return m.UnsubscribeMultipleEvents(id, types);
            });
          })
      .Rundown([this](void* user) {
        // A context that never received a ticket has no cell to free.
        if (!user) return;
        auto* cell = static_cast<std::uint32_t*>(user);
        CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                    "begin"
                        << ", ticket=" << *cell);
        // Read once, so the state that is logged is the one the decision was made on.
        const std::int32_t state = ServiceState();
        if (state == kServiceRunning) {
          if (const auto controllers = Controllers()) controllers->UnregisterController(*cell);
          CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                      "controller unregistered"
                          << ", ticket=" << *cell);
        } else {
          CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                      "can't unregister controller because service state"
                          << ", state=" << state);
        }
        CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                    "end"
                        << ", ticket=" << *cell);
        // Deleted in every service state, even when the controller was not unregistered, and only
        // after the last log line that reads the ticket.
        delete cell;
      })
      .On<Control::Reserved38>([]() -> std::int16_t { return 4; });
}

}  // namespace Tarsk::BL::control_detail
