/*
 * Chooses how services are managed: through systemd when detail::SystemdManages() says so,
 * otherwise through a FileManager that opens them from the run-time folder.
 */
#include <memory>
#include <string>

#include "platform/rpc/runtime.h"
#include "scm_internal.h"

namespace platform::scm {

namespace {

class FileManager final : public Manager {
 public:
  explicit FileManager(std::string folder) : folder_(std::move(folder)) {}
  Status OpenService(const std::string& name, std::unique_ptr<Service>& out) override {
    return detail::OpenFileService(folder_, name, out);
  }

 private:
  std::string folder_;
};

}  // namespace

Status Manager::Open(std::unique_ptr<Manager>& out) {
  const std::string folder = rpc::RuntimeDirectory();
  if (detail::SystemdManages()) return detail::OpenSystemdManager(folder, out);
  // Only the file-based way checks the folder here; a failure returns its status and leaves out
  // untouched.
  if (const Status s = detail::CheckFolderAccess(folder)) return s;
  out = std::make_unique<FileManager>(folder);
  return status::kSuccess;
}

}  // namespace platform::scm
