/*
 * Stands between a script engine and the host's site, passing the engine's calls on and handing
 * back the host's results. Create stores the host's site and asks it once for its debug interface,
 * while the window and exception interfaces are asked for at each call. Item lookups go first to
 * the global object given through SetGlobalObject and then to the host. Where there is nothing to
 * forward to, the basic site methods answer kPointer, the debug and window ones kNotImpl, and
 * CanHandleException kFail.
 */
#include "site_wrapper.h"

#include "log_text.h"

namespace norvascr {

namespace hresult = platform::hresult;

CActiveScriptSite::CActiveScriptSite() : log_(logging::log_manager::default_manager().get_logger("script")) {}

// A null host is accepted: the site is still made, and its basic methods then answer kPointer.
std::shared_ptr<CActiveScriptSite> CActiveScriptSite::Create(const std::shared_ptr<ps::IActiveScriptSite>& host) {
  std::shared_ptr<CActiveScriptSite> site(new CActiveScriptSite());
  site->hostSite_ = host;
  if (host) {
    HResult r = hresult::kOk;
    site->hostSiteDebug_ = ps::Query<ps::IActiveScriptSiteDebug>(host, &r);
    // kNoInterface is the ordinary answer of a host without debugging support, so only other
    // failures are logged. In both cases hostSiteDebug_ stays null and the site remains usable.
    if (!site->hostSiteDebug_ && r != hresult::kNoInterface) {
      NORVA_LOG_TEXT(site->log_, 300, "could not query interface IActiveScriptSiteDebug, hr=" << r);
    }
  }
  return site;
}

// Each cast picks the base that belongs to the requested identifier and shares ownership with
// self. The debug, window and exception interfaces are given out even when the host lacks them;
// their methods then answer with a failure code, so a successful query does not prove that the
// host supports them.
HResult CActiveScriptSite::QueryInterface(const Uuid& iid, ps::ObjectRef& out) {
  auto self = shared_from_this();
  if (iid == ps::kIidUnknown || iid == ps::IActiveScriptSite::kIid) {
    out = std::static_pointer_cast<ps::IActiveScriptSite>(self);
  } else if (iid == ISupportErrorInfo::kIid) {
    out = std::static_pointer_cast<ISupportErrorInfo>(self);
  } else if (iid == ps::IActiveScriptSiteDebug::kIid) {
    out = std::static_pointer_cast<ps::IActiveScriptSiteDebug>(self);
  } else if (iid == ps::IActiveScriptSiteWindow::kIid) {
    out = std::static_pointer_cast<ps::IActiveScriptSiteWindow>(self);
  } else if (iid == ps::ICanHandleException::kIid) {
    out = std::static_pointer_cast<ps::ICanHandleException>(self);
  } else if (iid == IInternalSite::kIid) {
    out = std::static_pointer_cast<IInternalSite>(self);
  } else {
    // The host's own interfaces (a service provider and the like).
    out.reset();
    if (!hostSite_) return hresult::kNoInterface;
    // What comes back is the host's answer and not this wrapper, so calls made on that object do
    // not pass through here.
    const HResult r = hostSite_->QueryInterface(iid, out);
    NORVA_LOG_TEXT(log_, 500, "query script site internal interface: " << GuidText(iid) << ", hr=0x" << Hex(r));
    return r;
  }
  return hresult::kOk;
}

HResult CActiveScriptSite::GetLCID(std::uint32_t* lcid) {
  NORVA_LOG_TEXT(log_, 500, "get LCID");
  return hostSite_ ? hostSite_->GetLCID(lcid) : hresult::kPointer;
}

HResult CActiveScriptSite::GetItemInfo(const std::wstring& name, std::uint32_t mask, ps::ObjectRef* unknown,
                                       std::shared_ptr<ps::ITypeInfo>* type_info) {
  NORVA_LOG_TEXT(log_, 500, "get item info about '" << name << "'");
  // The mask is tested before each lookup, so a caller that asks only for kInfoIUnknown may leave
  // type_info null without it reaching TypeInfoByName. A name the global object knows hides the
  // host's item of the same name; a lookup that fails falls through to the next test and at last
  // to the host, which gets the mask and both pointers unchanged.
  if ((mask & ps::kInfoITypeInfo) && globalObject_ &&
      hresult::Succeeded(globalObject_->TypeInfoByName(name.c_str(), type_info))) {
    NORVA_LOG_TEXT(log_, 500, "get item info(ITypeInfo) about '" << name << "' from global context");
    return hresult::kOk;
  }
  if ((mask & ps::kInfoIUnknown) && globalObject_ &&
      hresult::Succeeded(globalObject_->UnknownByName(name.c_str(), unknown))) {
    NORVA_LOG_TEXT(log_, 500, "get item info(IUnknown) about '" << name << "' from global context");
    return hresult::kOk;
  }
  if (!hostSite_) return hresult::kPointer;
  const HResult r = hostSite_->GetItemInfo(name, mask, unknown, type_info);
  NORVA_LOG_TEXT(log_, 500, "get item info about '" << name << "' from original context hr=0x" << Hex(r));
  return r;
}

HResult CActiveScriptSite::GetDocVersionString(ps::Bstr* version) {
  NORVA_LOG_TEXT(log_, 500, "get doc version");
  return hostSite_ ? hostSite_->GetDocVersionString(version) : hresult::kPointer;
}

HResult CActiveScriptSite::OnScriptTerminate(const ps::Var* result, const ps::ExcepInfo* excep) {
  NORVA_LOG_TEXT(log_, 500, "on script terminate");
  return hostSite_ ? hostSite_->OnScriptTerminate(result, excep) : hresult::kPointer;
}

HResult CActiveScriptSite::OnStateChange(ps::ScriptState state) {
  NORVA_LOG_TEXT(log_, 500, "on state change");
  return hostSite_ ? hostSite_->OnStateChange(state) : hresult::kPointer;
}

HResult CActiveScriptSite::OnScriptError(const std::shared_ptr<ps::IActiveScriptError>& error) {
  ps::Bstr line_text;
  ps::ExcepInfo info;
  std::uint32_t context = 0, line = 0;
  std::int32_t position = 0;
  if (error) {
    error->GetSourceLineText(&line_text);
    error->GetExceptionInfo(&info);
    error->GetSourcePosition(&context, &line, &position);
  }
  NORVA_LOG_TEXT(log_, 200,
                 "on script error at source '" << line_text.value_or(L"") << "', line (" << line << "), pos ("
                                               << position << "), "
                                               << " error 0x" << Hex(info.scode));
  return hostSite_ ? hostSite_->OnScriptError(error) : hresult::kPointer;
}

HResult CActiveScriptSite::OnEnterScript() {
  NORVA_LOG_TEXT(log_, 500, "on enter");
  return hostSite_ ? hostSite_->OnEnterScript() : hresult::kPointer;
}

HResult CActiveScriptSite::OnLeaveScript() {
  NORVA_LOG_TEXT(log_, 500, "on leave");
  return hostSite_ ? hostSite_->OnLeaveScript() : hresult::kPointer;
}

// Like the other debug methods, this uses the interface found in Create and does not ask the host
// again.
HResult CActiveScriptSite::GetDocumentContextFromPosition(std::uint64_t cookie, std::uint32_t offset,
                                                          std::uint32_t length, ps::ObjectRef* context) {
  NORVA_LOG_TEXT(log_, 500, "get doc context from position");
  return hostSiteDebug_ ? hostSiteDebug_->GetDocumentContextFromPosition(cookie, offset, length, context)
                        : hresult::kNotImpl;
}

HResult CActiveScriptSite::GetApplication(ps::ObjectRef* application) {
  NORVA_LOG_TEXT(log_, 500, "get application");
  return hostSiteDebug_ ? hostSiteDebug_->GetApplication(application) : hresult::kNotImpl;
}

HResult CActiveScriptSite::GetRootApplicationNode(ps::ObjectRef* node) {
  NORVA_LOG_TEXT(log_, 500, "get root application mode");
  return hostSiteDebug_ ? hostSiteDebug_->GetRootApplicationNode(node) : hresult::kNotImpl;
}

HResult CActiveScriptSite::OnScriptErrorDebug(const ps::ObjectRef& error, bool* enter_debugger,
                                              bool* call_on_script_error) {
  NORVA_LOG_TEXT(log_, 500, "on script error debug");
  return hostSiteDebug_ ? hostSiteDebug_->OnScriptErrorDebug(error, enter_debugger, call_on_script_error)
                        : hresult::kNotImpl;
}

HResult CActiveScriptSite::GetWindow(std::uint64_t* window) {
  NORVA_LOG_TEXT(log_, 500, "get window");
  // Asked for at each call and dropped on return, unlike the debug interface, which is kept.
  auto host = ps::Query<ps::IActiveScriptSiteWindow>(hostSite_);
  return host ? host->GetWindow(window) : hresult::kNotImpl;
}

HResult CActiveScriptSite::EnableModeless(bool enable) {
  NORVA_LOG_TEXT(log_, 500, "enable modeless");
  auto host = ps::Query<ps::IActiveScriptSiteWindow>(hostSite_);
  return host ? host->EnableModeless(enable) : hresult::kNotImpl;
}

// A host without this interface gives kFail and not kNotImpl, so the caller sees the exception as
// not handled.
HResult CActiveScriptSite::CanHandleException(ps::ExcepInfo* excep, const ps::Var* value) {
  NORVA_LOG_TEXT(log_, 500, "can handle exception");
  auto host = ps::Query<ps::ICanHandleException>(hostSite_);
  return host ? host->CanHandleException(excep, value) : hresult::kFail;
}

HResult CActiveScriptSite::InterfaceSupportsErrorInfo(const Uuid& iid) {
  // kFalse is a success code in COM, so a caller has to compare with kOk and not merely test for
  // failure.
  return iid == ps::IActiveScriptSite::kIid ? hresult::kOk : hresult::kFalse;
}

// Replaces the earlier object. A null one turns the lookup in GetItemInfo off, and names then go
// to the host alone.
HResult CActiveScriptSite::SetGlobalObject(const std::shared_ptr<IGlobalObject>& object) {
  globalObject_ = object;
  return hresult::kOk;
}

}  // namespace norvascr
