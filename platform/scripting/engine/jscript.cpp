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
#include <duktape.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scripting.h"
#include "platform/text.h"

namespace platform::scripting {
namespace {

constexpr wchar_t kLanguageName[] = L"JScript";

// Duktape keeps strings as CESU-8 (a surrogate is a 3-byte sequence of its
// own); these convert from and to the host's wide text, keeping unpaired
// surrogates as they are.
std::string ToDuk(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (wchar_t wc : text) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c > 0xFFFF) {
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

std::wstring FromDuk(const char* data, std::size_t size) {
  std::wstring out;
  out.reserve(size);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    std::uint32_t c = p[i];
    std::size_t n = 0;
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07, n = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F, n = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F, n = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    ++i;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= size || (p[i] & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (p[i++] & 0x3F);
    }
    if (c >= 0xDC00 && c <= 0xDFFF && !out.empty()) {
      const auto high = static_cast<std::uint32_t>(out.back());
      if (high >= 0xD800 && high <= 0xDBFF) {
        out.back() = static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::wstring DukString(duk_context* ctx, duk_idx_t index) {
  duk_size_t size = 0;
  const char* data = duk_get_lstring(ctx, index, &size);
  return data ? FromDuk(data, size) : std::wstring();
}

// The text of the error value on top of the stack (which it replaces).
std::wstring ErrorMessage(duk_context* ctx) {
  duk_safe_to_string(ctx, -1);
  std::wstring text = DukString(ctx, -1);
  return text.empty() ? L"script error" : text;
}

class Engine;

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

// A script error as the site sees it.
class ScriptError final : public IActiveScriptError, public std::enable_shared_from_this<ScriptError> {
 public:
  ScriptError(ExcepInfo info, std::uint32_t line, std::wstring line_text)
      : info_(std::move(info)), line_(line), line_text_(std::move(line_text)) {}
  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    return QueryAsSelf(shared_from_this(), iid, {IActiveScriptError::kIid}, out);
  }
  HResult GetExceptionInfo(ExcepInfo* info) override {
    if (!info) return hresult::kPointer;
    *info = info_;
    return hresult::kOk;
  }
  HResult GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* position) override {
    if (context) *context = 0;
    if (line) *line = line_;
    if (position) *position = 0;
    return hresult::kOk;
  }
  HResult GetSourceLineText(Bstr* text) override {
    if (!text) return hresult::kPointer;
    *text = line_text_;
    return hresult::kOk;
  }

 private:
  ExcepInfo info_;
  std::uint32_t line_;
  std::wstring line_text_;
};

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

HResult ScriptObject::GetDispID(const std::wstring& name, std::uint32_t, DispId& id) {
  id = kDispIdUnknown;
  auto core = core_.lock();
  if (!core) return hresult::kUnexpected;
  const std::string key = ToDuk(name);
  Push(*core);
  struct {
    const std::string* key;
    bool found = false;
    duk_ret_t operator()(duk_context* c) {
      found = duk_has_prop_lstring(c, -1, key->data(), key->size());
      return 0;
    }
  } has{&key};
  const bool ok = Protected(core->ctx, 1, 0, has, nullptr);  // takes the object
  if (!ok || !has.found) return hr::kUnknownName;
  id = core->MemberId(name);
  return hresult::kOk;
}

HResult ScriptObject::InvokeEx(DispId id, std::uint32_t, std::uint16_t flags, DispParams& params, Var* result,
                               ExcepInfo* excep, const ObjectRef&) {
  auto core = core_.lock();
  if (!core) return hresult::kUnexpected;
  duk_context* ctx = core->ctx;
  const std::wstring* member = nullptr;
  if (id != kDispIdValue) {
    member = core->MemberName(id);
    if (!member) return hr::kMemberNotFound;
  }
  const duk_idx_t base = duk_get_top(ctx);
  // Stack: [function, this, args...] for a call; [object] for a property.
  Var this_arg;
  for (std::size_t i = 0; i < params.named.size() && i < params.args.size(); ++i) {
    if (params.named[i] == kDispIdThis) this_arg = params.args[i];
  }
  std::string name = member ? ToDuk(*member) : std::string();
  std::wstring error;
  bool ok = true;
  if ((flags & kDispatchPropertyGet) && member && !(flags & kDispatchMethod)) {
    Push(*core);
    struct {
      const std::string* name;
      duk_ret_t operator()(duk_context* c) {
        duk_get_prop_lstring(c, -1, name->data(), name->size());
        return 1;
      }
    } get{&name};
    ok = Protected(ctx, 1, 1, get, &error);
    if (ok && result) *result = ToVar(core, -1);
  } else if (flags & kDispatchPropertyPut) {
    if (!member || params.positional() < 1) {
      duk_set_top(ctx, base);
      return hr::kMemberNotFound;
    }
    Push(*core);
    PushVar(*core, core, *params.Positional(0));
    struct {
      const std::string* name;
      duk_ret_t operator()(duk_context* c) {
        duk_put_prop_lstring(c, -2, name->data(), name->size());
        return 0;
      }
    } put{&name};
    ok = Protected(ctx, 2, 0, put, &error);
  } else {
    // A call: of the object itself (member 0) or of its method.
    if (member) {
      Push(*core);
      struct {
        const std::string* name;
        duk_ret_t operator()(duk_context* c) {
          duk_dup(c, -1);
          duk_get_prop_lstring(c, -1, name->data(), name->size());
          duk_swap_top(c, -2);  // [method, object]
          return 2;
        }
      } method{&name};
      if (!Protected(ctx, 1, 2, method, &error)) {
        duk_set_top(ctx, base);
        return hr::kMemberNotFound;
      }
    } else {
      Push(*core);
      if (this_arg.vt() == oleaut::VT_EMPTY) {
        duk_push_undefined(ctx);
      } else {
        PushVar(*core, core, this_arg);
      }
    }
    if (!duk_is_callable(ctx, -2)) {
      duk_set_top(ctx, base);
      return hr::kMemberNotFound;
    }
    const std::size_t n = params.positional();
    for (std::size_t i = 0; i < n; ++i) PushVar(*core, core, *params.Positional(i));
    ++core->depth;
    ok = duk_pcall_method(ctx, static_cast<duk_idx_t>(n)) == DUK_EXEC_SUCCESS;
    --core->depth;
    if (ok) {
      if (result) *result = ToVar(core, -1);
    } else {
      error = ErrorMessage(ctx);
    }
  }
  duk_set_top(ctx, base);
  if (!ok) {
    if (excep) {
      *excep = ExcepInfo{};
      excep->source = L"JScript runtime error";
      excep->description = error;
      excep->scode = hresult::kFail;
    }
    return hr::kException;
  }
  return hresult::kOk;
}

// Host objects seen by scripts.
Core* CoreOf(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("core"));
  auto* core = static_cast<Core*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return core;
}

std::shared_ptr<Core> SharedCore(duk_context* ctx);

// The host object of a proxy target or method function (its hidden "ref").
ObjectRef HostObjectAt(Core& core, duk_context* ctx, duk_idx_t index) {
  if (!duk_get_prop_string(ctx, index, DUK_HIDDEN_SYMBOL("ref"))) {
    duk_pop(ctx);
    return nullptr;
  }
  const auto ref = static_cast<std::size_t>(duk_get_uint(ctx, -1));
  duk_pop(ctx);
  return ref < core.host_objects.size() ? core.host_objects[ref] : nullptr;
}

// The message of a failed host call.
void FailureText(HResult r, const ExcepInfo& excep, char* out, std::size_t size) {
  if (excep.description && !excep.description->empty()) {
    const std::string text = platform::text::ToUtf8(*excep.description, platform::text::Unconvertible::kReplaceEach);
    std::snprintf(out, size, "%s", text.c_str());
  } else {
    std::snprintf(out, size, "host call failed: 0x%08x", static_cast<unsigned>(r));
  }
}

// Calls a host object: member `id` (0: the object itself) with the script's
// arguments, leaving the result on the stack.
duk_ret_t CallHost(duk_context* ctx, duk_idx_t target, duk_idx_t this_index, duk_idx_t first_arg, duk_idx_t argc,
                   DispId id) {
  char message[512] = {0};
  {
    auto shared = SharedCore(ctx);
    ObjectRef object = shared ? HostObjectAt(*shared, ctx, target) : nullptr;
    if (!object) {
      std::snprintf(message, sizeof message, "the host object is gone");
    } else {
      DispParams params;
      for (duk_idx_t i = argc - 1; i >= 0; --i) params.args.push_back(ToVar(shared, first_arg + i));
      Var result;
      ExcepInfo excep;
      HResult r = hresult::kNoInterface;
      if (auto ex = Query<IDispatchEx>(object); ex) {
        Var this_var = this_index >= 0 ? ToVar(shared, this_index) : Var();
        params.args.insert(params.args.begin(), std::move(this_var));
        params.named.push_back(kDispIdThis);
        r = ex->InvokeEx(id, 0x0400, kDispatchMethod, params, &result, &excep, nullptr);
      } else if (auto disp = Query<IDispatch>(object); disp) {
        r = disp->Invoke(id, 0x0400, kDispatchMethod, params, &result, &excep);
      }
      if (hresult::Failed(r)) {
        FailureText(r, excep, message, sizeof message);
      } else {
        PushVar(*shared, shared, result);
      }
    }
  }
  if (message[0]) return duk_error(ctx, DUK_ERR_ERROR, "%s", message);
  return 1;
}

// A method of a host object: function with hidden "ref" and "id".
duk_ret_t HostMethod(duk_context* ctx) {
  const duk_idx_t argc = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("id"));
  const auto id = static_cast<DispId>(duk_get_int(ctx, -1));
  duk_pop(ctx);
  const duk_idx_t function = duk_get_top_index(ctx);
  return CallHost(ctx, function, -1, 0, argc, id);
}

// Proxy traps: get(target, key, receiver), set(target, key, value, receiver),
// apply(target, this, arguments).
duk_ret_t HostGet(duk_context* ctx) {
  if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
  char message[512] = {0};
  int pushed = 0;
  {
    auto shared = SharedCore(ctx);
    ObjectRef object = shared ? HostObjectAt(*shared, ctx, 0) : nullptr;
    auto disp = Query<IDispatch>(object);
    DispId id = kDispIdUnknown;
    const std::wstring name = DukString(ctx, 1);
    if (disp && hresult::Succeeded(disp->GetIDsOfNames(name, 0x0400, id))) {
      DispParams none;
      Var value;
      ExcepInfo excep;
      const HResult r = disp->Invoke(id, 0x0400, kDispatchPropertyGet, none, &value, &excep);
      if (hresult::Succeeded(r)) {
        PushVar(*shared, shared, value);
        pushed = 1;
      } else if (r == hr::kMemberNotFound || r == static_cast<HResult>(0x8002000Eu) /* bad param count */) {
        duk_push_c_function(ctx, HostMethod, DUK_VARARGS);
        duk_get_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("ref"));
        duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("ref"));
        duk_push_int(ctx, id);
        duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("id"));
        pushed = 1;
      } else {
        FailureText(r, excep, message, sizeof message);
      }
    }
  }
  if (message[0]) return duk_error(ctx, DUK_ERR_ERROR, "%s", message);
  return pushed;
}

duk_ret_t HostSet(duk_context* ctx) {
  char message[512] = {0};
  {
    auto shared = SharedCore(ctx);
    ObjectRef object = shared ? HostObjectAt(*shared, ctx, 0) : nullptr;
    auto disp = Query<IDispatch>(object);
    DispId id = kDispIdUnknown;
    const std::wstring name = duk_is_string(ctx, 1) ? DukString(ctx, 1) : std::wstring();
    HResult r = disp ? disp->GetIDsOfNames(name, 0x0400, id) : hresult::kNoInterface;
    if (hresult::Succeeded(r)) {
      DispParams params = MakeArgs({ToVar(shared, 2)});
      ExcepInfo excep;
      r = disp->Invoke(id, 0x0400, kDispatchPropertyPut, params, nullptr, &excep);
      if (hresult::Failed(r)) FailureText(r, excep, message, sizeof message);
    } else {
      FailureText(r, ExcepInfo{}, message, sizeof message);
    }
  }
  if (message[0]) return duk_error(ctx, DUK_ERR_ERROR, "%s", message);
  duk_push_true(ctx);
  return 1;
}

duk_ret_t HostApply(duk_context* ctx) {
  // [target, this, arguments array] -> [target, this, args...]
  const auto argc = static_cast<duk_idx_t>(duk_get_length(ctx, 2));
  for (duk_idx_t i = 0; i < argc; ++i) duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
  return CallHost(ctx, 0, 1, 3, argc, kDispIdValue);
}

duk_ret_t HostTarget(duk_context*) { return 0; }

// Pushes the Proxy for a host object (the same one each time).
void PushHostObject(Core& core, const ObjectRef& object) {
  duk_context* ctx = core.ctx;
  std::size_t ref = core.host_objects.size();
  for (std::size_t i = 0; i < core.host_objects.size(); ++i) {
    if (core.host_objects[i] == object) ref = i;
  }
  if (ref == core.host_objects.size()) core.host_objects.push_back(object);
  duk_push_c_function(ctx, HostTarget, DUK_VARARGS);
  duk_push_uint(ctx, static_cast<duk_uint_t>(ref));
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("ref"));
  duk_push_object(ctx);
  duk_push_c_function(ctx, HostGet, 3);
  duk_put_prop_string(ctx, -2, "get");
  duk_push_c_function(ctx, HostSet, 4);
  duk_put_prop_string(ctx, -2, "set");
  duk_push_c_function(ctx, HostApply, 3);
  duk_put_prop_string(ctx, -2, "apply");
  duk_push_proxy(ctx, 0);
}

void PushVar(Core& core, const std::shared_ptr<Core>& self, const Var& v) {
  duk_context* ctx = core.ctx;
  if (v.IsObject()) {
    if (!v.object) {
      duk_push_null(ctx);
      return;
    }
    if (auto script = std::dynamic_pointer_cast<ScriptObject>(v.object); script && script->BelongsTo(self)) {
      script->Push(core);
      return;
    }
    PushHostObject(core, v.object);
    return;
  }
  const Variant& value = v.value;
  switch (value.vt()) {
    case oleaut::VT_EMPTY:
    case oleaut::VT_ERROR:
      duk_push_undefined(ctx);
      return;
    case oleaut::VT_NULL:
      duk_push_null(ctx);
      return;
    case oleaut::VT_BOOL:
      duk_push_boolean(ctx, value.boolVal() != 0);
      return;
    case oleaut::VT_BSTR: {
      const std::string text = ToDuk(value.BstrText());
      duk_push_lstring(ctx, text.data(), text.size());
      return;
    }
    default: {
      Variant number;
      if (hresult::Succeeded(oleaut::ChangeType(number, value, 0, oleaut::VT_R8))) {
        duk_push_number(ctx, number.r8());
      } else {
        duk_push_undefined(ctx);
      }
    }
  }
}

Var ToVar(const std::shared_ptr<Core>& core, duk_idx_t index) {
  duk_context* ctx = core->ctx;
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL:
      return Var(Variant::Null());
    case DUK_TYPE_BOOLEAN:
      return Var(Variant::Bool(duk_get_boolean(ctx, index) != 0));
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, index);
      if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d))) {
        return Var(Variant::I4(static_cast<std::int32_t>(d)));
      }
      return Var(Variant::R8(d));
    }
    case DUK_TYPE_STRING:
      return Var(Variant::Bstr(DukString(ctx, index)));
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_LIGHTFUNC: {
      // A host object comes back as itself.
      const duk_idx_t at = duk_normalize_index(ctx, index);
      const std::uint32_t key = core->next_stash_key++;
      duk_push_heap_stash(ctx);
      duk_dup(ctx, at);
      duk_put_prop_index(ctx, -2, key);
      duk_pop(ctx);
      return Var::Dispatch(std::make_shared<ScriptObject>(core, key));
    }
    default:
      return Var();
  }
}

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

// The engine's core, for the C functions scripts call; null once the engine
// is closed (a closed engine reaches no host object).
std::shared_ptr<Core> SharedCore(duk_context* ctx) {
  Core* core = CoreOf(ctx);
  if (!core || core->state == kStateClosed) return nullptr;
  return core->shared_from_this();
}

void Fatal(void*, const char* message) {
  std::fprintf(stderr, "jscript: fatal script engine error: %s\n", message ? message : "");
  std::abort();
}

Engine::Engine() : core_(std::make_shared<Core>()) {
  core_->ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, Fatal);
  if (!core_->ctx) throw std::bad_alloc();
  core_->thread_id = static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
  duk_push_heap_stash(core_->ctx);
  duk_push_pointer(core_->ctx, core_.get());
  duk_put_prop_string(core_->ctx, -2, DUK_HIDDEN_SYMBOL("core"));
  duk_pop(core_->ctx);
}

void Engine::BindItems() {
  for (auto& item : core_->items) {
    if (item.bound || !(item.flags & kItemIsVisible) || !core_->site) continue;
    item.bound = true;
    ObjectRef object;
    if (hresult::Failed(core_->site->GetItemInfo(item.name, kInfoIUnknown, &object, nullptr)) || !object) continue;
    const std::string name = ToDuk(item.name);
    duk_push_global_object(core_->ctx);
    PushHostObject(*core_, object);
    duk_put_prop_lstring(core_->ctx, -2, name.data(), name.size());
    duk_pop(core_->ctx);
  }
}

// The error on top of the stack: its text and its line (from 1; 0 unknown).
std::wstring ErrorText(duk_context* ctx, std::uint32_t& line) {
  line = 0;
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) line = static_cast<std::uint32_t>(duk_get_number(ctx, -1));
    duk_pop(ctx);
  }
  return ErrorMessage(ctx);
}

void Engine::Report(const std::wstring& message, const std::wstring& code, std::uint32_t first_line, std::uint32_t line,
                    bool compile, ExcepInfo* excep) {
  ExcepInfo info;
  info.source = compile ? L"JScript compilation error" : L"JScript runtime error";
  info.description = message;
  info.scode = hresult::kFail;
  if (line > 0) --line;  // the site counts lines from 0
  std::wstring line_text;
  std::size_t start = 0;
  for (std::uint32_t i = 0; i < line && start != std::wstring::npos; ++i) {
    start = code.find(L'\n', start);
    if (start != std::wstring::npos) ++start;
  }
  if (start != std::wstring::npos) line_text = code.substr(start, code.find(L'\n', start) - start);
  if (excep) *excep = info;
  if (core_->site) core_->site->OnScriptError(std::make_shared<ScriptError>(info, first_line + line, line_text));
}

HResult Engine::Run(const Text& text, Var* result, ExcepInfo* excep) {
  auto keep = shared_from_this();  // a script may release the engine's last outside holder
  BindItems();
  duk_context* ctx = core_->ctx;
  const duk_idx_t base = duk_get_top(ctx);
  const std::string source = ToDuk(text.code);
  duk_push_string(ctx, "script");
  std::uint32_t line = 0;
  if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_EVAL, source.data(), source.size()) != 0) {
    const std::wstring message = ErrorText(ctx, line);
    duk_set_top(ctx, base);
    Report(message, text.code, text.line, line, true, excep);
    return hr::kScriptReported;
  }
  auto site = core_->site;
  if (site) site->OnEnterScript();
  ++core_->depth;
  const bool ok = duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
  --core_->depth;
  HResult r = hresult::kOk;
  if (ok) {
    if (result && (text.flags & kTextIsExpression)) *result = ToVar(core_, -1);
  } else if (core_->state == kStateClosed) {
    r = hresult::kUnexpected;  // closed under the running script: it just ends
  } else {
    const std::wstring message = ErrorText(ctx, line);
    Report(message, text.code, text.line, line, false, excep);
    r = hr::kScriptReported;
  }
  duk_set_top(ctx, base);
  if (site) site->OnLeaveScript();
  return r;
}

HResult Engine::ParseScriptText(const Bstr& code, const Bstr&, const ObjectRef&, const Bstr&, std::uint64_t,
                                std::uint32_t line, std::uint32_t flags, Var* result, ExcepInfo* excep) {
  if (result) *result = Var();
  switch (core_->state) {
    case kStateClosed:
    case kStateUninitialized:
      return hresult::kUnexpected;
    case kStateStarted:
    case kStateConnected:
      return Run(Text{code.value_or(L""), line, flags}, result, excep);
    default:
      pending_.push_back(Text{code.value_or(L""), line, flags});
      return hresult::kOk;
  }
}

HResult Engine::ParseProcedureText(const Bstr& code, const Bstr& formal_params, const Bstr&, const Bstr&,
                                   const ObjectRef&, const Bstr&, std::uint64_t, std::uint32_t, std::uint32_t,
                                   ObjectRef* dispatch) {
  if (!dispatch) return hresult::kPointer;
  dispatch->reset();
  if (core_->state == kStateClosed || core_->state == kStateUninitialized) return hresult::kUnexpected;
  duk_context* ctx = core_->ctx;
  const std::string source =
      ToDuk(L"function (" + formal_params.value_or(L"") + L") {\n" + code.value_or(L"") + L"\n}");
  duk_push_string(ctx, "procedure");
  if (duk_pcompile_lstring_filename(ctx, DUK_COMPILE_FUNCTION, source.data(), source.size()) != 0) {
    std::uint32_t line = 0;
    const std::wstring message = ErrorText(ctx, line);
    duk_pop(ctx);
    Report(message, code.value_or(L""), 0, line, true, nullptr);
    return hr::kScriptReported;
  }
  Var v = ToVar(core_, -1);
  duk_pop(ctx);
  *dispatch = v.object;
  return hresult::kOk;
}

HResult Engine::SetScriptState(ScriptState state) {
  auto& core = *core_;
  if (core.state == kStateClosed) return hresult::kUnexpected;
  switch (state) {
    case kStateStarted:
    case kStateConnected: {
      if (core.state == kStateUninitialized) return hresult::kUnexpected;
      core.state = state;
      auto keep = shared_from_this();
      std::vector<Text> texts;
      texts.swap(pending_);
      for (const Text& text : texts) {
        Run(text, nullptr, nullptr);
        if (core.state == kStateClosed) break;
      }
      if (core.state != kStateClosed && core.site) core.site->OnStateChange(state);
      return hresult::kOk;
    }
    case kStateClosed:
      return Close();
    case kStateInitialized:
    case kStateDisconnected:
      core.state = state;
      if (core.site) core.site->OnStateChange(state);
      return hresult::kOk;
    default:
      return hresult::kInvalidArg;
  }
}

HResult Engine::Close() {
  auto keep = shared_from_this();  // releasing the host objects may release the engine's holders
  auto& core = *core_;
  if (core.state == kStateClosed) return hresult::kOk;
  core.state = kStateClosed;
  pending_.clear();
  auto site = std::move(core.site);
  core.items.clear();
  // The host objects go now (they may hold the host and the engine's owner);
  // the heap stays until the engine goes, since a script may still run on
  // the stack.
  auto objects = std::move(core.host_objects);
  core.host_objects.clear();
  if (site) site->OnStateChange(kStateClosed);
  return hresult::kOk;
}

class Factory final : public IClassFactory, public std::enable_shared_from_this<Factory> {
 public:
  HResult QueryInterface(const Uuid& iid, ObjectRef& out) override {
    return QueryAsSelf(shared_from_this(), iid, {IClassFactory::kIid}, out);
  }
  HResult CreateInstance(const ObjectRef& outer, const Uuid& iid, ObjectRef& out) override {
    out.reset();
    if (outer) return hr::kNoAggregation;
    try {
      auto engine = std::make_shared<Engine>();
      return engine->QueryInterface(iid, out);
    } catch (const std::bad_alloc&) {
      return hresult::kOutOfMemory;
    }
  }
  HResult LockServer(bool) override { return hresult::kOk; }
};

InprocRegistration Registration() {
  InprocRegistration r;
  r.clsid = kClsidJScript;
  r.description = L"JScript Language";
  r.prog_id = L"JScript";
  r.library = ModulePathOf(reinterpret_cast<const void*>(&Registration));
  r.categories = {kCatidActiveScript, kCatidActiveScriptParse};
  return r;
}

}  // namespace
}  // namespace platform::scripting

using platform::HResult;
using platform::Uuid;
namespace ps = platform::scripting;

extern "C" {

__attribute__((visibility("default"))) HResult DllGetClassObject(const Uuid& clsid, const Uuid& iid,
                                                                 ps::ObjectRef& out) {
  out.reset();
  if (clsid != ps::kClsidJScript) return ps::hr::kClassNotAvailable;
  static auto factory = std::make_shared<ps::Factory>();
  return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HResult DllCanUnloadNow() { return platform::hresult::kFalse; }

__attribute__((visibility("default"))) HResult DllRegisterServer() {
  return ps::RegisterInproc(ps::Registration()) == 0 ? platform::hresult::kOk : platform::hresult::kFail;
}

__attribute__((visibility("default"))) HResult DllUnregisterServer() {
  return ps::UnregisterInproc(ps::Registration()) == 0 ? platform::hresult::kOk : platform::hresult::kFail;
}
}
