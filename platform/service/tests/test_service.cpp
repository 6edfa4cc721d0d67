// A stand-in service for the tests of the service control clients, started as
// "<name> --foreground" (its name is the file name it was run by). It keeps
// its pid and status files in $NORVA_RPC_DIR through a StatusReporter, as the
// main service does. NORVA_TEST_SERVICE_MODE chooses what it does:
//   run (default)  start pending, then running (logging "<name>: running" to
//                  its standard error); SIGTERM: stop pending, stopped, exit
//   fail           ends at once with code 3, before taking its pid file
//   pending        stays start pending until SIGTERM
//   linger         as run, but stays stop pending until a second SIGTERM
//   ending         as run, but once stopped it empties its pid file as its
//                  reporter does at the end, and ends at a second SIGTERM
//   leader-ends    as run, but once stopped its main thread ends while
//                  another keeps the process (and its lock) until a second
//                  SIGTERM, as a process whose last threads close its files
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/service.h"

namespace svc = platform::service;

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--foreground") != 0) return 2;
  const char* dir = std::getenv("NORVA_RPC_DIR");
  const char* mode_env = std::getenv("NORVA_TEST_SERVICE_MODE");
  const std::string mode = mode_env ? mode_env : "run";
  if (!dir || mode == "fail") return 3;
  std::string name = argv[0];
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);

  svc::StatusReporter reporter(dir, name);
  if (!reporter.Claim()) return 4;
  svc::ServiceStatus status;
  status.scm_state = svc::scm::kStartPending;
  reporter.Report(status);
  if (mode != "pending") {
    status.scm_state = svc::scm::kRunning;
    reporter.Report(status);
    const std::string line = name + ": running\n";  // what it logs
    if (::write(2, line.data(), line.size()) < 0) {
      // Standard error may be closed: nothing to log to.
    }
  }
  int sig = 0;
  ::sigwait(&stop, &sig);
  status.scm_state = svc::scm::kStopPending;
  reporter.Report(status);
  if (mode == "linger") ::sigwait(&stop, &sig);
  status.scm_state = svc::scm::kStopped;
  reporter.Report(status);
  if (mode == "ending") {
    // Still holding the lock, with nothing in the pid file.
    if (::truncate(reporter.PidFile().c_str(), 0) != 0) return 5;
    ::sigwait(&stop, &sig);
  }
  if (mode == "leader-ends") {
    std::thread([stop] {
      int second = 0;
      ::sigwait(&stop, &second);
      ::_exit(0);
    }).detach();
    ::syscall(SYS_exit, 0);  // this thread alone, nothing unwound
  }
  return 0;
}
