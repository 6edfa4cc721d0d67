// Script objects (and the global object) as dispatch objects of the engine.
#include <string>

#include "jscript_internal.h"

namespace platform::scripting::jscript {

// Looks the name up on the live object, inherited properties included, and gives it an id from the
// core's shared table. The first name gets 1000, the next 1001, and a name asked for again, even
// on another object, keeps its id. Names that are not found get no id.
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
  // The lookup can run script code that throws, so it is protected; a throw is answered as an
  // unknown name.
  const bool ok = Protected(core->ctx, 1, 0, has, nullptr);  // takes the object
  if (!ok || !has.found) return hr::kUnknownName;
  id = core->MemberId(name);
  return hresult::kOk;
}

HResult ScriptObject::InvokeEx(DispId id, std::uint32_t, std::uint16_t flags, DispParams& params, Var* result,
                               ExcepInfo* excep, const ObjectRef&) {
  // The locked pointer keeps the Duktape heap alive until the return, even if the script called
  // here lets go of the engine.
  auto core = core_.lock();
  if (!core) return hresult::kUnexpected;
  duk_context* ctx = core->ctx;
  const std::wstring* member = nullptr;
  if (id != kDispIdValue) {
    member = core->MemberName(id);
    if (!member) return hr::kMemberNotFound;
  }
  // Every exit below cuts the stack back to this height, whatever the branch has left on it.
  const duk_idx_t base = duk_get_top(ctx);
  // Stack: [function, this, args...] for a call; [object] for a property.
  Var this_arg;
  // A named argument sits at the same index in args as its id in named, so the script's `this` is
  // found by position.
  for (std::size_t i = 0; i < params.named.size() && i < params.args.size(); ++i) {
    if (params.named[i] == kDispIdThis) this_arg = params.args[i];
  }
  // A copy is needed because `member` points into a vector that can move when running script adds
  // names. It also lives outside the protected functions, where a longjmp would skip its
  // destructor.
  std::string name = member ? ToDuk(*member) : std::string();
  std::wstring error;
  bool ok = true;
  // With the method flag also set, the request is treated as a call. A plain get of member 0 has
  // no name to read and ends up as a call too.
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
          // Duktape wants the function below its `this`, so the object that owns the method is
          // passed as `this` and a caller's DISPID_THIS is not used.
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
    // GetScriptThreadState reports a running script while this is above 0.
    ++core->depth;
    ok = duk_pcall_method(ctx, static_cast<duk_idx_t>(n)) == DUK_EXEC_SUCCESS;
    --core->depth;
    if (ok) {
      if (result) *result = ToVar(core, -1);
    } else {
      error = ErrorMessage(ctx);
    }
  }
  // The result or error text has been copied out by now, so the stack slots can go.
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

}  // namespace platform::scripting::jscript
