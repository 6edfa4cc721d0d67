// The engine proxy: construction over the real engine, interface look-up,
// object safety and the forwarding of the scripting calls.
#include "vesk/engine_proxy.h"

#include <sstream>

#include "global_object.h"
#include "log_text.h"
#include "module_state.h"
#include "site_wrapper.h"

namespace norvascr {

namespace hresult = platform::hresult;

namespace {

// The names of AddNamedItem's flags, in the order the log writes them.
std::string FlagNames(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const char*> kNames[] = {
      {ps::kItemCodeOnly, "SCRIPTITEM_CODEONLY"},         {ps::kItemGlobalMembers, "SCRIPTITEM_GLOBALMEMBERS"},
      {ps::kItemIsPersistent, "SCRIPTITEM_ISPERSISTENT"}, {ps::kItemIsSource, "SCRIPTITEM_ISSOURCE"},
      {ps::kItemIsVisible, "SCRIPTITEM_ISVISIBLE"},       {ps::kItemNoCode, "SCRIPTITEM_NOCODE"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    // The table's order decides, not the caller's: visible combined with source gives
    // "SCRIPTITEM_ISSOURCE | SCRIPTITEM_ISVISIBLE". A bit without an entry adds nothing, and flags
    // of 0 give an empty text.
    if (!(flags & bit)) continue;
    if (!text.empty()) text += " | ";
    text += name;
  }
  return text;
}

}  // namespace

std::wstring RealEngineLibraryPath() { return ps::SystemEngineLibrary(ps::kJScriptLibrary); }

// Makes a proxy with no engine behind it. AttachEngine, or Clone on the new proxy, has to fill
// realScript_ before scripting calls can be forwarded; until then they fail.
CScriptEngineImpl::CScriptEngineImpl(std::string language)
    : log_(logging::log_manager::default_manager().get_logger("script")), language_(std::move(language)) {
  InitContext();
  // Taken last: if InitContext raised an exception the destructor would not run, and a lock taken
  // before it would never be given back.
  ModuleLock(true);
}

CScriptEngineImpl::~CScriptEngineImpl() { ModuleLock(false); }

// Drops all four references together, since the parse interfaces belong to the same engine as
// realScript_ and one left behind could keep that engine alive. Clone uses it to discard a spare
// engine, the JScript proxy's destructor to fix the order of release.
void CScriptEngineImpl::ReleaseRealEngine() {
  realScript_.reset();
  realParse_.reset();
  realParseProcedure_.reset();
  realParseProcedure2_.reset();
}

// Creates the real engine and keeps its interfaces for forwarding. Only IActiveScript is required;
// the parse interfaces may stay null, and the methods that use them test for that. The result of
// CreateInstance is not consulted: what counts is whether the object yields an IActiveScript, and
// if not the answer is kPointer.
HResult CScriptEngineImpl::AttachEngine(const std::shared_ptr<ps::IClassFactory>& factory) {
  realScript_.reset();
  ps::ObjectRef object;
  if (factory) factory->CreateInstance(nullptr, ps::IActiveScript::kIid, object);
  realScript_ = ps::Query<ps::IActiveScript>(object);
  if (!realScript_) return hresult::kPointer;
  realParse_ = ps::Query<ps::IActiveScriptParse>(realScript_);
  // What GetInterfaceSafetyOptions reports as enabled until SetInterfaceSafetyOptions changes it.
  safetyOptions_ = 3;
  realParseProcedure_ = ps::Query<ps::IActiveScriptParseProcedure>(realScript_);
  realParseProcedure2_ = ps::Query<ps::IActiveScriptParseProcedure2>(realScript_);
  ps::Var name;
  // Goes through the proxy's own GetProperty, which forwards to realScript_ and so works only
  // after that is set. An engine without properties, or one giving an empty name, leaves
  // languageName_ as it was and does not fail the attachment.
  if (hresult::Succeeded(GetProperty(ps::kPropertyName, nullptr, &name))) {
    std::wstring text;
    if (hresult::Succeeded(ps::ToText(name, text)) && !text.empty()) languageName_ = text;
  }
  return hresult::kOk;
}

// Answers the listed interfaces with the proxy itself, without asking whether the real engine has
// them; where it does not, the caller learns so from the result of the forwarded call.
HResult CScriptEngineImpl::QueryEngineInterface(const Uuid& iid, ps::ObjectRef& out) {
  out.reset();
  const ps::ObjectRef self = Self();
  // An interface the proxy implements has to be listed here. If it were left out, the look-up
  // would fall through to the real engine and hand out its interface, and calls on that would
  // bypass the proxy.
  static constexpr Uuid kOwn[] = {ps::kIidUnknown,
                                  ps::IObjectSafety::kIid,
                                  ps::IActiveScript::kIid,
                                  ps::IActiveScriptEncode::kIid,
                                  ps::IActiveScriptParse::kIid,
                                  ps::IActiveScriptParseProcedure::kIid,
                                  ps::IActiveScriptParseProcedure2::kIid,
                                  ps::IActiveScriptStats::kIid,
                                  ps::IPersistStreamInit::kIid,
                                  ps::IActiveScriptDebug::kIid,
                                  ps::IBindEventHandler::kIid,
                                  ps::IActiveScriptProperty::kIid,
                                  ICheckScriptCode::kIid};
  for (const Uuid& own : kOwn) {
    if (iid == own) {
      out = self;
      return hresult::kOk;
    }
  }
  // Anything else is the real engine's own interface.
  if (!realScript_) return hresult::kNoInterface;
  // The caller gets a direct reference to the real engine here, so calls made on it are neither
  // logged nor forwarded by this class.
  const HResult r = realScript_->QueryInterface(iid, out);
  NORVA_LOG_TEXT(log_, 500, "query " << language_ << " internal interface: " << GuidText(iid) << ", hr=0x" << Hex(r));
  return r;
}

// The options are one value for the whole proxy; the interface asked about only has to exist. Once
// both pointers are known to be valid they are written on every path, with zeros on failure.
HResult CScriptEngineImpl::GetInterfaceSafetyOptions(const Uuid& iid, std::uint32_t* supported,
                                                     std::uint32_t* enabled) {
  if (!supported || !enabled) return hresult::kPointer;
  ps::ObjectRef answer;
  // QueryOwnInterface and not QueryInterface, because inside an aggregate the latter would ask the
  // outer object about its interfaces instead of the proxy's.
  const HResult r = QueryOwnInterface(iid, answer);
  if (hresult::Failed(r) || !answer) {
    *supported = 0;
    *enabled = 0;
    // A look-up that succeeds without giving an object counts as a missing interface, so the
    // caller never sees success beside zeroed options.
    return hresult::Failed(r) ? r : hresult::kNoInterface;
  }
  *supported = 15;
  *enabled = safetyOptions_;
  return hresult::kOk;
}

// Changes the value that GetInterfaceSafetyOptions reports. It is kept in the proxy; neither
// method passes it to the real engine.
HResult CScriptEngineImpl::SetInterfaceSafetyOptions(const Uuid& iid, std::uint32_t mask, std::uint32_t options) {
  ps::ObjectRef answer;
  if (hresult::Failed(QueryOwnInterface(iid, answer)) || !answer) return hresult::kNoInterface;
  // Only the low four bits exist, matching the 15 reported as supported. A mask of 16 is refused
  // as a whole and changes nothing.
  if (mask & ~15u) return hresult::kFail;
  // Bits outside the mask keep their value, and option bits outside it are ignored. From 3, mask 2
  // with options 0 gives (3 & ~2) | 0 = 1; mask 2 with options 8 gives 1 as well.
  safetyOptions_ = (safetyOptions_ & ~mask) | (options & mask);
  return hresult::kOk;
}

// Puts a wrapper between the engine and the host's site, so that the engine's calls to its site
// arrive at the wrapper first.
HResult CScriptEngineImpl::SetScriptSite(const std::shared_ptr<ps::IActiveScriptSite>& site) {
  NORVA_LOG_TEXT(log_, 500, "set script site " << static_cast<const void*>(site.get()));
  if (!realScript_) return hresult::kPointer;
  auto wrapper = CActiveScriptSite::Create(site);
  const HResult r = realScript_->SetScriptSite(std::static_pointer_cast<ps::IActiveScriptSite>(wrapper));
  // The hook is given the same wrapper the engine received, and only after the engine accepted it;
  // a refused site leaves no hook behind. SetScriptHookSite is supplied by the language's own
  // proxy.
  if (hresult::Succeeded(r)) SetScriptHookSite(std::static_pointer_cast<ps::IActiveScriptSite>(wrapper), realScript_);
  return r;
}

HResult CScriptEngineImpl::GetScriptSite(const Uuid& iid, ps::ObjectRef* out) {
  NORVA_LOG_TEXT(log_, 500, "get script site");
  if (!out) return hresult::kPointer;
  if (!realScript_) return hresult::kPointer;
  // The real engine was given the wrapper by SetScriptSite, so this look-up reaches the wrapper
  // and not the host's site directly.
  return realScript_->GetScriptSite(iid, out);
}

// As in the other getters below, a missing out pointer and a missing engine both give kPointer, so
// the code alone does not tell which it was.
HResult CScriptEngineImpl::GetScriptState(ps::ScriptState* state) {
  NORVA_LOG_TEXT(log_, 500, "get state");
  if (!state) return hresult::kPointer;
  if (!realScript_) return hresult::kPointer;
  return realScript_->GetScriptState(state);
}

HResult CScriptEngineImpl::Close() {
  NORVA_LOG_TEXT(log_, 500, "close script");
  if (!realScript_) return hresult::kPointer;
  // Closes the engine without releasing it: realScript_ stays set, and later calls still reach the
  // engine and get its own answers.
  return realScript_->Close();
}

HResult CScriptEngineImpl::AddNamedItem(const std::wstring& name, std::uint32_t flags) {
  NORVA_LOG_TEXT(log_, 500, "add named item '" << name << "', flags=" << FlagNames(flags));
  if (!realScript_) return hresult::kPointer;
  return realScript_->AddNamedItem(name, flags);
}

HResult CScriptEngineImpl::AddTypeLib(const Uuid& lib, std::uint32_t major, std::uint32_t minor, std::uint32_t flags) {
  NORVA_LOG_TEXT(log_, 500, "add type lib");
  if (!realScript_) return hresult::kPointer;
  return realScript_->AddTypeLib(lib, major, minor, flags);
}

HResult CScriptEngineImpl::GetScriptDispatch(const std::wstring* item, ps::ObjectRef* out) {
  // The empty text stands in for a null item in the log only. The engine gets the null pointer
  // itself, which asks for the global object and not for an item with an empty name.
  NORVA_LOG_TEXT(log_, 500, "get script dispatch '" << (item ? *item : std::wstring()) << "'");
  if (!out) return hresult::kPointer;
  if (!realScript_) return hresult::kPointer;
  return realScript_->GetScriptDispatch(item, out);
}

HResult CScriptEngineImpl::GetCurrentScriptThreadID(std::uint32_t* id) {
  NORVA_LOG_TEXT(log_, 500, "get current script thread id");
  if (!id) return hresult::kPointer;
  if (!realScript_) return hresult::kPointer;
  return realScript_->GetCurrentScriptThreadID(id);
}

HResult CScriptEngineImpl::GetScriptThreadID(std::uint32_t os_thread, std::uint32_t* id) {
  NORVA_LOG_TEXT(log_, 500, "get script thread id");
  if (!id) return hresult::kPointer;
  if (!realScript_) return hresult::kPointer;
  return realScript_->GetScriptThreadID(os_thread, id);
}

HResult CScriptEngineImpl::GetScriptThreadState(std::uint32_t id, std::int32_t* state) {
  NORVA_LOG_TEXT(log_, 500, "get script thread state");
  if (!state) return hresult::kPointer;
  if (!realScript_) return hresult::kPointer;
  return realScript_->GetScriptThreadState(id, state);
}

HResult CScriptEngineImpl::InterruptScriptThread(std::uint32_t id, const ps::ExcepInfo* excep, std::uint32_t flags) {
  NORVA_LOG_TEXT(log_, 500, "interrrupt script thread");
  if (!realScript_) return hresult::kPointer;
  return realScript_->InterruptScriptThread(id, excep, flags);
}

// Builds a second proxy around a clone of the real engine. No site wrapper or hook is set up for
// it here; that happens when the host calls SetScriptSite on the clone.
HResult CScriptEngineImpl::Clone(std::shared_ptr<ps::IActiveScript>* out) {
  if (!out) return hresult::kPointer;
  out->reset();
  if (!realScript_) return hresult::kPointer;
  std::shared_ptr<CScriptEngineImpl> clone;
  // The virtual call picks the proxy class of the same language. For JScript it runs Create, so
  // the new proxy arrives with a fresh engine attached and its language name already read.
  const HResult made = CreateSameLanguageEngine(clone);
  if (hresult::Failed(made) || !clone) return hresult::Failed(made) ? made : hresult::kPointer;
  // That fresh engine is not wanted, only the proxy around it. It is let go before the real engine
  // is cloned, so the two never exist side by side.
  clone->ReleaseRealEngine();
  // Copied and not moved: this proxy keeps its pending texts, and the clone gets them in the same
  // order.
  clone->pendingTexts_.insert(clone->pendingTexts_.end(), pendingTexts_.begin(), pendingTexts_.end());
  std::shared_ptr<ps::IActiveScript> real;
  realScript_->Clone(&real);
  // The pointer decides, not the HRESULT of the engine's Clone. On this path the half-built proxy
  // is destroyed on return and the caller's pointer stays empty.
  if (!real) return hresult::kPointer;
  clone->realScript_ = real;
  // The parse interfaces are asked of the cloned engine anew. Copying this proxy's own would send
  // the clone's texts to the original engine.
  clone->realParse_ = ps::Query<ps::IActiveScriptParse>(real);
  clone->realParseProcedure_ = ps::Query<ps::IActiveScriptParseProcedure>(real);
  clone->realParseProcedure2_ = ps::Query<ps::IActiveScriptParseProcedure2>(real);
  NORVA_LOG_TEXT(log_, 500, "clone script " << static_cast<const void*>(clone.get()));
  *out = ps::Query<ps::IActiveScript>(clone->Self());
  return *out ? hresult::kOk : hresult::kPointer;
}

HResult CScriptEngineImpl::InitNew() {
  NORVA_LOG_TEXT(log_, 500, "init new");
  // Texts pending from before the reset are dropped even when there is no parse interface and the
  // call then fails.
  pendingTexts_.clear();
  if (!realParse_) return hresult::kPointer;
  return realParse_->InitNew();
}

HResult CScriptEngineImpl::ParseProcedureText(const ps::Bstr& code, const ps::Bstr& formal_params,
                                              const ps::Bstr& procedure_name, const ps::Bstr& item_name,
                                              const ps::ObjectRef& context, const ps::Bstr& delimiter,
                                              std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                                              ps::ObjectRef* dispatch) {
  // Missing strings become empty in the log only; the engine is passed the optional values as they
  // came.
  NORVA_LOG_TEXT(log_, 500,
                 "name '" << procedure_name.value_or(L"") << "', parse procedure text " << code.value_or(L""));
  // The newer interface derives from the older, so one pointer type serves both and the call below
  // is the same. The raw pointer is valid because the members hold the references. An engine with
  // neither gives kFail.
  ps::IActiveScriptParseProcedure* real = realParseProcedure2_ ? realParseProcedure2_.get() : realParseProcedure_.get();
  if (!real) return hresult::kFail;
  return real->ParseProcedureText(code, formal_params, procedure_name, item_name, context, delimiter, cookie, line,
                                  flags, dispatch);
}

template <class I, class Call>
HResult CScriptEngineImpl::Forward(HResult lacking, Call call) {
  if (!realScript_) return hresult::kPointer;
  // Held in a local for the length of the call, so the interface cannot go away while the engine
  // is working in it.
  const std::shared_ptr<I> real = ps::Query<I>(realScript_);
  if (!real) return lacking;
  return call(*real);
}

// The InitNew of IPersistStreamInit, under a name of its own because the class also has the
// InitNew of IActiveScriptParse. This one leaves pendingTexts_ alone.
HResult CScriptEngineImpl::StreamInitNew() {
  NORVA_LOG_TEXT(log_, 500, "stream init new");
  return Forward<ps::IPersistStreamInit>(hresult::kFail, [&](auto& real) { return real.StreamInitNew(); });
}

HResult CScriptEngineImpl::IsDirty() {
  NORVA_LOG_TEXT(log_, 500, "is dirty");
  return Forward<ps::IPersistStreamInit>(hresult::kFail, [&](auto& real) { return real.IsDirty(); });
}

// The class reported is whatever the real engine gives; the proxy does not put an identifier of
// its own in its place.
HResult CScriptEngineImpl::GetClassID(Uuid* clsid) {
  NORVA_LOG_TEXT(log_, 500, "get class id");
  return Forward<ps::IPersistStreamInit>(hresult::kFail, [&](auto& real) { return real.GetClassID(clsid); });
}

HResult CScriptEngineImpl::Load(const ps::ObjectRef& stream) {
  NORVA_LOG_TEXT(log_, 500, "load " << static_cast<const void*>(stream.get()));
  return Forward<ps::IPersistStreamInit>(hresult::kFail, [&](auto& real) { return real.Load(stream); });
}

HResult CScriptEngineImpl::Save(const ps::ObjectRef& stream, bool clear_dirty) {
  NORVA_LOG_TEXT(log_, 500, "save " << static_cast<const void*>(stream.get()));
  return Forward<ps::IPersistStreamInit>(hresult::kFail, [&](auto& real) { return real.Save(stream, clear_dirty); });
}

HResult CScriptEngineImpl::GetSizeMax(std::uint64_t* size) {
  NORVA_LOG_TEXT(log_, 500, "get max size");
  return Forward<ps::IPersistStreamInit>(hresult::kFail, [&](auto& real) { return real.GetSizeMax(size); });
}

HResult CScriptEngineImpl::GetStat(std::uint32_t id, std::uint32_t* high, std::uint32_t* low) {
  NORVA_LOG_TEXT(log_, 500, "get stat");
  return Forward<ps::IActiveScriptStats>(hresult::kFail, [&](auto& real) { return real.GetStat(id, high, low); });
}

HResult CScriptEngineImpl::GetStatEx(const Uuid& id, std::uint32_t* high, std::uint32_t* low) {
  NORVA_LOG_TEXT(log_, 500, "get stat ex");
  return Forward<ps::IActiveScriptStats>(hresult::kFail, [&](auto& real) { return real.GetStatEx(id, high, low); });
}

HResult CScriptEngineImpl::ResetStats() {
  NORVA_LOG_TEXT(log_, 500, "reset stats");
  return Forward<ps::IActiveScriptStats>(hresult::kFail, [&](auto& real) { return real.ResetStats(); });
}

// Also called by AttachEngine to read the engine's name, where kNotImpl merely means that the name
// stays unchanged.
HResult CScriptEngineImpl::GetProperty(std::uint32_t property, const ps::Var* index, ps::Var* value) {
  return Forward<ps::IActiveScriptProperty>(hresult::kNotImpl,
                                            [&](auto& real) { return real.GetProperty(property, index, value); });
}

HResult CScriptEngineImpl::SetProperty(std::uint32_t property, const ps::Var* index, const ps::Var& value) {
  return Forward<ps::IActiveScriptProperty>(hresult::kNotImpl,
                                            [&](auto& real) { return real.SetProperty(property, index, value); });
}

// QueryEngineInterface hands out IActiveScriptDebug whatever the engine supports, so a host finds
// out only here, through kNotImpl, that debugging is lacking. The same goes for the next two
// methods.
HResult CScriptEngineImpl::GetScriptTextAttributes(const std::wstring& code, const ps::Bstr& delimiter,
                                                   std::uint32_t flags, std::vector<std::uint16_t>* attributes) {
  return Forward<ps::IActiveScriptDebug>(hresult::kNotImpl, [&](auto& real) {
    return real.GetScriptTextAttributes(code, delimiter, flags, attributes);
  });
}

HResult CScriptEngineImpl::GetScriptletTextAttributes(const std::wstring& code, const ps::Bstr& delimiter,
                                                      std::uint32_t flags, std::vector<std::uint16_t>* attributes) {
  return Forward<ps::IActiveScriptDebug>(hresult::kNotImpl, [&](auto& real) {
    return real.GetScriptletTextAttributes(code, delimiter, flags, attributes);
  });
}

HResult CScriptEngineImpl::EnumCodeContextsOfPosition(std::uint64_t source_context, std::uint32_t offset,
                                                      std::uint32_t length, ps::ObjectRef* contexts) {
  return Forward<ps::IActiveScriptDebug>(hresult::kNotImpl, [&](auto& real) {
    return real.EnumCodeContextsOfPosition(source_context, offset, length, contexts);
  });
}

// Like the debugging and property calls, kNotImpl here says that the engine lacks the interface,
// while kPointer says that there is no engine.
HResult CScriptEngineImpl::BindHandler(const std::wstring& event, const ps::ObjectRef& dispatch) {
  return Forward<ps::IBindEventHandler>(hresult::kNotImpl, [&](auto& real) { return real.BindHandler(event, dispatch); });
}

HResult CScriptEngineImpl::EncodeSection(const std::wstring& in, std::wstring* out) {
  NORVA_LOG_TEXT(log_, 500, "encode section");
  return Forward<ps::IActiveScriptEncode>(hresult::kNotImpl, [&](auto& real) { return real.EncodeSection(in, out); });
}

HResult CScriptEngineImpl::DecodeScript(const std::wstring& in, std::wstring* out) {
  NORVA_LOG_TEXT(log_, 500, "decode section");
  return Forward<ps::IActiveScriptEncode>(hresult::kNotImpl, [&](auto& real) { return real.DecodeScript(in, out); });
}

HResult CScriptEngineImpl::GetEncodeProgId(ps::Bstr* prog_id) {
  NORVA_LOG_TEXT(log_, 500, "get encode progid");
  return Forward<ps::IActiveScriptEncode>(hresult::kNotImpl, [&](auto& real) { return real.GetEncodeProgId(prog_id); });
}

// ---------------------------------------------------------------------------
// The JScript proxy.

CRookJavaScript::CRookJavaScript() : CScriptEngineImpl("jscript") {}

// Done here and not left to the members: the base destructor's body gives up the module lock
// before its members are destroyed, so the engine would otherwise be released after the unlock.
CRookJavaScript::~CRookJavaScript() { ReleaseRealEngine(); }

// Makes a proxy with the system's JScript engine attached. `out` is set only as the last step, so
// on failure it is empty and the partly built proxy is destroyed.
HResult CRookJavaScript::Create(std::shared_ptr<CRookJavaScript>& out) {
  out.reset();
  // Made before the library is loaded because the failure messages below go to the proxy's logger.
  auto proxy = std::make_shared<CRookJavaScript>();
  // The real engine's library, loaded once by full path and kept.
  auto library = ps::LoadLibrary(RealEngineLibraryPath());
  if (!library) {
    NORVA_LOG_TEXT(proxy->log(), 100, "the module " << ps::kJScriptLibrary << " not loaded");
    return hresult::kFail;
  }
  auto get = reinterpret_cast<ps::DllGetClassObjectFn>(library->Symbol("DllGetClassObject"));
  if (!get) {
    NORVA_LOG_TEXT(proxy->log(), 100, "could not load DllGetClassObject function");
    return hresult::kFail;
  }
  ps::ObjectRef object;
  // Asks the library for its factory directly. Creating the class by its identifier in the
  // ordinary way could lead back to this module, which registers itself in the engine's place.
  if (hresult::Failed(get(ps::kClsidJScript, ps::IClassFactory::kIid, object))) return hresult::kFail;
  auto factory = ps::Query<ps::IClassFactory>(object);
  if (!factory) return hresult::kFail;
  const HResult r = proxy->AttachEngine(factory);
  if (hresult::Failed(r)) return r;
  out = std::move(proxy);
  return hresult::kOk;
}

// The proxy's IUnknown inside an aggregate: the aggregate owns it, and it
// owns the proxy. The proxy's interfaces it hands out share the aggregate's
// ownership, as an AddRef of an aggregated interface counts for the
// aggregate; the real engine's own interfaces are handed on as they are.
class CRookJavaScript::InnerUnknown final : public ps::Object, public std::enable_shared_from_this<InnerUnknown> {
 public:
  explicit InnerUnknown(std::shared_ptr<CRookJavaScript> proxy) : proxy_(std::move(proxy)) {}
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    // The aggregate needs this object itself as the IUnknown through which it controls the proxy,
    // so this is the one request not passed on.
    if (iid == ps::kIidUnknown) {
      out = shared_from_this();
      return hresult::kOk;
    }
    // Has to be QueryOwnInterface: the proxy's QueryInterface asks the aggregate, which may well
    // ask this object again, without end.
    const HResult r = proxy_->QueryOwnInterface(iid, out);
    // Tells the proxy's own interfaces from the real engine's by comparing the object returned
    // with the proxy; only the former are rewrapped.
    if (hresult::Succeeded(r) && out && out == proxy_->Self()) {
      // The aliasing constructor: the result points at the proxy but counts as a reference to the
      // aggregate. If the aggregate is already gone, the plain reference to the proxy stays.
      if (const ps::ObjectRef outer = proxy_->outer_.lock()) out = ps::ObjectRef(outer, out.get());
    }
    return r;
  }

 private:
  const std::shared_ptr<CRookJavaScript> proxy_;
};

HResult CRookJavaScript::CreateInstance(const ps::ObjectRef& outer, const Uuid& iid, ps::ObjectRef& out) {
  out.reset();
  // COM's rule for aggregation: the outer object may ask only for IUnknown at creation, because
  // any other interface would already delegate to it.
  if (outer && iid != ps::kIidUnknown) return ps::hr::kNoAggregation;
  std::shared_ptr<CRookJavaScript> proxy;
  const HResult r = Create(proxy);
  if (hresult::Failed(r)) return r;
  // With no outer object QueryInterface answers from the proxy itself. If the interface is
  // refused, nothing else holds the proxy and it is destroyed on return.
  if (!outer) return proxy->QueryInterface(iid, out);
  // Kept as a weak reference, seen in the lock() calls. The aggregate owns the inner object and
  // that owns the proxy, so a strong one would close a cycle and none of the three would be freed.
  proxy->outer_ = outer;
  out = std::make_shared<InnerUnknown>(std::move(proxy));
  return hresult::kOk;
}

// Delegating to the aggregate keeps COM identity: a client gets the same answers from the proxy's
// interfaces as from the outer object.
HResult CRookJavaScript::QueryInterface(const Uuid& iid, ps::ObjectRef& out) {
  // A proxy outlived by nobody of its aggregate answers for itself.
  if (const ps::ObjectRef outer = outer_.lock()) return outer->QueryInterface(iid, out);
  return QueryOwnInterface(iid, out);
}

HResult CRookJavaScript::QueryOwnInterface(const Uuid& iid, ps::ObjectRef& out) {
  // Tested before the base class's list, which does not have these: they would fall through to the
  // real engine, and a client asking for IDispatch would get the engine's instead of the proxy's.
  if (iid == kIidRookJavaScript || iid == ps::IDispatch::kIid || iid == IProvideClassInfo2::kIid ||
      iid == ISupportErrorInfo::kIid || iid == IConnectionPointContainer::kIid) {
    out = Self();
    return hresult::kOk;
  }
  return QueryEngineInterface(iid, out);
}

HResult CRookJavaScript::CreateSameLanguageEngine(std::shared_ptr<CScriptEngineImpl>& out) {
  std::shared_ptr<CRookJavaScript> proxy;
  const HResult r = Create(proxy);
  // Create empties its argument on failure, so `out` is null whenever the result is a failure.
  out = proxy;
  return r;
}

// Called by SetScriptSite with the wrapper as `site`. Self() goes along with the plain reference
// to supply an owning one.
HResult CRookJavaScript::SetScriptHookSite(const ps::ObjectRef& site,
                                           const std::shared_ptr<ps::IActiveScript>& engine) {
  return InstallJScriptHook(*this, Self(), site, engine);
}

HResult CRookJavaScript::GetTypeInfoCount(std::uint32_t& count) {
  count = 1;
  return hresult::kOk;
}

HResult CRookJavaScript::GetTypeInfo(std::uint32_t index, std::uint32_t, std::shared_ptr<ps::ITypeInfo>& out) {
  // Matches the count of 1 above: index 0 is the only one there is.
  if (index != 0) return static_cast<HResult>(0x8002000Bu);  // DISP_E_BADINDEX
  out = TypeInfoOf(kIidRookJavaScript);
  return hresult::kOk;
}

// The interface has no members, so no name resolves and Invoke below finds no member either.
HResult CRookJavaScript::GetIDsOfNames(const std::wstring&, std::uint32_t, ps::DispId& id) {
  id = ps::kDispIdUnknown;
  return ps::hr::kUnknownName;
}

HResult CRookJavaScript::Invoke(ps::DispId, std::uint32_t, std::uint16_t, ps::DispParams&, ps::Var*, ps::ExcepInfo*) {
  return ps::hr::kMemberNotFound;
}

// Names the system's JScript class, while GetTypeInfo names the proxy's own interface, so a host
// asking for the class sees the one it meant to create.
HResult CRookJavaScript::GetClassInfo(std::shared_ptr<ps::ITypeInfo>* info) {
  if (!info) return hresult::kPointer;
  *info = TypeInfoOf(ps::kClsidJScript);
  return hresult::kOk;
}

HResult CRookJavaScript::GetGUID(std::uint32_t kind, Uuid* guid) {
  if (!guid) return hresult::kPointer;
  *guid = Uuid{};
  // No kind yields a GUID: 1 is accepted as a kind but fails, another number is an invalid
  // argument. The zeroed GUID is written in both cases.
  return kind == 1 ? hresult::kFail : hresult::kInvalidArg;
}

HResult CRookJavaScript::InterfaceSupportsErrorInfo(const Uuid& iid) {
  // kFalse is itself a success code, so a caller has to compare with kOk; Succeeded() would accept
  // both answers.
  return iid == kIidRookJavaScript ? hresult::kOk : hresult::kFalse;
}

HResult CRookJavaScript::FindConnectionPoint(const Uuid&, ps::ObjectRef* point) {
  // The class offers no connection points. The pointer may be null, and is otherwise emptied so
  // that no stale object remains beside the failure.
  if (point) point->reset();
  return ps::hr::kNoConnection;
}

}  // namespace norvascr
