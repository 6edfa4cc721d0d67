// The dispatcher through its client on the object layer
// (ipc/script_dispatcher.h).
#include "vesk/dispatcher.h"

#include "ipc/script_dispatcher.h"
#include "platform/text.h"

namespace norvascr {

namespace {

// Adapts the RPC client to the ScriptDispatcher interface: a call is translated into the client's
// types, made, and answered with the client's HRESULT and value. CreateDispatcherThroughCom
// creates the client first, so an adapter is only built around one whose creation succeeded.
// ActiveDispatcherFactory holds the function that makes dispatchers and starts out with that one.
class ComDispatcher final : public ScriptDispatcher {
 public:
  explicit ComDispatcher(std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> client) : client_(std::move(client)) {}

  HResult IsReady(platform::oleaut::VariantBool* ready) override {
    std::int16_t answer = 0;
    const HResult r = client_->IsReady(answer);
    // Stored whether or not the call succeeded; an answer the client never set stays 0, which
    // reads as not ready.
    if (ready) *ready = answer;
    return r;
  }
  HResult CheckScript(const RequestInfo& info, std::int32_t* result) override {
    Tarsk::Rpc::ScriptRequestInfo request;
    request.processName = info.procName;
    request.processId = static_cast<std::uint32_t>(info.procId);
    request.userName = info.userName;
    request.computerName = info.compName;
    request.languageName = info.langName;
    request.url = info.Url;
    if (info.scriptCode) {
      // The text's UTF-16 units as they are (raises ConversionError for a
      // character no UTF-16 text can hold).
      const std::u16string units = platform::text::ToUtf16(*info.scriptCode);
      // One element for each UTF-16 unit, so U+1F600 goes over as the two elements D83D and DE00.
      request.script.assign(units.begin(), units.end());
    }
    std::int32_t verdict = kScriptAllow;
    const HResult r = client_->CheckScript(request, verdict);
    if (result) *result = verdict;
    return r;
  }
  bool Connected() const override { return client_->Connected(); }

 private:
  std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> client_;
};

}  // namespace

HResult CreateDispatcherThroughCom(std::shared_ptr<ScriptDispatcher>& out) {
  // Emptied first, so that a failed creation cannot leave the caller holding an earlier
  // dispatcher.
  out.reset();
  std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> client;
  const HResult r = Tarsk::Rpc::ScriptDispatcherClient::Create(client);
  if (platform::hresult::Failed(r)) return r;
  out = std::make_shared<ComDispatcher>(std::move(client));
  return platform::hresult::kOk;
}

DispatcherFactory& ActiveDispatcherFactory() {
  // Handed out by reference, so an assignment through it changes the factory for later callers.
  static DispatcherFactory factory = CreateDispatcherThroughCom;
  return factory;
}

}  // namespace norvascr
