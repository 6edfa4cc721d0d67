// One call of the main service made for the caller of the running COM call,
// shared by the objects of the management service.
#pragma once

#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/logging.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blgate/gateway.h"
#include "tarsk/blgate/interfaces.h"
#include "tool/error.h"
#include "tool/system/component_logger.h"

namespace Tarsk::BLGate::detail {

// What becomes of the errors the control client raises.
enum class CallErrors {
  kRpcLogged,      // an RpcError is logged and gives 0x8004001E; other errors E_FAIL
  kProductErrors,  // as kRpcLogged, and any other product error gives 0x80040000 + its code
  kRpcFacility,    // an RpcError gives 0x80010000 + the low 16 bits of its status, unlogged
};

// A service status as the objects return it.
inline platform::HResult Status(std::uint16_t s) { return s == 0 ? platform::hresult::kOk : FromServiceStatus(s); }

// The result of a call of the main service that raised, for the error being
// handled (to be called inside a catch block), the error logged once with its
// text: an RpcError gives 0x8004001E (kRpcFacility: 0x80010000 + the low 16
// bits of its status), another product error E_FAIL (kProductErrors:
// 0x80040000 + its code, E_FAIL for code 0), anything else the code of
// Quenta::CurrentError().
platform::HResult CallFailure(const char* method, CallErrors errors);

// Runs `work(client)`, which returns the method's HRESULT, with the control
// client that speaks for the caller of the running call. Outside a call it
// gives 0x80010008; for an identity that cannot be taken E_ACCESSDENIED.
template <class Work>
platform::HResult CallAsCaller(BLGateServer& gate, const char* method, CallErrors errors, Work&& work) {
  const platform::rpc::PeerIdentity* caller = platform::com::Caller();
  if (caller == nullptr) return platform::com::hr::kNoCallActive;
  platform::HResult result = platform::hresult::kFail;
  try {
    const platform::Status s =
        gate.Callers().Run(*caller, [&](BLProxyForController& client) { result = work(client); });
    if (s != platform::status::kSuccess) return platform::hresult::kAccessDenied;
  } catch (...) {
    return CallFailure(method, errors);
  }
  return result;
}

// A runtime or persistent id as consoles send it: 36 characters without
// braces. Anything else (null included) is refused.
bool ParseId(const platform::com::Bstr& text, platform::Uuid& id);

// An id list argument: an array of VARIANT (also through a reference), each
// element one 64-bit id (an element that holds none gives 0). E_INVALIDARG
// for anything else; the array's lock failing gives its HRESULT.
platform::HResult ReadIdList(const platform::oleaut::Variant& list, std::vector<std::int64_t>& ids);

}  // namespace Tarsk::BLGate::detail
