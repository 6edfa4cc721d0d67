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
#include <vector>

#include "vesk/dispatcher.h"
#include "vesk/interfaces.h"
#include "platform/logging.h"

namespace norvascr {

class CScriptEngineImpl : public ps::IObjectSafety,
                          public ps::IActiveScript,
                          public ps::IActiveScriptEncode,
                          public ps::IActiveScriptParse,
                          public ps::IActiveScriptParseProcedure2,
                          public ps::IPersistStreamInit,
                          public ps::IActiveScriptStats,
                          public ps::IActiveScriptProperty,
                          public ps::IActiveScriptDebug,
                          public ps::IBindEventHandler,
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

  // The optional engine interfaces: each call asks the real engine for its
  // interface anew and is forwarded; an engine without it gives E_FAIL
  // (persistence, statistics) or E_NOTIMPL (the others).
  // IPersistStreamInit
  HResult GetClassID(Uuid* clsid) override;
  HResult IsDirty() override;
  HResult Load(const ps::ObjectRef& stream) override;
  HResult Save(const ps::ObjectRef& stream, bool clear_dirty) override;
  HResult GetSizeMax(std::uint64_t* size) override;
  HResult StreamInitNew() override;
  // IActiveScriptStats
  HResult GetStat(std::uint32_t id, std::uint32_t* high, std::uint32_t* low) override;
  HResult GetStatEx(const Uuid& id, std::uint32_t* high, std::uint32_t* low) override;
  HResult ResetStats() override;
  // IActiveScriptProperty
  HResult GetProperty(std::uint32_t property, const ps::Var* index, ps::Var* value) override;
  HResult SetProperty(std::uint32_t property, const ps::Var* index, const ps::Var& value) override;
  // IActiveScriptDebug
  HResult GetScriptTextAttributes(const std::wstring& code, const ps::Bstr& delimiter, std::uint32_t flags,
                                  std::vector<std::uint16_t>* attributes) override;
  HResult GetScriptletTextAttributes(const std::wstring& code, const ps::Bstr& delimiter, std::uint32_t flags,
                                     std::vector<std::uint16_t>* attributes) override;
  HResult EnumCodeContextsOfPosition(std::uint64_t source_context, std::uint32_t offset, std::uint32_t length,
                                     ps::ObjectRef* contexts) override;
  // IBindEventHandler
  HResult BindHandler(const std::wstring& event, const ps::ObjectRef& dispatch) override;
  // IActiveScriptEncode
  HResult EncodeSection(const std::wstring& in, std::wstring* out) override;
  HResult DecodeScript(const std::wstring& in, std::wstring* out) override;
  HResult GetEncodeProgId(ps::Bstr* prog_id) override;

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
  // The proxy's own look-up (the coclass's interfaces, then this part's),
  // which an aggregated proxy's QueryInterface does not reach.
  virtual HResult QueryOwnInterface(const Uuid& iid, ps::ObjectRef& out) = 0;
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
  // the failure that keeps a running check from being reached. With
  // `remake`, a kept session that its server tore down is dropped and made
  // again once before deciding.
  std::shared_ptr<ScriptDispatcher> GetActiveDispatcher(HResult& unchecked, bool remake = true);
  // Reports a blocked text to the host's site (`description` says why) and
  // closes the engine.
  void ReportDenial(const wchar_t* description);
  // A text that could not be checked: E_FAIL after ReportDenial, unless the
  // setting lets such texts run (S_OK).
  HResult BlockUnchecked(HResult why);
  // Calls `call` on the real engine's interface I, asked for now; `lacking`
  // when the engine does not answer it.
  template <class I, class Call>
  HResult Forward(HResult lacking, Call call);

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

  // A proxy with its real engine.
  static HResult Create(std::shared_ptr<CRookJavaScript>& out);
  // The class factory's CreateInstance. Without `outer` a proxy answering
  // `iid`. Inside an aggregate (`outer`, which must ask for IUnknown, else
  // CLASS_E_NOAGGREGATION) the proxy's inner IUnknown: it answers the proxy's
  // interfaces, and a reference to one of them holds the aggregate, whose
  // QueryInterface those interfaces answer with. The proxy keeps no
  // reference to `outer` (the aggregate owns the inner IUnknown).
  static HResult CreateInstance(const ps::ObjectRef& outer, const Uuid& iid, ps::ObjectRef& out);

  // The aggregate's QueryInterface when the proxy is part of one, else its own.
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override;
  HResult QueryOwnInterface(const Uuid& iid, ps::ObjectRef& out) override;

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

 private:
  class InnerUnknown;
  std::weak_ptr<ps::Object> outer_;  // the aggregate, when the proxy is part of one
};

// The path of the system's JScript engine library.
std::wstring RealEngineLibraryPath();

}  // namespace norvascr
