// The host objects scripts reach: the named items bound as globals, each a
// Proxy whose traps call the object through IDispatch.
#include <cstdio>
#include <string>

#include "jscript_internal.h"
#include "platform/text.h"

namespace platform::scripting::jscript {

namespace {

// Host objects seen by scripts.
Core* CoreOf(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("core"));
  auto* core = static_cast<Core*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return core;
}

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
                   DispId id, std::uint16_t flags = kDispatchMethod) {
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
        r = ex->InvokeEx(id, 0x0400, flags, params, &result, &excep, nullptr);
      } else if (auto disp = Query<IDispatch>(object); disp) {
        r = disp->Invoke(id, 0x0400, flags, params, &result, &excep);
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

// construct(target, arguments, newTarget): `new` of a host object calls it
// with DISPATCH_CONSTRUCT; what it answers is the new object.
duk_ret_t HostConstruct(duk_context* ctx) {
  const auto argc = static_cast<duk_idx_t>(duk_get_length(ctx, 1));
  for (duk_idx_t i = 0; i < argc; ++i) duk_get_prop_index(ctx, 1, static_cast<duk_uarridx_t>(i));
  return CallHost(ctx, 0, -1, 3, argc, kDispIdValue, kDispatchConstruct);
}

duk_ret_t HostTarget(duk_context*) { return 0; }

}  // namespace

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
  duk_push_c_function(ctx, HostConstruct, 3);
  duk_put_prop_string(ctx, -2, "construct");
  duk_push_proxy(ctx, 0);
}

// The engine's core, for the C functions scripts call; null once the engine
// is closed (a closed engine reaches no host object).
std::shared_ptr<Core> SharedCore(duk_context* ctx) {
  Core* core = CoreOf(ctx);
  if (!core || core->state == kStateClosed) return nullptr;
  return core->shared_from_this();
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

}  // namespace platform::scripting::jscript
