// The script-check dispatcher as the interceptor reaches it: the coclass
// SCDispatcher of norvascd, created as a local server, asked IsReady and
// CheckScript.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/oleaut.h"
#include "platform/types.h"

namespace norvascr {

using platform::HResult;

// One script about to run (the dispatcher's RequestInfo record).
struct RequestInfo {
  std::wstring procName;
  std::int32_t procId = 0;
  std::wstring userName;
  std::wstring compName;
  std::wstring langName;
  std::wstring Url;
  const std::wstring* scriptCode = nullptr;  // the checked text itself, not copied
};

// CheckResult.
inline constexpr std::int32_t kScriptDeny = 1;
inline constexpr std::int32_t kScriptAllow = 2;

// ISCDispatcher as the caller sees it.
class ScriptDispatcher {
 public:
  virtual ~ScriptDispatcher() = default;
  virtual HResult IsReady(platform::oleaut::VariantBool* ready) = 0;
  virtual HResult CheckScript(const RequestInfo& info, std::int32_t* result) = 0;
  // False once the dispatcher's server is known to be gone.
  virtual bool Connected() const { return true; }
};

// Creates the dispatcher (CoCreateInstance of SCDispatcher as a local
// server, then ISCDispatcher).
using DispatcherFactory = std::function<HResult(std::shared_ptr<ScriptDispatcher>& out)>;

// The factory the engine proxies use; the COM activation unless replaced
// (tests put a stand-in here).
DispatcherFactory& ActiveDispatcherFactory();
HResult CreateDispatcherThroughCom(std::shared_ptr<ScriptDispatcher>& out);

}  // namespace norvascr
