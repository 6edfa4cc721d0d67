// A stand-in for the dispatcher's process, for the tests: it serves the
// class SCDispatcher on the endpoint of its own program file, always ready;
// a script holding "EVIL" is denied, and one holding "DIE" makes the process
// end in the middle of the call. It prints "ready" once it serves and ends
// when its standard input closes.
#include <unistd.h>

#include <iostream>
#include <string>

#include "ipc/script_dispatcher.h"
#include "platform/com.h"
#include "platform/text.h"

namespace {

namespace com = platform::com;
namespace R = Tarsk::Rpc;

class Dispatcher final : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override {
    return iid == com::kIidUnknown || iid == R::ISCDispatcher::kId;
  }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    if (method == R::scd_method::kIsReady) {
      args.resize(1);
      args[0] = com::Param(platform::oleaut::Variant::Bool(true));
      return platform::hresult::kOk;
    }
    if (method != R::scd_method::kCheckScript || args.size() != 2) return com::hr::kMemberNotFound;
    R::ScriptRequestInfo request;
    if (!R::ScriptRequestFromVariant(args[0].value, request)) return platform::hresult::kInvalidArg;
    const std::wstring text = platform::text::FromUtf16(std::u16string(request.script.begin(), request.script.end()));
    if (text.find(L"DIE") != std::wstring::npos) ::_exit(3);
    const bool evil = text.find(L"EVIL") != std::wstring::npos;
    args[1] = com::Param(platform::oleaut::Variant::I4(evil ? R::kScriptDeny : R::kScriptAllow));
    return platform::hresult::kOk;
  }
};

}  // namespace

int main(int, char** argv) {
  com::ObjectServer server;
  server.AddClass(R::kSCDispatcherClassId, [](com::Ref& out) {
    out = std::make_shared<Dispatcher>();
    return platform::hresult::kOk;
  });
  if (server.Start(com::ServerEndpoint(platform::text::FromUtf8(argv[0]))) != 0) return 2;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}
