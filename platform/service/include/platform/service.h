// The service control manager's part, on Linux: status reports to systemd
// (the sd_notify datagram, when NOTIFY_SOCKET is set) and to a status file in
// the runtime folder, one instance per runtime folder (a locked lock file), the
// stop requests (SIGTERM and SIGINT) delivered to a control handler on a thread
// of their own, and the checks of the runtime folder.
//
// Files in the runtime folder, for tools that cannot ask systemd:
//   <name>.lock    locked (flock) while the service lives; 0600, so that only the
//                  service's own user can hold it (platform/lock_file.h)
//   <name>.pid     the process id (0644, for every reader), emptied when it ends
//   <name>.status  "state=N" (the service's own state, 0 none, 1 starting, 2 running,
//                  3 stopping, 4 stopped), then "scm_state=", "checkpoint=", "wait_hint=",
//                  "exit_code=", "pid=" and "start_time=" lines (the process's start, the
//                  22nd field of /proc/<pid>/stat); replaced whole on every report. A
//                  program killed outright leaves its last report: it counts only while
//                  that pid runs with that start time (ReportFromLiveProcess)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/types.h"

namespace platform::service {

// The Windows service states, with their numbers.
namespace scm {
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
}  // namespace scm

// Control codes handed to the control handler.
namespace control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
}  // namespace control

struct ServiceStatus {
  std::uint32_t scm_state = scm::kStopped;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t exit_code = 0;
  std::int32_t service_state = 0;  // the service's own phase, 0-4
};

// Sends one sd_notify message ("READY=1", ...) to $NOTIFY_SOCKET (a path, or
// '@' and an abstract name) through libsystemd's sd_notify. False when the
// variable is not set or the message could not be sent.
bool Notify(const std::string& message);

// The listening sockets systemd's socket activation passed to this process
// (LISTEN_FDS descriptors from 3, for this process: LISTEN_PID), by their
// FileDescriptorName= (LISTEN_FDNAMES; "unknown" when the unit names none).
// Taken once: the variables are removed, so neither a second call nor a child
// sees them. A name given twice keeps its first descriptor; the others are
// closed. Empty when the process was not started so.
std::map<std::string, UniqueFd> InheritedSockets();

// The sd_notify message of a status: READY=1 when running, STOPPING=1 when
// stopping, EXTEND_TIMEOUT_USEC from the wait hint while a phase is pending,
// and a STATUS= text.
std::string NotifyMessage(const ServiceStatus& status);

// When the arguments ask for the program's usage ("--help" or "-h" among
// them): prints `usage` to standard output and returns true; the program
// then ends with exit code 0, having done nothing else.
bool AnswerHelp(int argc, const char* const* argv, std::string_view usage);

// Creates the runtime folder (0755) when it is missing and checks it: a folder
// (not a symbolic link), owned by this process's user, not writable by
// others. kAccessDenied, with the reason, otherwise.
Status CheckRuntimeFolder(const std::string& folder, std::string* error = nullptr);

// The files of the service `name` in the runtime folder `folder`.
std::string PidFile(const std::string& folder, const std::string& name);
std::string StatusFile(const std::string& folder, const std::string& name);
std::string LockFile(const std::string& folder, const std::string& name);

// Whether the text of a status file comes from a process that still runs: its
// "pid=" lives and started at its "start_time=" (so a pid given to another
// process since does not count). False for a report without those lines.
bool ReportFromLiveProcess(const std::string& report);

// Reports a service's status to systemd and to the files above.
class StatusReporter {
 public:
  StatusReporter(std::string runtime_folder, std::string name);
  // Empties the pid file and lets the lock go.
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Takes the lock file's lock and writes the pid. False (with the reason,
  // naming the holder) when another live instance holds it: this reporter
  // then leaves the files alone and only notifies systemd.
  bool Claim(std::string* error = nullptr);
  bool claimed() const { return static_cast<bool>(pid_fd_); }
  void Report(const ServiceStatus& status);

  std::string StatusFile() const;
  std::string PidFile() const;
  std::string LockFile() const;

 private:
  void WriteStatusFile(const ServiceStatus& status);

  std::string folder_;
  std::string name_;
  UniqueFd lock_fd_;
  UniqueFd pid_fd_;
};

// Stop requests. Block() must run in main before any thread exists, so that
// SIGTERM and SIGINT reach only the control thread.
class ControlRequests {
 public:
  using Handler = std::function<void(std::uint32_t code)>;

  static void Block();
  ControlRequests();
  ~ControlRequests();
  ControlRequests(const ControlRequests&) = delete;
  ControlRequests& operator=(const ControlRequests&) = delete;

  // Starts the control thread: SIGTERM and SIGINT become control::kStop.
  bool Start(Handler handler);
  // Ends the control thread (not from inside the handler).
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The run of a local server that may be a service: a quit that any thread
// may post and the run thread waits for, the stop requests, and (in service
// mode) the pid file and the status reports of the service `name`.
class ServerRun {
 public:
  ServerRun(std::string name, bool service_mode);
  ~ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  // In service mode: claims the lock and pid files (false, with the reason, when
  // another instance holds it) and reports start-pending. Then hands every
  // stop or shutdown request to `on_stop` and posts the quit.
  bool Begin(std::string* error = nullptr, std::function<void()> on_stop = {});
  // Status reports of service mode (nothing otherwise).
  void ReportRunning();
  void ReportStopping();
  void ReportStopped();

  void PostQuit();
  void WaitForQuit();
  // Ends the stop requests' thread (not from inside `on_stop`).
  void EndControls();

 private:
  bool service_mode_;
  StatusReporter reporter_;
  ControlRequests controls_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace platform::service
