// A script host's check request as norvascd receives it (the byte array of
// the call's first argument): any bytes are read or refused, never crash the
// reader; a request that is read packs again into bytes that read back the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/oleaut.h"

namespace {

namespace oleaut = platform::oleaut;
using Tarsk::Rpc::ScriptRequestInfo;

void Check(bool ok) {
  if (!ok) std::abort();
}

oleaut::Variant ByteArray(const std::uint8_t* data, std::size_t size) {
  auto array = oleaut::SafeArray::CreateVector(oleaut::VT_UI1, static_cast<std::uint32_t>(size));
  Check(array != nullptr);
  {
    oleaut::SafeArrayDataLock lock(array.get());
    Check(lock.ok());
    if (size) std::memcpy(lock.bytes().data(), data, size);
  }
  return oleaut::Variant::FromArray(std::move(array));
}

std::vector<std::uint8_t> Bytes(const oleaut::Variant& v) {
  oleaut::SafeArrayDataLock lock(v.array());
  Check(lock.ok());
  return {lock.bytes().begin(), lock.bytes().end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptRequestInfo request;
  if (!Tarsk::Rpc::ScriptRequestFromVariant(ByteArray(data, size), request)) return 0;
  const oleaut::Variant packed = Tarsk::Rpc::ScriptRequestToVariant(request);
  ScriptRequestInfo back;
  Check(Tarsk::Rpc::ScriptRequestFromVariant(packed, back));
  Check(Bytes(Tarsk::Rpc::ScriptRequestToVariant(back)) == Bytes(packed));
  Check(back.processId == request.processId && back.script == request.script);
  return 0;
}
