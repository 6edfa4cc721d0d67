// The engine proxy: what a script host gets when it creates the JScript
// engine while the interceptor is registered. It loads the real engine from
// the system's engine folder, creates it through that library's own class
// factory and forwards every scripting call to it; the texts that enter the
// engine are put to the script-check dispatcher before they run.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "vesk/dispatcher.h"
#include "vesk/interfaces.h"
#include "platform/logging.h"

namespace norvascr {

class CScriptEngineImpl : public ps::IObjectSafety,
                          public ps::IActiveScript,
                          public ps::IActiveScriptParse,
                          public ps::IActiveScriptParseProcedure2,
                          public ps::IActiveScriptProperty,
                          public ICheckScriptCode {
 public:
  ~CScriptEngineImpl() override;

  // IObjectSafety (answered here, never by the real engine).
  HResult GetInterfaceSafetyOptions(const Uuid& iid, std::uint32_t* supported, std::uint32_t* enabled) override;
  HResult SetInterfaceSafetyOptions(const Uuid& iid, std::uint32_t mask, std::uint32_t options) override;

  // Installs the language's global-object hook on the site wrapper.
  virtual HResult SetScriptHookSite(const ps::ObjectRef& site, const std::shared_ptr<ps::IActiveScript>& engine) = 0;
  // A new, fully constructed proxy of the same language.
  virtual HResult CreateSameLanguageEngine(std::shared_ptr<CScriptEngineImpl>& out) = 0;

  // IActiveScript
  HResult SetScriptSite(const std::shared_ptr<ps::IActiveScriptSite>& site) override;
  HResult GetScriptSite(const Uuid& iid, ps::ObjectRef* out) override;
  HResult SetScriptState(ps::ScriptState state) override;
  HResult GetScriptState(ps::ScriptState* state) override;
  HResult Close() override;
  HResult AddNamedItem(const std::wstring& name, std::uint32_t flags) override;
  HResult AddTypeLib(const Uuid& lib, std::uint32_t major, std::uint32_t minor, std::uint32_t flags) override;
  HResult GetScriptDispatch(const std::wstring* item, ps::ObjectRef* out) override;
  HResult GetCurrentScriptThreadID(std::uint32_t* id) override;
  HResult GetScriptThreadID(std::uint32_t os_thread, std::uint32_t* id) override;
  HResult GetScriptThreadState(std::uint32_t id, std::int32_t* state) override;
  HResult InterruptScriptThread(std::uint32_t id, const ps::ExcepInfo* excep, std::uint32_t flags) override;
  HResult Clone(std::shared_ptr<ps::IActiveScript>* out) override;

  // IActiveScriptParse
  HResult InitNew() override;
  HResult AddScriptlet(const ps::Bstr& default_name, const ps::Bstr& code, const ps::Bstr& item_name,
                       const ps::Bstr& sub_item_name, const ps::Bstr& event_name, const ps::Bstr& delimiter,
                       std::uint64_t cookie, std::uint32_t line, std::uint32_t flags, ps::Bstr* name,
                       ps::ExcepInfo* excep) override;
  HResult ParseScriptText(const ps::Bstr& code, const ps::Bstr& item_name, const ps::ObjectRef& context,
                          const ps::Bstr& delimiter, std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                          ps::Var* result, ps::ExcepInfo* excep) override;

  // IActiveScriptParseProcedure(2): forwarded unchecked.
  HResult ParseProcedureText(const ps::Bstr& code, const ps::Bstr& formal_params, const ps::Bstr& procedure_name,
                             const ps::Bstr& item_name, const ps::ObjectRef& context, const ps::Bstr& delimiter,
                             std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                             ps::ObjectRef* dispatch) override;

  // IActiveScriptProperty: asked of the real engine on every call.
  HResult GetProperty(std::uint32_t property, const ps::Var* index, ps::Var* value) override;
  HResult SetProperty(std::uint32_t property, const ps::Var* index, const ps::Var& value) override;

  // _CheckScriptCode
  HResult CheckScriptCode(const ps::Bstr& code) override;

  // Attaches the real engine made by `factory` (AttachEngine).
  HResult AttachEngine(const std::shared_ptr<ps::IClassFactory>& factory);

  // The context values of the requests.
  const std::wstring& processName() const { return processName_; }
  std::int32_t processId() const { return processId_; }
  const std::wstring& currentUser() const { return currentUser_; }
  const std::wstring& computerName() const { return computerName_; }
  const std::wstring& languageName() const { return languageName_; }
  std::size_t pendingCount() const { return pendingTexts_.size(); }

 protected:
  // `language` names the engine in the log lines ("jscript").
  explicit CScriptEngineImpl(std::string language);
  // The interfaces of this part, after the coclass's own (QueryInterface).
  HResult QueryEngineInterface(const Uuid& iid, ps::ObjectRef& out);
  // Own IUnknown of the most derived object.
  virtual ps::ObjectRef Self() = 0;
  // Drops the references to the real engine (the final-release step).
  void ReleaseRealEngine();

  const logging::logger& log() const { return log_; }

 private:
  // The identity values of the requests, taken once at construction.
  void InitContext();
  // The document text of the script (the "url" of the request).
  std::wstring ResolveDocument();
  // A ready dispatcher, or none: with `unchecked` S_OK when checking is off
  // (no dispatcher installed or serving, no checker registered), otherwise
  // the failure that keeps a running check from being reached.
  std::shared_ptr<ScriptDispatcher> GetActiveDispatcher(HResult& unchecked);
  // Reports a blocked text to the host's site (`description` says why) and
  // closes the engine.
  void ReportDenial(const wchar_t* description);
  // A text that could not be checked: E_FAIL after ReportDenial, unless the
  // setting lets such texts run (S_OK).
  HResult BlockUnchecked(HResult why);

  logging::logger log_;
  std::string language_;
  std::uint32_t safetyOptions_ = 0;
  std::shared_ptr<ps::IActiveScript> realScript_;
  std::shared_ptr<ps::IActiveScriptParse> realParse_;
  std::shared_ptr<ps::IActiveScriptParseProcedure> realParseProcedure_;
  std::shared_ptr<ps::IActiveScriptParseProcedure2> realParseProcedure2_;
  std::list<std::shared_ptr<const std::wstring>> pendingTexts_;
  std::wstring currentUser_ = L"unknown";
  std::wstring computerName_ = L"localhost";
  std::wstring processName_ = L"unknown";
  std::wstring languageName_;
  std::int32_t processId_ = 0;
  std::mutex dispatcherLock_;
  std::shared_ptr<ScriptDispatcher> dispatcher_;
  // Why the last text CheckScriptCode refused was refused.
  const wchar_t* refusal_ = nullptr;
};

// The proxy over the real JScript engine.
class CRookJavaScript final : public CScriptEngineImpl,
                              public ps::IDispatch,
                              public IProvideClassInfo2,
                              public ISupportErrorInfo,
                              public IConnectionPointContainer,
                              public std::enable_shared_from_this<CRookJavaScript> {
 public:
  CRookJavaScript();
  ~CRookJavaScript() override;

  // A proxy with its real engine (the class factory's CreateInstance).
  static HResult Create(std::shared_ptr<CRookJavaScript>& out);

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;

  HResult SetScriptHookSite(const ps::ObjectRef& site, const std::shared_ptr<ps::IActiveScript>& engine) override;
  HResult CreateSameLanguageEngine(std::shared_ptr<CScriptEngineImpl>& out) override;

  // IDispatch of the coclass: no members.
  HResult GetTypeInfoCount(std::uint32_t& count) override;
  HResult GetTypeInfo(std::uint32_t index, std::uint32_t lcid, std::shared_ptr<ps::ITypeInfo>& out) override;
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t lcid, ps::DispId& id) override;
  HResult Invoke(ps::DispId id, std::uint32_t lcid, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                 ps::ExcepInfo* excep) override;
  HResult GetClassInfo(std::shared_ptr<ps::ITypeInfo>* info) override;
  HResult GetGUID(std::uint32_t kind, Uuid* guid) override;
  HResult InterfaceSupportsErrorInfo(const Uuid& iid) override;
  HResult FindConnectionPoint(const Uuid& iid, ps::ObjectRef* point) override;

 protected:
  ps::ObjectRef Self() override { return std::static_pointer_cast<ps::IActiveScript>(shared_from_this()); }
};

// The path of the system's JScript engine library.
std::wstring RealEngineLibraryPath();

}  // namespace norvascr
