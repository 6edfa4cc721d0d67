// norvaregsvr [/u] LIBRARY: registers (or with /u unregisters) an in-process
// server by calling its DllRegisterServer (DllUnregisterServer).
//
// Exit codes: 0 done, 1 usage, 3 the library cannot be loaded, 4 it has no
// such entry point, 5 the entry point failed (with the registry file's
// malformed line named when that is why).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scripting.h"
#include "platform/service.h"
#include "platform/text.h"

namespace {

constexpr char kUsage[] =
    "Usage: norvaregsvr [/u] LIBRARY\n"
    "Registers an in-process server of Norva HALDE (a script engine, the script\n"
    "interceptor) in the registry by calling its DllRegisterServer.\n"
    "  /u, -u   takes the registration back out (DllUnregisterServer)\n"
    "The package's scripts run it at install and removal; an administrator runs it by hand.\n"
    "Folders: NORVA_CONFIG_DIR (registry, default /etc/norva).\n"
    "Exit codes: 0 done, 1 usage, 3 the library cannot be loaded, 4 it has no such entry\n"
    "point, 5 the entry point failed.\n";

}  // namespace

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  namespace ps = platform::scripting;
  bool unregister = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (!path) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: norvaregsvr [/u] LIBRARY\n");
    return 1;
  }
  std::string error;
  auto library = ps::LoadLibrary(platform::text::FromUtf8(path), &error);
  if (!library) {
    std::fprintf(stderr, "norvaregsvr: cannot load %s: %s\n", path, error.c_str());
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<ps::DllRegisterServerFn>(library->Symbol(entry));
  if (!fn) {
    std::fprintf(stderr, "norvaregsvr: %s has no %s\n", path, entry);
    return 4;
  }
  const platform::HResult r = fn();
  if (platform::hresult::Failed(r)) {
    std::fprintf(stderr, "norvaregsvr: %s of %s failed: 0x%08x\n", entry, path, static_cast<unsigned>(r));
    // A registry file that cannot be read is the cause: its line is named.
    if (const auto store = platform::registry::Registry().Check(); !store) {
      std::fprintf(stderr, "norvaregsvr: %s\n", store.message.c_str());
    }
    return 5;
  }
  return 0;
}
