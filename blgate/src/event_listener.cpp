#include <iomanip>

#include "caller_call.h"
#include "platform/logging.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/objects.h"
#include "tarsk/blgate/variant_pack.h"
#include "tool/system/administrators.h"
#include "tool/system/component_logger.h"

namespace Tarsk::BLGate {

namespace com = platform::com;
namespace hresult = platform::hresult;

CEventListener::~CEventListener() {
  if (id_ != 0) gate_.UnregisterEventListener(id_);
}

HResult CEventListener::FinalConstruct() { return gate_.RegisterEventListener(id_); }

bool CEventListener::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IEventListener::kIid;
}

HResult CEventListener::Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) {
  static const auto table =
      com::DispatchTable<CEventListener>()
          .Method(IEventListener::kAddSink, &CEventListener::AddSink)
          .Method(IEventListener::kRemoveSink, &CEventListener::RemoveSink)
          .Method(IEventListener::kSubscribeEvent, &CEventListener::SubscribeEvent)
          .Method(IEventListener::kSubscribeMultipleEvents, &CEventListener::SubscribeMultipleEvents)
          .Method(IEventListener::kUnsubscribeEvent, &CEventListener::UnsubscribeEvent)
          .Method(IEventListener::kUnsubscribeMultipleEvents, &CEventListener::UnsubscribeMultipleEvents);
  return table.Invoke(*this, method, args);
}

HResult CEventListener::AddSink(const Ref& sink, std::uint32_t* sink_id) {
  NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::detail, "CEventListener::AddSink: begin");
  const platform::rpc::PeerIdentity* caller = com::Caller();
  if (caller == nullptr) return com::hr::kNoCallActive;
  // A sink is for an account holding a right of the main service (any one,
  // as subscribing there asks). Events that name users, files and hosts
  // reach it only when the service lets the account read the reports, as the
  // service decides for its own controllers; the others receive the events
  // that tell only states, without names. When the service cannot answer,
  // no right is known and no sink is taken. Who administers the product
  // (IsProductAdministrator) may take the sinks kept for the administrators:
  // whether the access list lets the account change it is asked of the
  // service too, when its groups do not decide.
  bool reads_reports = true;
  const bool by_groups = Tarsk::IsProductAdministrator(*caller);
  bool may_change_list = false;
  if (caller->uid != 0) {
    std::uint16_t any = 0;
    std::uint16_t reports = 0;
    const HResult allowed = detail::CallAsCaller(gate_, "CEventListener::AddSink", detail::CallErrors::kRpcLogged,
                                                 [&](BLProxyForController& client) {
                                                   BLProxyForController::Bytes info;
                                                   any = client.GetSystemInfo(info);
                                                   if (any != 0) return detail::Status(any);
                                                   std::int32_t count = 0;
                                                   reports = client.GetAuditReportCount(L"", count);
                                                   if (!by_groups) {
                                                     // Flag 0x10: the caller may replace the access list.
                                                     BLProxyForController::Bytes list;
                                                     std::uint32_t control = 0;
                                                     may_change_list = client.GetUserRights(list, control) == 0 &&
                                                                       (control & 0x10) != 0;
                                                   }
                                                   return hresult::kOk;
                                                 });
    if (any == 5 || any == 9) return hresult::kAccessDenied;
    if (hresult::Failed(allowed)) return allowed;
    reads_reports = reports == 0;
  }
  const bool administrator = Tarsk::IsProductAdministrator(*caller, [&] { return may_change_list; });
  const HResult r = gate_.AddEventSink(id_, sink, reads_reports, administrator, *sink_id);
  NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::detail,
                 "CEventListener::AddSink: end, result=0x" << std::hex << static_cast<std::uint32_t>(r));
  return r;
}

HResult CEventListener::RemoveSink(std::uint32_t sink_id) {
  gate_.RemoveEventSink(id_, sink_id);
  return hresult::kOk;
}

HResult CEventListener::SubscribeEvent(std::int32_t type) {
  gate_.SubscribeEvent(id_, type);
  return hresult::kOk;
}

HResult CEventListener::SubscribeMultipleEvents(const Variant& types) {
  std::vector<std::int32_t> list;
  if (!VariantToEventTypes(types, list)) return hresult::kInvalidArg;
  gate_.SubscribeMultipleEvents(id_, list.data(), static_cast<std::uint16_t>(list.size()));
  return hresult::kOk;
}

HResult CEventListener::UnsubscribeEvent(std::int32_t type) {
  gate_.UnsubscribeEvent(id_, type);
  return hresult::kOk;
}

HResult CEventListener::UnsubscribeMultipleEvents(const Variant& types) {
  std::vector<std::int32_t> list;
  if (!VariantToEventTypes(types, list)) return hresult::kInvalidArg;
  gate_.UnsubscribeMultipleEvents(id_, list.data(), static_cast<std::uint16_t>(list.size()));
  return hresult::kOk;
}

com::ClassFactory EventListenerFactory(BLGateServer& gate) {
  return [&gate](Ref& out) -> HResult {
    auto listener = std::make_shared<CEventListener>(gate);
    const HResult r = listener->FinalConstruct();
    if (hresult::Failed(r)) return r;
    out = std::move(listener);
    return hresult::kOk;
  };
}

}  // namespace Tarsk::BLGate
