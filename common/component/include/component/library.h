// Loading a component library and asking it for its task object.
//
//   auto library = component::framework::ComponentLibrary::Load("/usr/lib/norva/norvartp.so");
//   component::framework::RefPtr<ADTASK::IScanTask> task;
//   if (library->QueryTaskInterface(task.put()) == 0) { ... }
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "component/ref_ptr.h"
#include "component/task.h"

namespace component::framework {

// "error loading module" or "error resolving import function", with the
// loader's reason.
class ComponentLoadError : public std::runtime_error {
 public:
  ComponentLoadError(const std::string& what, std::string reason)
      : std::runtime_error(what + ": " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class ComponentLibrary {
 public:
  // Loads the library once per process by its file name and resolves its
  // entry point; the library stays loaded until the process ends.
  static std::shared_ptr<ComponentLibrary> Load(const std::string& file);

  // Calls the entry point; whatever it does, no exception leaves here (a
  // throwing entry point counts as result 1).
  int QueryTaskInterface(ADTASK::IScanTask** out) const noexcept;
  const std::string& file() const { return file_; }
  // Another export of the library, or null when it has none.
  void* Symbol(const char* name) const noexcept;

 private:
  ComponentLibrary(std::string file, void* handle, QueryTaskInterfaceFunction entry)
      : file_(std::move(file)), handle_(handle), entry_(entry) {}
  std::string file_;
  void* handle_;
  QueryTaskInterfaceFunction entry_;
};

}  // namespace component::framework
