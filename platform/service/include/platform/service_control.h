// The service control manager as its clients see it: open a service of the
// product by name, ask for its state, start it and stop it.
//
// Two managers stand in for the Windows one:
//  - systemd, when it runs and the run-time folder is the system one
//    (/run/norva): a service is the unit "<name>.service", driven through
//    systemd's D-Bus interface. A service without an installed unit is handled
//    as below.
//  - the files the service keeps in the run-time folder (platform::rpc's
//    RuntimeDirectory(), $NORVA_RPC_DIR) through its StatusReporter
//    (platform/service.h): the pid file, locked while the service lives, and
//    the status file with the state it reported. The service is started by running its program "<name> --foreground" in a
//    session of its own (the run-time folder made first, mode 0755, when it is missing), its output appended to
//    /var/log/norva/<name>.log on the system's run-time folder (an installed system), and stopped by SIGTERM. The program is looked for in
//    $NORVA_PROGRAM_DIR, then beside the calling program, then in the "sbin"
//    and then the "lib/norva" folder beside the calling program's folder.
//
// Results are the Windows error numbers of platform/types.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/service.h"
#include "platform/types.h"

namespace platform::service {

// How long Start waits for a started program to take its pid file before it
// answers kServiceRequestTimeout (the program goes on starting).
inline constexpr int kStartWaitMs = 30000;

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // The state the service reports (scm::kStopped when it does not run).
  virtual Status QueryState(std::uint32_t& current) = 0;
  // Asks for a start and returns without waiting for the running state:
  // kServiceAlreadyRunning, kServiceDisabled (a masked unit), kAccessDenied,
  // kProcessAborted (its program ended before it took its pid file),
  // kServiceRequestTimeout (it did not take it in time), or the error of
  // running the program.
  virtual Status Start() = 0;
  // Asks for a stop and returns without waiting: kServiceNotActive (also
  // once the service has reported "stopped" while its process is still
  // ending), kServiceCannotAcceptCtrl (already stopping), kAccessDenied.
  virtual Status Stop() = 0;
};

class ServiceManager {
 public:
  // kAccessDenied when the caller may not manage services: it cannot reach
  // systemd, or it is neither root nor the owner of the run-time folder (or,
  // while that folder does not exist, cannot create it).
  static Status Open(std::unique_ptr<ServiceManager>& out);
  virtual ~ServiceManager() = default;
  // kServiceDoesNotExist when there is neither a unit nor a program of that
  // name; kInvalidName for a name that cannot be one (empty, '/', "..").
  virtual Status OpenService(const std::string& name, std::unique_ptr<ServiceHandle>& out) = 0;
};

}  // namespace platform::service
