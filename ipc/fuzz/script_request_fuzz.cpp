// Feeds arbitrary bytes, as the byte array a script host sends, to the
// decoder of a script-check request (what any local user may send to the
// dispatcher). Checks that a request that decodes encodes back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc/script_dispatcher.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oleaut = platform::oleaut;
  auto array = oleaut::SafeArray::CreateVector(oleaut::VT_UI1, static_cast<std::uint32_t>(size));
  if (!array) return 0;
  if (size != 0) std::memcpy(array->bytes().data(), data, size);
  const oleaut::Variant value = oleaut::Variant::FromArray(std::move(array));
  Tarsk::Rpc::ScriptRequestInfo request;
  if (!Tarsk::Rpc::ScriptRequestFromVariant(value, request)) return 0;
  const oleaut::Variant again = Tarsk::Rpc::ScriptRequestToVariant(request);
  Check(again == value);
  return 0;
}
