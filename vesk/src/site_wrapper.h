// The site the real engine gets in place of the host's: it forwards to the
// host's site, answers the interceptor's own named items from the global
// object of the hook, and carries script errors (the deny error included) to
// the host.
#pragma once

#include <memory>

#include "vesk/interfaces.h"
#include "platform/logging.h"

namespace norvascr {

// An object of this class must be owned by a shared_ptr, because QueryInterface calls
// shared_from_this; the private constructor leaves Create as the way to get one. The two host
// references are set there and stay as they are, while globalObject_ can be replaced later.
class CActiveScriptSite final : public ps::IActiveScriptSite,
                                public ps::IActiveScriptSiteDebug,
                                public ps::IActiveScriptSiteWindow,
                                public ps::ICanHandleException,
                                public ISupportErrorInfo,
                                public IInternalSite,
                                public std::enable_shared_from_this<CActiveScriptSite> {
 public:
  static std::shared_ptr<CActiveScriptSite> Create(const std::shared_ptr<ps::IActiveScriptSite>& host);

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;

  HResult GetLCID(std::uint32_t* lcid) override;
  // The global object is asked before the host, so its names win over equal names of the host.
  HResult GetItemInfo(const std::wstring& name, std::uint32_t mask, ps::ObjectRef* unknown,
                      std::shared_ptr<ps::ITypeInfo>* type_info) override;
  HResult GetDocVersionString(ps::Bstr* version) override;
  HResult OnScriptTerminate(const ps::Var* result, const ps::ExcepInfo* excep) override;
  HResult OnStateChange(ps::ScriptState state) override;
  HResult OnScriptError(const std::shared_ptr<ps::IActiveScriptError>& error) override;
  HResult OnEnterScript() override;
  HResult OnLeaveScript() override;

  HResult GetDocumentContextFromPosition(std::uint64_t cookie, std::uint32_t offset, std::uint32_t length,
                                         ps::ObjectRef* context) override;
  HResult GetApplication(ps::ObjectRef* application) override;
  HResult GetRootApplicationNode(ps::ObjectRef* node) override;
  HResult OnScriptErrorDebug(const ps::ObjectRef& error, bool* enter_debugger, bool* call_on_script_error) override;

  HResult GetWindow(std::uint64_t* window) override;
  HResult EnableModeless(bool enable) override;

  HResult CanHandleException(ps::ExcepInfo* excep, const ps::Var* value) override;

  HResult InterfaceSupportsErrorInfo(const Uuid& iid) override;

  // Takes effect from the next GetItemInfo call; items the engine has already fetched are not
  // withdrawn.
  HResult SetGlobalObject(const std::shared_ptr<IGlobalObject>& object) override;

 private:
  // Leaves the host references empty; Create fills them.
  CActiveScriptSite();

  logging::logger log_;
  // Null when Create was given no host, so the forwarding methods test it before use.
  std::shared_ptr<ps::IActiveScriptSite> hostSite_;
  // The result of the single query in Create; null makes the debug methods answer kNotImpl.
  std::shared_ptr<ps::IActiveScriptSiteDebug> hostSiteDebug_;
  // Null until SetGlobalObject is called; GetItemInfo then asks only the host.
  std::shared_ptr<IGlobalObject> globalObject_;
};

}  // namespace norvascr
