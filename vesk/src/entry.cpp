// The exports of norvascr.so.
#include "vesk/module.h"
#include "platform/scripting.h"

namespace {
// The function's own address lies inside this library, so the look-up gives the path of this
// module and not of the program that loaded it.
std::wstring ThisModule() { return platform::scripting::ModulePathOf(reinterpret_cast<const void*>(&ThisModule)); }
}  // namespace

extern "C" {

__attribute__((visibility("default"))) platform::HResult DllGetClassObject(const platform::Uuid& clsid,
                                                                           const platform::Uuid& iid,
                                                                           platform::scripting::ObjectRef& out) {
  // A class other than kClsidJScript is answered with kClassNotAvailable.
  return norvascr::GetClassObject(clsid, iid, out);
}

__attribute__((visibility("default"))) platform::HResult DllCanUnloadNow() { return norvascr::CanUnloadNow(); }

__attribute__((visibility("default"))) platform::HResult DllRegisterServer() {
  return norvascr::RegisterOverEngines(true, platform::scripting::kJScriptLibrary, ThisModule());
}

__attribute__((visibility("default"))) platform::HResult DllUnregisterServer() {
  // With false the library name is not used: RegisterOverEngines looks for classes that name
  // kModuleLibrary instead.
  return norvascr::RegisterOverEngines(false, platform::scripting::kJScriptLibrary, ThisModule());
}
}
