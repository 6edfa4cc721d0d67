#include <iomanip>

#include "caller_call.h"
#include "platform/logging.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/objects.h"
#include "tarsk/blgate/variant_pack.h"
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
  // Events name users, hosts and files: only a caller that the main service
  // lets read the reports receives them, as it decides for its own
  // controllers. When the service cannot answer, no right is known and no
  // sink is taken.
  if (caller->uid != 0) {
    std::uint16_t status = 0;
    const HResult allowed = detail::CallAsCaller(gate_, "CEventListener::AddSink", detail::CallErrors::kRpcLogged,
                                                 [&](BLProxyForController& client) {
                                                   std::int32_t count = 0;
                                                   status = client.GetAuditReportCount(L"", count);
                                                   return detail::Status(status);
                                                 });
    if (status == 5 || status == 9) return hresult::kAccessDenied;
    if (hresult::Failed(allowed)) return allowed;
  }
  const HResult r = gate_.AddEventSink(id_, sink, *sink_id);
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
