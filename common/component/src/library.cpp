/*
 * Opens a component's shared object with dlopen, finds its task query function and passes requests
 * for a task interface on to it. Load runs under one lock and keeps a process-wide map keyed by
 * the exact file string, so a repeated load returns the same object. QueryTaskInterface turns an
 * exception into an error code, while Load reports failure by throwing.
 */
#include "component/library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "quenta/error.h"

namespace component::framework {

std::shared_ptr<ComponentLibrary> ComponentLibrary::Load(const std::string& file) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<ComponentLibrary>> loaded;
  std::lock_guard guard(lock);
  if (auto it = loaded.find(file); it != loaded.end()) return it->second;
  // Never closed: task objects and their code must outlive every holder.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    throw ComponentLoadError("error loading module", reason ? reason : file);
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, kQueryTaskInterfaceName);
  if (!symbol) {
    const char* reason = ::dlerror();
    throw ComponentLoadError("error resolving import function", reason ? reason : kQueryTaskInterfaceName);
  }
  auto library = std::shared_ptr<ComponentLibrary>(
      new ComponentLibrary(file, handle, reinterpret_cast<QueryTaskInterfaceFunction>(symbol)));
  // Reached only when both lookups succeeded, so a file that failed is tried again on the next
  // call.
  loaded.emplace(file, library);
  return library;
}

int ComponentLibrary::QueryTaskInterface(ADTASK::IScanTask** out) const noexcept {
  try {
    return entry_(out);
  } catch (...) {
    Quenta::LogLostError("ComponentLibrary::QueryTaskInterface");
    return ADTASK::SCAN_ERR_FAIL;
  }
}

void* ComponentLibrary::Symbol(const char* name) const noexcept { return ::dlsym(handle_, name); }

}  // namespace component::framework
