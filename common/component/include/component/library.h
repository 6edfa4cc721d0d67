// Loading a component library and asking it for its task object.
//
//   auto library = component_framework::ComponentLibrary::Load("/usr/lib/norva/norvartp.so");
//   ADTASK::IScanTask* task = nullptr;
//   if (library->QueryTaskInterface(&task) == 0) { ...; task->Release(); }
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "component/task.h"

namespace component_framework {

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

// Holds one reference on a task and releases it.
class ScanTaskRef {
 public:
  ScanTaskRef() = default;
  explicit ScanTaskRef(ADTASK::IScanTask* adopted) : task_(adopted) {}
  ~ScanTaskRef() { reset(); }
  ScanTaskRef(const ScanTaskRef&) = delete;
  ScanTaskRef& operator=(const ScanTaskRef&) = delete;
  ScanTaskRef(ScanTaskRef&& other) noexcept : task_(std::exchange(other.task_, nullptr)) {}
  ScanTaskRef& operator=(ScanTaskRef&& other) noexcept {
    if (this != &other) {
      reset();
      task_ = std::exchange(other.task_, nullptr);
    }
    return *this;
  }
  ADTASK::IScanTask* get() const { return task_; }
  ADTASK::IScanTask* operator->() const { return task_; }
  ADTASK::IScanTask** put() {
    reset();
    return &task_;
  }
  void reset() {
    if (task_) task_->Release();
    task_ = nullptr;
  }

 private:
  ADTASK::IScanTask* task_ = nullptr;
};

}  // namespace component_framework
