/*
 * Chooses who manages the services: systemd when SystemdManages() says so, otherwise a manager
 * that opens each service through its files in the run-time folder.
 */
#include <memory>
#include <string>

#include "platform/rpc/runtime.h"
#include "control_internal.h"

namespace platform::service {

namespace {

class FileManager final : public ServiceManager {
 public:
  explicit FileManager(std::string folder) : folder_(std::move(folder)) {}
  Status OpenService(const std::string& name, std::unique_ptr<ServiceHandle>& out) override {
    return detail::OpenFileService(folder_, name, out);
  }

 private:
  std::string folder_;
};

}  // namespace

Status ServiceManager::Open(std::unique_ptr<ServiceManager>& out) {
  const std::string folder = rpc::RuntimeDirectory();
  if (detail::SystemdManages()) return detail::OpenSystemdManager(folder, out);
  // Checked before the manager is made, so a refused caller gets the error and `out` stays as it
  // was.
  if (const Status s = detail::CheckFolderAccess(folder)) return s;
  out = std::make_unique<FileManager>(folder);
  return status::kSuccess;
}

}  // namespace platform::service
