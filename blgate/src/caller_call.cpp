#include "caller_call.h"

#include "platform/text.h"
#include "tarsk/blgate/variant_pack.h"

namespace Tarsk::BLGate::detail {

namespace oleaut = platform::oleaut;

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
    if (!VariantToId(element, id)) id = 0;
    ids.push_back(id);
  }
  return platform::hresult::kOk;
}

}  // namespace Tarsk::BLGate::detail
