// The two managers behind platform/service_control.h.
#pragma once

#include <memory>
#include <string>

#include "platform/service_control.h"

namespace platform::service::detail {

// Whether the caller may manage the services of the run-time folder `folder`:
// root, or the owner of the folder, or (while it does not exist) someone who
// may create it.
Status CheckFolderAccess(const std::string& folder);

// A service driven through its files in the run-time folder.
Status OpenFileService(const std::string& folder, const std::string& name, std::unique_ptr<ServiceHandle>& out);

// A name that can be a service's: a file name without '/', not "." or "..".
bool ValidName(const std::string& name);

// systemd manages the product's services: it runs, and the run-time folder
// is the one its unit gives the services.
bool SystemdManages();
// The manager over systemd's bus; services without a unit fall back to their
// files in `folder`.
Status OpenSystemdManager(const std::string& folder, std::unique_ptr<ServiceManager>& out);

}  // namespace platform::service::detail
