/*
 * Turns an error raised during a call of the main service into the HRESULT the console receives,
 * and reads the id arguments consoles send. CallFailure is the catch side of CallAsCaller and
 * sorts the error by its type. ParseId and ReadIdList refuse malformed text or arrays before an id
 * is used.
 */
#include "caller_call.h"

#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/blgate/variant_pack.h"

namespace Tarsk::BLGate::detail {

namespace oleaut = platform::oleaut;

platform::HResult CallFailure(const char* method, CallErrors errors) {
  const Quenta::CaughtError error = Quenta::CurrentError();
  auto log = [&](int level) {
    NORVA_LOG_TEXT(GetLogger_blgate(), level, method << ": failed due error: \n" << error.text);
  };
  try {
    // Rethrows the error being handled so that the clauses below can sort it by type. With no
    // error being handled this ends the process, hence the rule to call it only inside a catch
    // block.
    throw;
  } catch (const RpcError& e) {
    log(logging::levels::detail);
    // Status 1722 (0x6BA), for example, becomes 0x800106BA.
    if (errors == CallErrors::kRpcFacility) return static_cast<platform::HResult>(0x80010000u | (e.code() & 0xFFFFu));
    return kRpcFailed;
  } catch (const BasicError& e) {
    const auto code = static_cast<std::uint16_t>(e.code() & 0xFFFFu);
    if (errors != CallErrors::kProductErrors || code == 0) {
      log(logging::levels::error);
      return platform::hresult::kFail;
    }
    log(logging::levels::detail);  // an answer the caller is meant to see, not a fault
    return Status(code);
  } catch (...) {
    log(logging::levels::error);
    return error.code;
  }
}

bool ParseId(const platform::com::Bstr& text, platform::Uuid& id) {
  if (!text || text->size() != 36) return false;
  return platform::text::UuidFromString(*text, id);
}

platform::HResult ReadIdList(const oleaut::Variant& list, std::vector<std::int64_t>& ids) {
  const oleaut::Variant* v = list.variant_ref() ? list.variant_ref() : &list;
  if (!(v->vt() & oleaut::VT_ARRAY)) return platform::hresult::kInvalidArg;
  oleaut::SafeArray* array = v->ArrayFollowingRef();
  if (array == nullptr || array->element_type() != oleaut::VT_VARIANT) return platform::hresult::kInvalidArg;
  oleaut::SafeArrayDataLock lock(array);
  if (!lock.ok()) return lock.hr();
  // Every element, whatever the array's bounds say.
  ids.clear();
  ids.reserve(lock.variants().size());
  for (const oleaut::Variant& element : lock.variants()) {
    std::int64_t id = 0;
    // A cell without an id keeps its place as 0, so the result stays in step with the array's
    // elements.
    if (!VariantToId(element, id)) id = 0;
    ids.push_back(id);
  }
  return platform::hresult::kOk;
}

}  // namespace Tarsk::BLGate::detail
