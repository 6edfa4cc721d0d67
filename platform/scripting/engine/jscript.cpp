// The JScript engine: an active-scripting engine over Duktape, served as an
// in-process server (jscript.so) under the JScript class identifier.
//
// The engine object and its states, and the entry points of the module.
// jscript_internal.h tells how the engine works and what its parts are.
#include <duktape.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "jscript_internal.h"
#include "platform/scripting.h"

namespace platform::scripting::jscript {

namespace {

void Fatal(void*, const char* message) {
  std::fprintf(stderr, "jscript: fatal script engine error: %s\n", message ? message : "");
  std::abort();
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

Engine::Engine() : core_(std::make_shared<Core>()) {
  core_->ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, Fatal);
  if (!core_->ctx) throw std::bad_alloc();
  core_->thread_id = static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
  duk_push_heap_stash(core_->ctx);
  duk_push_pointer(core_->ctx, core_.get());
  duk_put_prop_string(core_->ctx, -2, DUK_HIDDEN_SYMBOL("core"));
  duk_pop(core_->ctx);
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

}  // namespace platform::scripting::jscript

using platform::HResult;
using platform::Uuid;
namespace ps = platform::scripting;
namespace jscript = platform::scripting::jscript;

extern "C" {

__attribute__((visibility("default"))) HResult DllGetClassObject(const Uuid& clsid, const Uuid& iid,
                                                                 ps::ObjectRef& out) {
  out.reset();
  if (clsid != ps::kClsidJScript) return ps::hr::kClassNotAvailable;
  static auto factory = std::make_shared<jscript::Factory>();
  return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HResult DllCanUnloadNow() { return platform::hresult::kFalse; }

// A registry change that fails gives its status (1015 for a line the
// registry file's reader refuses), as the interceptor's entry points do.
__attribute__((visibility("default"))) HResult DllRegisterServer() {
  return platform::hresult::FromWin32(ps::RegisterInproc(jscript::Registration()));
}

__attribute__((visibility("default"))) HResult DllUnregisterServer() {
  return platform::hresult::FromWin32(ps::UnregisterInproc(jscript::Registration()));
}
}
