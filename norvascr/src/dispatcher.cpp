// The dispatcher through platform/com: class SCDispatcher, interface
// ISCDispatcher (on IUnknown, so its methods go by vtable slot: IsReady 3,
// CheckScript 4). The RequestInfo record travels as its seven fields in
// order, followed by the verdict's out parameter.
#include "norvascr/dispatcher.h"

#include "ipc/script_check.h"
#include "platform/com.h"

namespace norvascr {

namespace com = platform::com;

namespace {

// IUnknown's three methods hold slots 0 to 2, so the interface's own methods count from 3; both
// numbers must follow the order in which the interface declares them.
constexpr std::int32_t kIsReadySlot = 3;
constexpr std::int32_t kCheckScriptSlot = 4;

class ComDispatcher final : public ScriptDispatcher {
 public:
  ComDispatcher(com::Ref object, std::shared_ptr<com::Connection> connection)
      : object_(std::move(object)), connection_(std::move(connection)) {}

  HResult IsReady(platform::oleaut::VariantBool* ready) override {
    return com::Invoke(*object_, Tarsk::Rpc::ISCDispatcher::kId, kIsReadySlot, ready);
  }
  HResult CheckScript(const RequestInfo& info, std::int32_t* result) override {
    // Without scriptCode a default-constructed Bstr goes in its place, so the argument list keeps
    // its length and an empty scriptCode is not dereferenced.
    const com::Bstr code = info.scriptCode ? com::Bstr(*info.scriptCode) : com::Bstr();
    // The temporary Bstr arguments live until the whole call expression ends, so they stay valid
    // while Invoke runs.
    return com::Invoke(*object_, Tarsk::Rpc::ISCDispatcher::kId, kCheckScriptSlot, com::Bstr(info.procName),
                       info.procId, com::Bstr(info.userName), com::Bstr(info.compName), com::Bstr(info.langName),
                       com::Bstr(info.Url), code, result);
  }
  // A dispatcher made without a connection object reports itself connected.
  bool Connected() const override { return !connection_ || connection_->Connected(); }

 private:
  com::Ref object_;
  std::shared_ptr<com::Connection> connection_;
};

}  // namespace

HResult CreateDispatcherThroughCom(std::shared_ptr<ScriptDispatcher>& out) {
  // Cleared first, so that every failure return leaves the caller with a null dispatcher.
  out.reset();
  com::Ref object;
  std::shared_ptr<com::Connection> connection;
  const HResult r =
      com::CreateInstance(Tarsk::Rpc::kSCDispatcherClassId, Tarsk::Rpc::ISCDispatcher::kId, object, &connection);
  if (platform::hresult::Failed(r)) return r;
  // A success code with no object becomes a failure, so kOk means that out is set.
  if (!object) return platform::hresult::kNoInterface;
  out = std::make_shared<ComDispatcher>(std::move(object), std::move(connection));
  return platform::hresult::kOk;
}

DispatcherFactory& ActiveDispatcherFactory() {
  // The reference gives callers the one process-wide factory, so assigning to it changes what
  // later callers create with.
  static DispatcherFactory factory = CreateDispatcherThroughCom;
  return factory;
}

}  // namespace norvascr
