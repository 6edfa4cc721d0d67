// The JScript engine: an active-scripting engine over Duktape, served as an
// in-process server (jscript.so) under the JScript class identifier.
//
// Script values cross to the host as Vars: primitives as VARIANTs, objects
// and functions as dispatch objects of the engine. Host objects (the named
// items the site hands out) appear to scripts as Proxy objects whose members
// are read through IDispatch (a member that cannot be read as a property is
// a method) and which can be called (member 0) through IDispatchEx with the
// script's `this` as the named argument DISPID_THIS.
//
// Duktape reports errors by longjmp, so every C function that scripts call
// finishes its C++ work in an inner scope and raises the script error after
// it; C++ exceptions never cross a Duktape frame.
//
// What the engine's parts share. The parts: the engine object, its states
// and the module's entry points (jscript.cpp), parsing and running script
// text with the errors it reports (jscript_run.cpp), the values that cross
// between Duktape and the host (jscript_values.cpp), script objects as
// dispatch objects (jscript_object.cpp), and the host objects and named
// items scripts reach (jscript_host.cpp).
#pragma once

#include <duktape.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripting.h"

namespace platform::scripting::jscript {

constexpr wchar_t kLanguageName[] = L"JScript";

// Duktape keeps strings as CESU-8 (a surrogate is a 3-byte sequence of its
// own); these convert from and to the host's wide text, keeping unpaired
// surrogates as they are.
std::string ToDuk(std::wstring_view text);
std::wstring FromDuk(const char* data, std::size_t size);
std::wstring DukString(duk_context* ctx, duk_idx_t index);

// The text of the error value on top of the stack (which it replaces).
std::wstring ErrorMessage(duk_context* ctx);

// The state behind one engine: the Duktape heap and what scripts reach
// through it. Dispatch objects of the engine hold it weakly: once the engine
// is gone they answer E_UNEXPECTED.
struct Core : std::enable_shared_from_this<Core> {
  duk_context* ctx = nullptr;
  std::shared_ptr<IActiveScriptSite> site;
  ScriptState state = kStateUninitialized;
  std::uint32_t thread_id = 0;
  int depth = 0;  // nesting of script runs on the stack

  struct Item {
    std::wstring name;
    std::uint32_t flags = 0;
    bool bound = false;
  };
  std::vector<Item> items;
  std::vector<ObjectRef> host_objects;  // indexed by the proxies' hidden "ref"
  std::map<std::wstring, DispId> member_ids;
  std::vector<std::wstring> member_names;  // member id - kFirstMemberId
  std::uint32_t next_stash_key = 1;

  static constexpr DispId kFirstMemberId = 1000;

  ~Core() {
    if (ctx) duk_destroy_heap(ctx);
  }

  DispId MemberId(const std::wstring& name) {
    auto [it, added] = member_ids.emplace(name, kFirstMemberId + static_cast<DispId>(member_names.size()));
    if (added) member_names.push_back(name);
    return it->second;
  }
  const std::wstring* MemberName(DispId id) const {
    if (id < kFirstMemberId || static_cast<std::size_t>(id - kFirstMemberId) >= member_names.size()) return nullptr;
    return &member_names[static_cast<std::size_t>(id - kFirstMemberId)];
  }
};

void PushVar(Core& core, const std::shared_ptr<Core>& self, const Var& v);
Var ToVar(const std::shared_ptr<Core>& core, duk_idx_t index);

// Runs `fn` on the Duktape stack under a protected call; a script error
// leaves its message in `error`. `fn` must hold no C++ object with a
// destructor across a Duktape call that may throw.
template <class F>
bool Protected(duk_context* ctx, duk_idx_t nargs, duk_idx_t nrets, F& fn, std::wstring* error) {
  const duk_int_t rc = duk_safe_call(
      ctx, [](duk_context* c, void* udata) -> duk_ret_t { return (*static_cast<F*>(udata))(c); }, &fn, nargs, nrets);
  if (rc != DUK_EXEC_SUCCESS) {
    if (error) *error = ErrorMessage(ctx);
    // The error value stands in the first result slot; the others are undefined.
    return false;
  }
  return true;
}

// A script object (or the global object) as a dispatch object.
class ScriptObject final : public IDispatchEx, public std::enable_shared_from_this<ScriptObject> {
 public:
  // `key` names the object in the heap stash; 0 is the global object.
  ScriptObject(std::weak_ptr<Core> core, std::uint32_t key) : core_(std::move(core)), key_(key) {}
  ~ScriptObject() override {
    auto core = core_.lock();
    if (!core || key_ == 0) return;
    duk_push_heap_stash(core->ctx);
    duk_del_prop_index(core->ctx, -1, key_);
    duk_pop(core->ctx);
  }
  std::uint32_t key() const { return key_; }
  bool BelongsTo(const std::shared_ptr<Core>& core) const { return core_.lock() == core; }

  // Pushes the object this wraps.
  void Push(Core& core) const {
    if (key_ == 0) {
      duk_push_global_object(core.ctx);
    } else {
      duk_push_heap_stash(core.ctx);
      duk_get_prop_index(core.ctx, -1, key_);
      duk_remove(core.ctx, -2);
    }
  }

  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    return QueryAsSelf(shared_from_this(), iid, {IDispatch::kIid, IDispatchEx::kIid}, out);
  }
  HResult GetTypeInfoCount(std::uint32_t& count) override {
    count = 0;
    return hresult::kOk;
  }
  HResult GetTypeInfo(std::uint32_t, std::uint32_t, std::shared_ptr<ITypeInfo>& out) override {
    out.reset();
    return hresult::kNotImpl;
  }
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t, DispId& id) override {
    return GetDispID(name, kNameCaseSensitive, id);
  }
  HResult Invoke(DispId id, std::uint32_t lcid, std::uint16_t flags, DispParams& params, Var* result,
                 ExcepInfo* excep) override {
    return InvokeEx(id, lcid, flags, params, result, excep, nullptr);
  }
  HResult GetDispID(const std::wstring& name, std::uint32_t, DispId& id) override;
  HResult InvokeEx(DispId id, std::uint32_t lcid, std::uint16_t flags, DispParams& params, Var* result,
                   ExcepInfo* excep, const ObjectRef& caller) override;
  HResult DeleteMemberByName(const std::wstring&, std::uint32_t) override { return hresult::kNotImpl; }
  HResult DeleteMemberByDispID(DispId) override { return hresult::kNotImpl; }
  HResult GetMemberProperties(DispId, std::uint32_t, std::uint32_t&) override { return hresult::kNotImpl; }
  HResult GetMemberName(DispId id, Bstr& name) override {
    auto core = core_.lock();
    const std::wstring* found = core ? core->MemberName(id) : nullptr;
    if (!found) return hr::kMemberNotFound;
    name = *found;
    return hresult::kOk;
  }
  HResult GetNextDispID(std::uint32_t, DispId, DispId&) override { return hresult::kNotImpl; }
  HResult GetNameSpaceParent(ObjectRef& parent) override {
    parent.reset();
    return hresult::kNotImpl;
  }

 private:
  std::weak_ptr<Core> core_;
  std::uint32_t key_;
};

// The engine's core, for the C functions scripts call; null once the engine
// is closed (a closed engine reaches no host object).
std::shared_ptr<Core> SharedCore(duk_context* ctx);

// Pushes the Proxy for a host object (the same one each time).
void PushHostObject(Core& core, const ObjectRef& object);

// The engine object.
class Engine final : public IActiveScript,
                     public IActiveScriptParse,
                     public IActiveScriptParseProcedure2,
                     public IActiveScriptProperty,
                     public std::enable_shared_from_this<Engine> {
 public:
  Engine();

  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    if (iid == kIidUnknown || iid == IActiveScript::kIid || iid == IActiveScriptParse::kIid ||
        iid == IActiveScriptParseProcedure::kIid || iid == IActiveScriptParseProcedure2::kIid ||
        iid == IActiveScriptProperty::kIid) {
      out = std::static_pointer_cast<IActiveScript>(shared_from_this());
      return hresult::kOk;
    }
    out.reset();
    return hresult::kNoInterface;
  }

  // IActiveScript
  HResult SetScriptSite(const std::shared_ptr<IActiveScriptSite>& site) override {
    if (!site) return hresult::kPointer;
    if (core_->state == kStateClosed) return hresult::kUnexpected;
    core_->site = site;
    if (core_->state == kStateUninitialized) core_->state = kStateInitialized;
    return hresult::kOk;
  }
  HResult GetScriptSite(const Uuid& iid, ObjectRef* out) override {
    if (!out) return hresult::kPointer;
    out->reset();
    if (!core_->site) return hresult::kFail;
    return core_->site->QueryInterface(iid, *out);
  }
  HResult SetScriptState(ScriptState state) override;
  HResult GetScriptState(ScriptState* state) override {
    if (!state) return hresult::kPointer;
    *state = core_->state;
    return hresult::kOk;
  }
  HResult Close() override;
  HResult AddNamedItem(const std::wstring& name, std::uint32_t flags) override {
    if (core_->state == kStateClosed) return hresult::kUnexpected;
    if (name.empty()) return hresult::kInvalidArg;
    core_->items.push_back({name, flags, false});
    return hresult::kOk;
  }
  HResult AddTypeLib(const Uuid&, std::uint32_t, std::uint32_t, std::uint32_t) override { return hresult::kNotImpl; }
  HResult GetScriptDispatch(const std::wstring* item, ObjectRef* out) override {
    if (!out) return hresult::kPointer;
    out->reset();
    if (core_->state == kStateClosed) return hresult::kUnexpected;
    if (item && !item->empty()) return hresult::kInvalidArg;
    *out = std::make_shared<ScriptObject>(core_, 0);
    return hresult::kOk;
  }
  HResult GetCurrentScriptThreadID(std::uint32_t* id) override {
    if (!id) return hresult::kPointer;
    *id = core_->thread_id;
    return hresult::kOk;
  }
  HResult GetScriptThreadID(std::uint32_t, std::uint32_t* id) override { return GetCurrentScriptThreadID(id); }
  HResult GetScriptThreadState(std::uint32_t, std::int32_t* state) override {
    if (!state) return hresult::kPointer;
    *state = core_->depth > 0 ? 1 : 0;  // SCRIPTTHREADSTATE_RUNNING / _NOTINSCRIPT
    return hresult::kOk;
  }
  HResult InterruptScriptThread(std::uint32_t, const ExcepInfo*, std::uint32_t) override { return hresult::kNotImpl; }
  HResult Clone(std::shared_ptr<IActiveScript>* out) override {
    if (out) out->reset();
    return hresult::kNotImpl;
  }

  // IActiveScriptParse
  HResult InitNew() override {
    if (core_->state == kStateClosed) return hresult::kUnexpected;
    pending_.clear();
    if (core_->state == kStateUninitialized) core_->state = kStateInitialized;
    return hresult::kOk;
  }
  HResult AddScriptlet(const Bstr&, const Bstr&, const Bstr&, const Bstr&, const Bstr&, const Bstr&, std::uint64_t,
                       std::uint32_t, std::uint32_t, Bstr* name, ExcepInfo*) override {
    if (name) name->reset();
    return hresult::kNotImpl;
  }
  HResult ParseScriptText(const Bstr& code, const Bstr& item_name, const ObjectRef& context, const Bstr& delimiter,
                          std::uint64_t cookie, std::uint32_t line, std::uint32_t flags, Var* result,
                          ExcepInfo* excep) override;

  // IActiveScriptParseProcedure
  HResult ParseProcedureText(const Bstr& code, const Bstr& formal_params, const Bstr& procedure_name,
                             const Bstr& item_name, const ObjectRef& context, const Bstr& delimiter,
                             std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                             ObjectRef* dispatch) override;

  // IActiveScriptProperty
  HResult GetProperty(std::uint32_t property, const Var*, Var* value) override {
    if (!value) return hresult::kPointer;
    if (property != kPropertyName) return hresult::kNotImpl;
    *value = Var(Variant::Bstr(kLanguageName));
    return hresult::kOk;
  }
  HResult SetProperty(std::uint32_t, const Var*, const Var&) override { return hresult::kNotImpl; }

 private:
  struct Text {
    std::wstring code;
    std::uint32_t line = 0;
    std::uint32_t flags = 0;
  };
  void BindItems();
  HResult Run(const Text& text, Var* result, ExcepInfo* excep);
  void Report(const std::wstring& message, const std::wstring& code, std::uint32_t first_line, std::uint32_t line,
              bool compile, ExcepInfo* excep);

  std::shared_ptr<Core> core_;
  std::vector<Text> pending_;
};

}  // namespace platform::scripting::jscript
