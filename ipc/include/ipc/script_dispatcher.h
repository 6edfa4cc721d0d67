// The script-check dispatcher as an object: class SCDispatcher of norvascd,
// reached through class activation (platform/com). A script host creates it
// asking for ISCDispatcher and puts each script to it; the dispatcher object
// answers ISCRegistaror and ISCDispatcherControl too, and, inside its own
// process only, the stop control.
//
// Methods go by their slot after IUnknown's three. The request record
// travels as one VT_ARRAY | VT_UI1 parameter holding ScriptRequestInfo in
// its wire form (ScriptRequestToVariant), so that the script's UTF-16 units
// arrive exactly as they were sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/script_check.h"
#include "platform/oleaut.h"
#include "platform/types.h"

namespace Tarsk::Rpc {

// The private stop control of the dispatcher object, answered only to calls
// from inside the dispatcher's process.
inline constexpr Uuid kISCControlId{0x2F730785, 0x72B9, 0x45AB, {0xA2, 0x02, 0xDF, 0xE3, 0x93, 0x03, 0x1C, 0xA6}};

namespace scd_method {
// ISCDispatcher: IsReady([out] VARIANT_BOOL), CheckScript([in] request bytes, [out] long verdict).
inline constexpr std::int32_t kIsReady = 3;
inline constexpr std::int32_t kCheckScript = 4;
// CheckScriptDescriptor([in] request bytes, [in] unsigned long size, [out] long
// verdict), the script in the sealed memory file the call carries.
inline constexpr std::int32_t kCheckScriptDescriptor = 5;
// ISCRegistaror: AdviseSink([in] IUnknown sink, [out] long cookie), UnAdviseSink([in] long cookie).
inline constexpr std::int32_t kAdviseSink = 3;
inline constexpr std::int32_t kUnAdviseSink = 4;
// ISCDispatcherControl: Reset().
inline constexpr std::int32_t kReset = 3;
// The stop control: Stop().
inline constexpr std::int32_t kStop = 3;
}  // namespace scd_method

// The request as the parameter it travels in, and back. Reading returns
// false for a parameter that is no byte array holding one whole request.
platform::oleaut::Variant ScriptRequestToVariant(const ScriptRequestInfo& request);
bool ScriptRequestFromVariant(const platform::oleaut::Variant& value, ScriptRequestInfo& request);

// A script host's reference to the dispatcher (one ISCDispatcher of the one
// dispatcher object). Calls may come from several threads at once.
class ScriptDispatcherClient {
 public:
  ~ScriptDispatcherClient();
  ScriptDispatcherClient(const ScriptDispatcherClient&) = delete;
  ScriptDispatcherClient& operator=(const ScriptDispatcherClient&) = delete;

  // Creates SCDispatcher as a local server asking for ISCDispatcher: the
  // class's server program from the registry file, then a session with the
  // endpoint it serves. REGDB_E_CLASSNOTREG (0x80040154) when the class is
  // not registered, CO_E_SERVER_EXEC_FAILURE (0x80080005) when its server
  // does not serve, or the failure the dispatcher answered. Only a
  // dispatcher of root or of the caller's own account is one: a name anyone
  // else holds is not, and is sent nothing.
  // A dispatcher that is there but does not answer gives RPC_E_DISCONNECTED
  // (0x80010108): the session is opened and the object made within
  // kOpenTimeout, and every later call answered within kCallTimeout.
  static platform::HResult Create(std::unique_ptr<ScriptDispatcherClient>& out);
  static constexpr std::chrono::milliseconds kOpenTimeout{10000};
  // Longer than the dispatcher's own bound on a checker's verdict (120 s).
  static constexpr std::chrono::milliseconds kCallTimeout{180000};

  // ISCDispatcher::IsReady: S_OK with VARIANT_TRUE (-1) when a checker is
  // registered, VARIANT_FALSE (0) when none is. A failure HRESULT (`ready`
  // VARIANT_FALSE) when the dispatcher cannot be reached, for instance
  // because its process ended.
  platform::HResult IsReady(std::int16_t& ready);

  // ISCDispatcher::CheckScript: S_OK with kScriptDeny or kScriptAllow in
  // `verdict`. A failure HRESULT when the call did not reach the dispatcher
  // or its answer could not be read; `verdict` is then kScriptAllow.
  platform::HResult CheckScript(const ScriptRequestInfo& request, std::int32_t& verdict);
  // The same for a script given as its UTF-16 units apart from the request
  // (whose `script` is not sent): they travel in a sealed memory file, so
  // that a script of any size up to kMaxScriptDescriptorBytes is checked.
  platform::HResult CheckScriptDescriptor(const ScriptRequestInfo& request, const std::u16string& units,
                                          std::int32_t& verdict);

  // False once a call found the dispatcher's process gone.
  bool Connected() const;

 private:
  struct Impl;
  explicit ScriptDispatcherClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tarsk::Rpc
