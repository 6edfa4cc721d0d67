// The class factory, the once-per-process logging configuration and the
// registration over the engine classes.
#include "vesk/module.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "log_text.h"
#include "module_state.h"
#include "vesk/engine_proxy.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "tool/system/trace_configuration.h"

namespace norvascr {

namespace hresult = platform::hresult;
namespace reg = platform::registry;

namespace {

logging::logger ScriptLog() { return logging::log_manager::default_manager().get_logger("script"); }

class ClassFactory final : public ps::IClassFactory, public std::enable_shared_from_this<ClassFactory> {
 public:
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    return ps::QueryAsSelf(shared_from_this(), iid, {ps::IClassFactory::kIid}, out);
  }
  HResult CreateInstance(const ps::ObjectRef& outer, const Uuid& iid, ps::ObjectRef& out) override {
    out.reset();
    try {
      return CRookJavaScript::CreateInstance(outer, iid, out);
    } catch (const std::bad_alloc&) {
      return hresult::kOutOfMemory;
    }
  }
  HResult LockServer(bool lock) override {
    ModuleLock(lock);
    return hresult::kOk;
  }
};

// The module's own class registration (the registry script).
constexpr wchar_t kEngineScriptProgId[] = L"Vesk.EngineScript";
constexpr wchar_t kEngineScriptProgIdVersion[] = L"Vesk.EngineScript.1";
constexpr wchar_t kEngineScriptName[] = L"EngineScript Class";

std::wstring Root(std::wstring_view key) { return std::wstring(reg::kClassesRoot) + L"\\" + std::wstring(key); }

// Writes (or removes) the module's own class registration in `doc`.
reg::Result ApplyRegistryScript(reg::Document& doc, bool do_register, const std::wstring& module_path) {
  const std::wstring clsid = platform::com::BracedUuid(kClsidEngineScript);
  const std::wstring key = Root(L"CLSID\\" + clsid);
  if (!do_register) {
    doc.DeleteKey(key);
    doc.DeleteKey(Root(kEngineScriptProgIdVersion));
    doc.DeleteKey(Root(kEngineScriptProgId));
    return reg::Result::Ok();
  }
  const auto sz = [](const std::wstring& text) { return reg::Value::String(text); };
  for (const auto& [k, n, v] : std::initializer_list<std::tuple<std::wstring, std::wstring, std::wstring>>{
           {Root(kEngineScriptProgIdVersion), L"", kEngineScriptName},
           {Root(std::wstring(kEngineScriptProgIdVersion) + L"\\CLSID"), L"", clsid},
           {Root(kEngineScriptProgId), L"", kEngineScriptName},
           {Root(std::wstring(kEngineScriptProgId) + L"\\CLSID"), L"", clsid},
           {Root(std::wstring(kEngineScriptProgId) + L"\\CurVer"), L"", kEngineScriptProgIdVersion},
           {key, L"", kEngineScriptName},
           {key + L"\\ProgID", L"", kEngineScriptProgIdVersion},
           {key + L"\\VersionIndependentProgID", L"", kEngineScriptProgId},
           {key + L"\\InprocServer32", L"", module_path},
           {key + L"\\InprocServer32", L"ThreadingModel", L"Both"},
           {key + L"\\TypeLib", L"", platform::com::BracedUuid(kLibidScriptEngine)}}) {
    if (auto res = doc.SetValue(k, n, sz(v)); !res) return res;
  }
  return doc.CreateKey(key + L"\\Programmable");
}

// Points the engine class's in-process server at this module (registering)
// or back at the engine it named before (unregistering), when it names
// `wanted`. A class without an in-process server key is left alone.
reg::Result RewriteEngineClass(reg::Document& doc, const logging::logger& log, const std::wstring& name,
                               bool do_register, const std::wstring& wanted, const std::wstring& module_path) {
  NORVA_LOG_TEXT(log, 500, "register '" << name << "'");
  const std::wstring key = Root(name);
  if (!doc.KeyExists(key)) {
    NORVA_LOG_TEXT(log, 200, "exception occured when update registry 'no such key'");
    return reg::Result::Ok();
  }
  std::wstring current;
  doc.GetString(key, L"", current);
  if (current.empty() || current.find(wanted) == std::wstring::npos) return reg::Result::Ok();
  if (do_register) {
    if (auto r = doc.SetValue(key, L"OriginalDll", reg::Value::String(current)); !r) return r;
    return doc.SetValue(key, L"", reg::Value::String(module_path));
  }
  std::wstring original;
  doc.GetString(key, L"OriginalDll", original);
  // With nothing saved the class goes back to the system's engine,
  // not to an empty server path.
  if (original.empty()) original = RealEngineLibraryPath();
  if (auto r = doc.SetValue(key, L"", reg::Value::String(original)); !r) return r;
  doc.DeleteValue(key, L"OriginalDll");
  return reg::Result::Ok();
}

}  // namespace

bool ConfigureLoggingOnce() {
  static std::atomic<bool> configured{false};
  static std::mutex lock;
  if (configured.load()) return true;
  std::lock_guard guard(lock);
  if (configured.load()) return true;
  if (Tarsk::ConfigureTraceFromRegistry()) configured = true;
  return configured.load();
}

HResult GetClassObject(const Uuid& clsid, const Uuid& iid, ps::ObjectRef& out) {
  out.reset();
  ConfigureLoggingOnce();
  if (clsid != ps::kClsidJScript) return ps::hr::kClassNotAvailable;
  static const auto factory = std::make_shared<ClassFactory>();
  return factory->QueryInterface(iid, out);
}

HResult CanUnloadNow() { return ModuleLockCount() == 0 ? hresult::kOk : hresult::kFalse; }

HResult RegisterOverEngines(bool do_register, std::wstring_view library, const std::wstring& module_path) {
  const logging::logger log = ScriptLog();
  const std::wstring wanted = do_register ? std::wstring(library) : std::wstring(kModuleLibrary);
  std::vector<std::wstring> names;
  for (const Uuid& category : {ps::kCatidActiveScriptAuthor, ps::kCatidActiveScriptEncode, ps::kCatidActiveScriptParse,
                               ps::kCatidActiveScript}) {
    std::vector<Uuid> classes;
    if (const HResult r = ps::ClassesOfCategory(category, classes); hresult::Failed(r)) return r;
    for (const Uuid& clsid : classes) {
      names.push_back(L"CLSID\\" + platform::com::BracedUuid(clsid) + L"\\InprocServer32");
    }
  }
  // One change of the registry: every class and the module's own
  // registration are written together or not at all, and the change waits
  // for the registry's lock once. A change that fails fails the
  // registration: scripts would otherwise run unchecked after it.
  reg::Registry registry;
  const reg::Result result = registry.Edit([&](reg::Document& doc) -> reg::Result {
    for (const std::wstring& name : names) {
      if (auto r = RewriteEngineClass(doc, log, name, do_register, wanted, module_path); !r) return r;
    }
    return ApplyRegistryScript(doc, do_register, module_path);
  });
  if (!result) {
    NORVA_LOG_TEXT(log, 200, "exception occured when update registry '" << result.message << "'");
    std::fprintf(stderr, "norvascr: the registry was not changed: %s\n", result.message.c_str());
    return result.status != platform::status::kSuccess ? hresult::FromWin32(result.status) : hresult::kFail;
  }
  return hresult::kOk;
}

}  // namespace norvascr
