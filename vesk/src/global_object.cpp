/*
 * Puts script text made at run time to the owner's check before the engine compiles it.
 * InstallJScriptHook reads the engine's own eval and Function, wraps them in CJSGlobal and
 * CJSFunction, gives the hook to the site and then adds the names to the proxy, in that order. A
 * later call arrives at Invoke, has its arguments turned to text, goes through ICheckScriptCode
 * and, unless denied, reaches the saved builtin. To the script a denied call looks like a success
 * that gives undefined. CGlobalObject makes no check itself and forwards calls to the object it
 * wraps.
 */
#include "global_object.h"

#include <cwchar>

#include "log_text.h"
#include "quenta/error.h"
#include "vesk/engine_proxy.h"

namespace norvascr {

namespace hresult = platform::hresult;
using platform::oleaut::VT_ERROR;
using platform::oleaut::VT_NULL;

namespace {

// Type information that carries nothing but a GUID. It must be owned by a shared_ptr, as
// TypeInfoOf makes it, because QueryInterface uses shared_from_this.
class TypeInfo final : public ps::ITypeInfo, public std::enable_shared_from_this<TypeInfo> {
 public:
  explicit TypeInfo(const Uuid& guid) : guid_(guid) {}
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    return ps::QueryAsSelf(shared_from_this(), iid, {ps::ITypeInfo::kIid}, out);
  }
  Uuid TypeGuid() const override { return guid_; }

 private:
  Uuid guid_;
};

logging::logger ScriptLog() { return logging::log_manager::default_manager().get_logger("script"); }

// A failed step of eval: the COM error of the original.
struct EvalError {
  HResult hr;
};

}  // namespace

std::shared_ptr<ps::ITypeInfo> TypeInfoOf(const Uuid& guid) { return std::make_shared<TypeInfo>(guid); }

// ---------------------------------------------------------------------------
// CJSGlobal

CJSGlobal::CJSGlobal(ps::Var builtin_eval, ps::ObjectRef owner)
    : log_(ScriptLog()), builtinEval_(std::move(builtin_eval)), owner_(std::move(owner)) {}

CJSGlobal::~CJSGlobal() = default;

// IUnknown and IDispatch give the same base pointer, and each cast picks the base that belongs to
// the identifier asked for. The IDispatchEx face holds a reference to this object and has no
// engine, so its GetDispID finds no name. A failed request clears out.
HResult CJSGlobal::QueryInterface(const Uuid& iid, ps::ObjectRef& out) {
  auto self = shared_from_this();
  if (iid == ps::kIidUnknown || iid == ps::IDispatch::kIid) {
    out = std::static_pointer_cast<ps::IDispatch>(self);
  } else if (iid == ps::IDispatchEx::kIid) {
    // Each request gets a new face of its own.
    out = std::make_shared<CGlobalObject>(std::static_pointer_cast<ps::IDispatch>(self), nullptr);
  } else if (iid == IGlobalObject::kIid) {
    out = std::static_pointer_cast<IGlobalObject>(self);
  } else if (iid == IJSGlobalObject::kIid) {
    out = std::static_pointer_cast<IJSGlobalObject>(self);
  } else if (iid == ISupportErrorInfo::kIid) {
    out = std::static_pointer_cast<ISupportErrorInfo>(self);
  } else {
    out.reset();
    return hresult::kNoInterface;
  }
  return hresult::kOk;
}

HResult CJSGlobal::GetTypeInfoCount(std::uint32_t& count) {
  count = 1;
  return hresult::kOk;
}

HResult CJSGlobal::GetTypeInfo(std::uint32_t index, std::uint32_t, std::shared_ptr<ps::ITypeInfo>& out) {
  // The only valid index is 0, in line with the count of 1.
  if (index != 0) return static_cast<HResult>(0x8002000Bu);  // DISP_E_BADINDEX
  out = TypeInfoOf(IJSGlobalObject::kIid);
  return hresult::kOk;
}

HResult CJSGlobal::GetIDsOfNames(const std::wstring& name, std::uint32_t, ps::DispId& id) {
  if (::wcscasecmp(name.c_str(), L"eval") == 0) {
    // Zero is also the dispatch id of an object's default member, so calling the object itself and
    // calling its eval both arrive at the same branch of Invoke.
    id = 0;
    return hresult::kOk;
  }
  id = ps::kDispIdUnknown;
  return ps::hr::kUnknownName;
}

HResult CJSGlobal::Invoke(ps::DispId id, std::uint32_t, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                          ps::ExcepInfo*) {
  // Only a method call of id 0 is served; a plain property read of it gets kMemberNotFound.
  if (id != 0 || !(flags & ps::kDispatchMethod)) return ps::hr::kMemberNotFound;
  const ps::Var* str = params.Positional(0);
  if (!str) {  // eval() gives undefined
    if (result) *result = ps::Var();
    return hresult::kOk;
  }
  const ps::Var* other = params.Positional(1);
  // An error variant with this code is how COM marks an omitted optional argument. eval sees
  // VT_ERROR and keeps its default security text "safe".
  const ps::Var missing(ps::Variant::Error(static_cast<HResult>(0x80020004u)));
  return eval(*str, other ? *other : missing, result);
}

// Finds the object behind a named item. "Function" must match in case and needs a hook set before;
// without one it falls through to the eval test and ends as kElementNotFound. A null out only asks
// whether the name is known.
HResult CJSGlobal::UnknownByName(const wchar_t* name, ps::ObjectRef* out) {
  if (name && functionHook_ && std::wcscmp(name, L"Function") == 0) {
    if (out) *out = std::static_pointer_cast<ps::IDispatch>(functionHook_);
    return hresult::kOk;
  }
  if (!name || ::wcscasecmp(name, L"eval") != 0) return ps::hr::kElementNotFound;
  if (out) *out = std::static_pointer_cast<ps::IDispatch>(shared_from_this());
  return hresult::kOk;
}

// Knows eval alone: "Function" gets kElementNotFound here even when its hook is set.
HResult CJSGlobal::TypeInfoByName(const wchar_t* name, std::shared_ptr<ps::ITypeInfo>* out) {
  if (!name || ::wcscasecmp(name, L"eval") != 0) return ps::hr::kElementNotFound;
  if (out) *out = TypeInfoOf(IJSGlobalObject::kIid);
  return hresult::kOk;
}

// Values that are not source text come back unchanged; the rest is converted, checked and run by
// the engine's eval. result may be null, in which case the value is dropped.
HResult CJSGlobal::eval(const ps::Var& str, const ps::Var& other, ps::Var* result) {
  // The mask removes the by-reference and array flags: a string passed by reference, 0x4008,
  // becomes 8 and is treated as a plain string.
  const unsigned type = str.vt() & 0xFF;
  if (type == VT_NULL) {
    if (result) {
      *result = str;
    } else {
      NORVA_LOG_TEXT(log_, 300, "eval: result is null");
    }
    return hresult::kOk;
  }
  // Bit tests on the type number. VT_DISPATCH (9), VT_BOOL (11) and VT_UNKNOWN (13) contain both
  // bits of 0x09, while VT_VARIANT (12) and VT_DECIMAL (14) contain those of 0x0C. All of these
  // are returned as they are. A string (8) matches neither mask and goes on, as does an integer
  // (3), which is evaluated as its text.
  const bool dispatch_like = (type & 0x09) == 0x09;
  if (dispatch_like || (type & 0x0C) == 0x0C) {
    NORVA_LOG_TEXT(log_, 500, "eval: '" << (dispatch_like ? "dispatch object" : "variant object") << "'");
    if (!result) {
      NORVA_LOG_TEXT(log_, 300, "eval: result is null");
      return hresult::kOk;
    }
    *result = str;
    return hresult::kOk;
  }
  HResult call_result = hresult::kOk;
  bool called = false;
  try {
    std::wstring code;
    if (HResult r = ps::ToText(str, code); hresult::Failed(r)) throw EvalError{r};
    std::wstring security = L"safe";
    if (other.vt() != VT_ERROR) {
      if (HResult r = ps::ToText(other, security); hresult::Failed(r)) throw EvalError{r};
    }
    // Only the length and digest of the script are logged, not its text.
    NORVA_LOG_TEXT(log_, 500, "eval: " << TextTraits(code));
    NORVA_LOG_TEXT(log_, 500, "eval security: '" << security << "'");
    // The check comes before the builtin is even looked up, so denied text never gets to the
    // engine. An exception thrown by the check ends in the catch-all below, which does not call
    // the builtin either.
    if (auto check = ps::Query<ICheckScriptCode>(owner_); check) {
      if (hresult::Failed(check->CheckScriptCode(code))) {
        if (result) *result = ps::Var();
        NORVA_LOG_TEXT(log_, 400, "eval: script has been denied");
        // Denial is reported as success with an undefined value, so the calling script carries on
        // and sees no error.
        return hresult::kOk;
      }
    }
    auto builtin = ps::Query<ps::IDispatch>(builtinEval_.object);
    // Reached when the hook was made with an empty value because reading the engine's eval failed;
    // the call then fails with kPointer.
    if (!builtin) throw EvalError{hresult::kPointer};
    // The builtin gets two arguments in each case: the caller's value and the security text,
    // "safe" if none was given.
    ps::DispParams params = ps::MakeArgs({str, ps::Var(ps::Variant::Bstr(security))});
    ps::Var value;
    ps::ExcepInfo excep;
    call_result = builtin->Invoke(0, 0x0400, ps::kDispatchMethod, params, &value, &excep);
    // Set after Invoke has returned, so the catch-all knows whether call_result holds the engine's
    // answer.
    called = true;
    if (hresult::Failed(call_result)) throw EvalError{call_result};
    if (result) *result = std::move(value);
    return call_result;
  } catch (const EvalError& e) {
    NORVA_LOG_TEXT(log_, 200, "eval: com error occured hr = 0x" << Hex(e.hr));
    // An error already reported by the engine is turned into success so that it is not raised a
    // second time; result stays as it was. Other codes go back to the caller.
    return e.hr == ps::hr::kScriptReported ? hresult::kOk : e.hr;
  } catch (...) {
    NORVA_LOG_TEXT(log_, 100, "eval: unknown exception occured: " << Quenta::CurrentErrorText());
    return called ? call_result : hresult::kOk;
  }
}

// ---------------------------------------------------------------------------
// CJSFunction

CJSFunction::CJSFunction(ps::Var builtin_function, ps::ObjectRef owner)
    : log_(ScriptLog()), builtin_(ps::Query<ps::IDispatch>(builtin_function.object)), owner_(std::move(owner)) {}

// Lists IDispatch and not IDispatchEx, so callers come in through Invoke, where the check is made.
HResult CJSFunction::QueryInterface(const Uuid& iid, ps::ObjectRef& out) {
  return ps::QueryAsSelf(shared_from_this(), iid, {ps::IDispatch::kIid}, out);
}

HResult CJSFunction::GetTypeInfoCount(std::uint32_t& count) {
  count = 0;
  return hresult::kOk;
}

HResult CJSFunction::GetTypeInfo(std::uint32_t, std::uint32_t, std::shared_ptr<ps::ITypeInfo>&) {
  return static_cast<HResult>(0x8002000Bu);  // DISP_E_BADINDEX
}

// The ids are the builtin's own, which is why Invoke can forward them without translation.
HResult CJSFunction::GetIDsOfNames(const std::wstring& name, std::uint32_t lcid, ps::DispId& id) {
  if (!builtin_) return ps::hr::kUnknownName;
  return builtin_->GetIDsOfNames(name, lcid, id);
}

HResult CJSFunction::Invoke(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params,
                            ps::Var* result, ps::ExcepInfo* excep) {
  if (!builtin_) return hresult::kPointer;
  // Only a call or construction of the default member compiles source. Reading a property, or
  // using another id, goes straight to the builtin.
  const bool creates = id == ps::kDispIdValue && (flags & (ps::kDispatchMethod | ps::kDispatchConstruct)) != 0;
  if (!creates) return builtin_->Invoke(id, lcid, flags, params, result, excep);
  try {
    // The source the engine compiles: the parameter lists, then the body.
    const std::size_t n = params.positional();
    std::wstring names, body;
    // The last argument is the body and those before it are parameter lists. For ("a", "b",
    // "return a+b") n is 3, the loop joins "a,b" and the body is argument 2. Writing i + 1 < n
    // avoids the unsigned wrap that n - 1 would have with no arguments.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      std::wstring one;
      if (HResult r = ps::ToText(*params.Positional(i), one); hresult::Failed(r)) throw EvalError{r};
      names += (i ? L"," : L"") + one;
    }
    if (n > 0) {
      if (HResult r = ps::ToText(*params.Positional(n - 1), body); hresult::Failed(r)) throw EvalError{r};
    }
    // The check sees the whole function and not its pieces. The line break before the closing
    // bracket keeps a line comment at the end of the parameters from swallowing the rest.
    const std::wstring code = L"function anonymous(" + names + L"\n) {\n" + body + L"\n}";
    NORVA_LOG_TEXT(log_, 500, "Function: " << code.size() << " characters");
    if (auto check = ps::Query<ICheckScriptCode>(owner_); check) {
      if (hresult::Failed(check->CheckScriptCode(code))) {
        if (result) *result = ps::Var();
        NORVA_LOG_TEXT(log_, 400, "Function: script has been denied");
        return hresult::kOk;
      }
    }
    // Function called or constructed makes the same function.
    return builtin_->Invoke(ps::kDispIdValue, lcid, ps::kDispatchMethod, params, result, excep);
  } catch (const EvalError& e) {
    NORVA_LOG_TEXT(log_, 200, "Function: com error occured hr = 0x" << Hex(e.hr));
    // Only a failed conversion to text arrives here; a failure of the builtin is returned directly
    // above.
    return e.hr;
  }
}

HResult CJSGlobal::InterfaceSupportsErrorInfo(const Uuid& iid) {
  // kFalse is a success code too, so callers must compare with kOk and not just test for failure.
  return iid == IJSGlobalObject::kIid || iid == IGlobalObject::kIid ? hresult::kOk : hresult::kFalse;
}

// ---------------------------------------------------------------------------
// CGlobalObject

CGlobalObject::CGlobalObject(std::shared_ptr<ps::IDispatch> wrapped, std::shared_ptr<ps::IActiveScript> engine)
    : log_(ScriptLog()), wrapped_(std::move(wrapped)), engine_(std::move(engine)) {}

CGlobalObject::~CGlobalObject() = default;

// IDispatchEx extends IDispatch, so one pointer serves all three dispatch identifiers.
HResult CGlobalObject::QueryInterface(const Uuid& iid, ps::ObjectRef& out) {
  auto self = shared_from_this();
  if (iid == ps::kIidUnknown || iid == ps::IDispatch::kIid || iid == ps::IDispatchEx::kIid) {
    out = std::static_pointer_cast<ps::IDispatchEx>(self);
  } else if (iid == ISupportErrorInfo::kIid) {
    out = std::static_pointer_cast<ISupportErrorInfo>(self);
  } else {
    out.reset();
    return hresult::kNoInterface;
  }
  return hresult::kOk;
}

HResult CGlobalObject::GetTypeInfoCount(std::uint32_t& count) {
  count = 1;
  return hresult::kOk;
}

HResult CGlobalObject::GetTypeInfo(std::uint32_t index, std::uint32_t, std::shared_ptr<ps::ITypeInfo>& out) {
  if (index != 0) return static_cast<HResult>(0x8002000Bu);  // DISP_E_BADINDEX
  out = TypeInfoOf(kIidVBGlobalObject);
  return hresult::kOk;
}

// These ids are fixed in the table, unlike those of GetDispID, which come from the engine's global
// object.
HResult CGlobalObject::GetIDsOfNames(const std::wstring& name, std::uint32_t, ps::DispId& id) {
  static const std::pair<const wchar_t*, ps::DispId> kMembers[] = {
      {L"Execute", 0}, {L"ExecuteGlobal", 1}, {L"Eval", 2}};
  for (const auto& [member, number] : kMembers) {
    if (::wcscasecmp(member, name.c_str()) == 0) {
      id = number;
      return hresult::kOk;
    }
  }
  id = ps::kDispIdUnknown;
  return ps::hr::kUnknownName;
}

HResult CGlobalObject::Invoke(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params,
                              ps::Var* result, ps::ExcepInfo* excep) {
  // A plain Invoke goes to the wrapped object as InvokeEx's last step does.
  return wrapped_ ? wrapped_->Invoke(id, lcid, flags, params, result, excep) : hresult::kPointer;
}

// Asks the engine's current global object each time and keeps nothing. With no engine, no global
// object or an unknown name, id is set to kDispIdUnknown and the call fails.
HResult CGlobalObject::GetDispID(const std::wstring& name, std::uint32_t flags, ps::DispId& id) {
  if (engine_) {
    ps::ObjectRef global;
    if (hresult::Succeeded(engine_->GetScriptDispatch(nullptr, &global))) {
      if (auto ex = ps::Query<ps::IDispatchEx>(global); ex && hresult::Succeeded(ex->GetDispID(name, flags, id))) {
        NORVA_LOG_TEXT(log_, 400, "CGlobalObject::GetDispID name '" << name << "' == 0x" << Hex(id));
        return hresult::kOk;
      }
    }
  }
  NORVA_LOG_TEXT(log_, 500, "CGlobalObject::GetDispID unknown name '" << name << "'");
  id = ps::kDispIdUnknown;
  return ps::hr::kUnknownName;
}

HResult CGlobalObject::InvokeEx(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params,
                                ps::Var* result, ps::ExcepInfo* excep, const ps::ObjectRef&) {
  NORVA_LOG_TEXT(log_, 500, "CGlobalObject::InvokeEx(id=" << id << ")");
  if (!wrapped_) return hresult::kPointer;
  // The size tests guard the reads by index: two arguments give "safe" as the security text, three
  // or more take args[2]. With fewer than two the call goes to the wrapped object's Invoke.
  if (auto js = ps::Query<IJSGlobalObject>(wrapped_); js && id == 0 && params.args.size() > 1) {
    const ps::Var second = params.args.size() > 2 ? params.args[2] : ps::Var(ps::Variant::Bstr(L"safe"));
    return js->eval(params.args[1], second, result);
  }
  // A VBScript wrapper would run ExecuteGlobal here; this system has no
  // VBScript engine, so every other call goes to the wrapped object.
  return wrapped_->Invoke(id, lcid, flags, params, result, excep);
}

HResult CGlobalObject::DeleteMemberByName(const std::wstring&, std::uint32_t) {
  NORVA_LOG_TEXT(log_, 300, "CGlobalObject::DeleteMemberByName not implemented");
  return hresult::kNotImpl;
}

HResult CGlobalObject::DeleteMemberByDispID(ps::DispId) {
  NORVA_LOG_TEXT(log_, 300, "CGlobalObject::DeleteMemberByDispID not implemented");
  return hresult::kNotImpl;
}

HResult CGlobalObject::GetMemberProperties(ps::DispId, std::uint32_t, std::uint32_t&) {
  NORVA_LOG_TEXT(log_, 300, "CGlobalObject::GetMemberProperties not implemented");
  return hresult::kNotImpl;
}

HResult CGlobalObject::GetMemberName(ps::DispId, ps::Bstr&) {
  NORVA_LOG_TEXT(log_, 300, "CGlobalObject::GetMemberName not implemented");
  return hresult::kNotImpl;
}

HResult CGlobalObject::GetNextDispID(std::uint32_t, ps::DispId, ps::DispId&) {
  NORVA_LOG_TEXT(log_, 300, "CGlobalObject::GetNextDispID not implemented");
  return hresult::kNotImpl;
}

HResult CGlobalObject::GetNameSpaceParent(ps::ObjectRef&) {
  NORVA_LOG_TEXT(log_, 300, "CGlobalObject::GetNameSpaceParent not implemented");
  return hresult::kNotImpl;
}

HResult CGlobalObject::InterfaceSupportsErrorInfo(const Uuid& iid) {
  return iid == kIidVBGlobalObject || iid == IGlobalObject::kIid ? hresult::kOk : hresult::kFalse;
}

// ---------------------------------------------------------------------------
// The hook.

HResult InstallJScriptHook(CScriptEngineImpl& proxy, const ps::ObjectRef& owner, const ps::ObjectRef& site,
                           const std::shared_ptr<ps::IActiveScript>& engine) {
  const logging::logger log = ScriptLog();
  NORVA_LOG_TEXT(log, 500,
                 "set script hook site " << static_cast<const void*>(site.get()) << " script "
                                         << static_cast<const void*>(engine.get()));
  // Every way out of this function returns kOk, so success does not tell the caller that a hook
  // was set.
  if (!engine) return hresult::kOk;
  ps::ObjectRef global;
  engine->GetScriptDispatch(nullptr, &global);
  auto ex = ps::Query<ps::IDispatchEx>(global);
  if (!ex) return hresult::kOk;
  ps::DispId id = ps::kDispIdUnknown;
  // JScript names are case-sensitive, so the look-up asks for exactly this spelling.
  if (hresult::Failed(ex->GetDispID(L"eval", ps::kNameCaseSensitive, id))) return hresult::kOk;
  ps::DispParams none;
  ps::Var builtin;
  // The builtin has to be read before the named item is added below; afterwards the name could
  // lead to the hook, which would then call itself.
  const HResult read = ex->InvokeEx(id, 0x0400, ps::kDispatchPropertyGet, none, &builtin, nullptr, nullptr);
  NORVA_LOG_TEXT(log, 400, "get original jscript eval hr = 0x" << Hex(read));
  auto hook = std::make_shared<CJSGlobal>(hresult::Succeeded(read) ? builtin : ps::Var(), owner);
  // The Function constructor compiles text as eval does.
  ps::DispId function_id = ps::kDispIdUnknown;
  ps::Var function;
  // The conditions run in order: function_id is valid only once GetDispID has succeeded, and the
  // value is usable only if it is an object with IDispatch. If one fails, eval is still hooked
  // alone.
  const bool has_function = hresult::Succeeded(ex->GetDispID(L"Function", ps::kNameCaseSensitive, function_id)) &&
                            hresult::Succeeded(ex->InvokeEx(function_id, 0x0400, ps::kDispatchPropertyGet, none,
                                                            &function, nullptr, nullptr)) &&
                            ps::Query<ps::IDispatch>(function.object);
  // Done before the site gets the hook, so that UnknownByName can already answer for "Function".
  if (has_function) hook->SetFunctionHook(std::make_shared<CJSFunction>(function, owner));
  // The site must have the hook before the items are added, since the engine may look up a name as
  // soon as it is told of it.
  if (auto internal = ps::Query<IInternalSite>(site); internal) {
    internal->SetGlobalObject(std::static_pointer_cast<IGlobalObject>(hook));
  }
  proxy.AddNamedItem(L"eval", ps::kItemIsVisible);
  NORVA_LOG_TEXT(log, 400, "set hook eval");
  // Without a function hook UnknownByName would refuse this name, so the item is not announced.
  if (has_function) {
    proxy.AddNamedItem(L"Function", ps::kItemIsVisible);
    NORVA_LOG_TEXT(log, 400, "set hook Function");
  }
  return hresult::kOk;
}

}  // namespace norvascr
