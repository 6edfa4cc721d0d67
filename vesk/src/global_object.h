// The JScript global-object hook: the engine's look-up of the named item
// "eval" reaches CJSGlobal, which puts the text to the check before it calls
// the engine's own eval (and "Function" reaches CJSFunction, which does the
// same for the source of a new function); CGlobalObject is the IDispatchEx
// face the engine sees.
#pragma once

#include <memory>

#include "vesk/interfaces.h"
#include "platform/logging.h"

namespace norvascr {

class CScriptEngineImpl;
class CJSFunction;

// The VBScript wrapper's dual interface: only its identifier is used here
// (the type information CGlobalObject answers with).
inline constexpr Uuid kIidVBGlobalObject{0xAB8F6E20, 0xAFB8, 0x4248, {0xB3, 0x3D, 0xA2, 0x3C, 0x5E, 0x40, 0x78, 0x5B}};

class CJSGlobal final : public ps::IDispatch,
                        public IGlobalObject,
                        public IJSGlobalObject,
                        public ISupportErrorInfo,
                        public std::enable_shared_from_this<CJSGlobal> {
 public:
  CJSGlobal(ps::Var builtin_eval, ps::ObjectRef owner);
  // The Function hook the item "Function" names (none: not hooked).
  void SetFunctionHook(std::shared_ptr<CJSFunction> hook) { functionHook_ = std::move(hook); }
  ~CJSGlobal() override;

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;

  HResult GetTypeInfoCount(std::uint32_t& count) override;
  HResult GetTypeInfo(std::uint32_t index, std::uint32_t lcid, std::shared_ptr<ps::ITypeInfo>& out) override;
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t lcid, ps::DispId& id) override;
  HResult Invoke(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                 ps::ExcepInfo* excep) override;

  HResult UnknownByName(const wchar_t* name, ps::ObjectRef* out) override;
  HResult TypeInfoByName(const wchar_t* name, std::shared_ptr<ps::ITypeInfo>* out) override;

  HResult eval(const ps::Var& str, const ps::Var& other, ps::Var* result) override;  // NOLINT

  HResult InterfaceSupportsErrorInfo(const Uuid& iid) override;

 private:
  logging::logger log_;
  ps::Var builtinEval_;
  ps::ObjectRef owner_;
  std::shared_ptr<CJSFunction> functionHook_;
};

// The engine's own Function constructor behind the named item "Function":
// a call or construction (`Function(...)`, `new Function(...)`) puts the
// source it would compile to the check as eval's text is, then calls the
// engine's own; every other use (Function.prototype and the like) goes to
// the engine's own object.
class CJSFunction final : public ps::IDispatch, public std::enable_shared_from_this<CJSFunction> {
 public:
  CJSFunction(ps::Var builtin_function, ps::ObjectRef owner);

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;
  HResult GetTypeInfoCount(std::uint32_t& count) override;
  HResult GetTypeInfo(std::uint32_t index, std::uint32_t lcid, std::shared_ptr<ps::ITypeInfo>& out) override;
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t lcid, ps::DispId& id) override;
  HResult Invoke(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                 ps::ExcepInfo* excep) override;

 private:
  logging::logger log_;
  std::shared_ptr<ps::IDispatch> builtin_;
  ps::ObjectRef owner_;
};

class CGlobalObject final : public ps::IDispatchEx,
                            public ISupportErrorInfo,
                            public std::enable_shared_from_this<CGlobalObject> {
 public:
  CGlobalObject(std::shared_ptr<ps::IDispatch> wrapped, std::shared_ptr<ps::IActiveScript> engine);
  ~CGlobalObject() override;

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;

  HResult GetTypeInfoCount(std::uint32_t& count) override;
  HResult GetTypeInfo(std::uint32_t index, std::uint32_t lcid, std::shared_ptr<ps::ITypeInfo>& out) override;
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t lcid, ps::DispId& id) override;
  HResult Invoke(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                 ps::ExcepInfo* excep) override;
  HResult GetDispID(const std::wstring& name, std::uint32_t flags, ps::DispId& id) override;
  HResult InvokeEx(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                   ps::ExcepInfo* excep, const ps::ObjectRef& caller) override;
  HResult DeleteMemberByName(const std::wstring& name, std::uint32_t flags) override;
  HResult DeleteMemberByDispID(ps::DispId id) override;
  HResult GetMemberProperties(ps::DispId id, std::uint32_t fetch, std::uint32_t& props) override;
  HResult GetMemberName(ps::DispId id, ps::Bstr& name) override;
  HResult GetNextDispID(std::uint32_t flags, ps::DispId id, ps::DispId& next) override;
  HResult GetNameSpaceParent(ps::ObjectRef& parent) override;

  HResult InterfaceSupportsErrorInfo(const Uuid& iid) override;

 private:
  logging::logger log_;
  std::shared_ptr<ps::IDispatch> wrapped_;
  std::shared_ptr<ps::IActiveScript> engine_;
};

// The JScript hook (SetScriptHookSite of the JScript proxy).
HResult InstallJScriptHook(CScriptEngineImpl& proxy, const ps::ObjectRef& owner, const ps::ObjectRef& site,
                           const std::shared_ptr<ps::IActiveScript>& engine);

}  // namespace norvascr
