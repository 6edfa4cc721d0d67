// A script host's check request as norvascd receives it (the byte array of
// the call's first argument), through the dispatcher object with a checker
// in this process: any bytes are refused with E_INVALIDARG or checked, never
// crash the reader or the dispatcher's cache and log; a request that is read
// packs again into bytes that read back the same, and its verdict is the
// checker's own for that text, whatever texts came before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "norvascd/dispatcher.h"
#include "platform/oleaut.h"

namespace {

namespace com = platform::com;
namespace oleaut = platform::oleaut;
using Tarsk::Rpc::ScriptRequestInfo;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Denies a script whose first unit is odd: the verdict depends on the text
// only, as a real checker's does.
std::int32_t VerdictFor(const ScriptRequestInfo& request) {
  return !request.script.empty() && (request.script[0] & 1) ? Tarsk::Rpc::kScriptDeny : Tarsk::Rpc::kScriptAllow;
}

class Checker : public norvascd::ScriptSink {
 public:
  platform::HResult IsReady(std::int16_t& ready) override {
    ready = 1;
    return platform::hresult::kOk;
  }
  platform::HResult CheckScript(const ScriptRequestInfo& request, std::int32_t& result) override {
    result = VerdictFor(request);
    return platform::hresult::kOk;
  }
};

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
  static const std::shared_ptr<norvascd::CSCDispatcher> dispatcher = [] {
    auto d = std::make_shared<norvascd::CSCDispatcher>();
    std::int32_t cookie = 0;
    Check(d->AdviseSink(std::make_shared<Checker>(), &cookie) == platform::hresult::kOk);
    return d;
  }();
  const oleaut::Variant argument = ByteArray(data, size);
  std::vector<com::Param> args;
  args.emplace_back(argument);
  args.emplace_back();
  const platform::HResult r =
      dispatcher->Invoke(Tarsk::Rpc::ISCDispatcher::kId, Tarsk::Rpc::scd_method::kCheckScript, args);

  ScriptRequestInfo request;
  if (!Tarsk::Rpc::ScriptRequestFromVariant(argument, request)) {
    Check(r == platform::hresult::kInvalidArg);
    return 0;
  }
  Check(r == platform::hresult::kOk && args.size() == 2 && args[1].value.vt() == oleaut::VT_I4 &&
        args[1].value.i4() == VerdictFor(request));
  const oleaut::Variant packed = Tarsk::Rpc::ScriptRequestToVariant(request);
  ScriptRequestInfo back;
  Check(Tarsk::Rpc::ScriptRequestFromVariant(packed, back));
  Check(Bytes(Tarsk::Rpc::ScriptRequestToVariant(back)) == Bytes(packed));
  Check(back.processId == request.processId && back.script == request.script);
  return 0;
}
