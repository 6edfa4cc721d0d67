// The interceptor as an in-process server (norvascr.so): its class
// factory, the logging configuration made at the first class request, and
// the registration that puts the module in place of the system's JScript
// engine classes (keeping each class's server in "OriginalDll") and takes
// it back.
#pragma once

#include <string>
#include <string_view>

#include "vesk/interfaces.h"

namespace norvascr {

// The library name the module's registrations carry (norvascr.dll's place).
inline constexpr wchar_t kModuleLibrary[] = L"norvascr.so";

// DllGetClassObject: the JScript class's factory; any other class
// CLASS_E_CLASSNOTAVAILABLE. Configures logging until that has worked once.
HResult GetClassObject(const Uuid& clsid, const Uuid& iid, ps::ObjectRef& out);
// DllCanUnloadNow.
HResult CanUnloadNow();

// Configures the logging library from the registry's trace key once it
// exists; true once configured.
bool ConfigureLoggingOnce();

// RegisterOverEngines: for every class of the four script-engine categories
// whose in-process server names `library` (registering) or this module
// (unregistering), rewrites its server path; then writes or removes the
// module's own class registration. `module_path` is this module's full path.
// All of it is one change of the registry (one wait for its lock): when the
// change fails nothing is written, the reason goes to the log and to the
// standard error, and the failure is returned.
HResult RegisterOverEngines(bool do_register, std::wstring_view library, const std::wstring& module_path);

}  // namespace norvascr
