// The work of the commands that need something outside this program: the
// main service (through its control client and the utility's callback
// server), the service control, the filter-driver port or the process dump
// writer. The executor hands each such command to one CommandProcessors.
//
// ServiceProcessors runs SCAN and SCANCRITICAL through the main service. For
// the commands whose clients this program does not carry yet,
// DisconnectedProcessors says so, with the result the command's processor
// gives when it cannot reach its peer: nothing is reported as done.
//
// IMPORT and EXPORT move the product's whole configuration (every section,
// task and template, and the user permissions) between a file and the
// service; 501 when the service reported a problem with any item.
#pragma once

#include <cstdint>
#include <memory>

#include "shell/commands.h"
#include "shell/scan_command.h"

namespace shell {

class ExecutorBase;

class CommandProcessors {
 public:
  virtual ~CommandProcessors() = default;
  // The executor whose service operations the processors use; called once by
  // the executor that owns them.
  virtual void Bind(ExecutorBase&) {}
  virtual std::int16_t Scan(const scancmd& command) = 0;
  virtual std::int16_t ScanCritical(const fullscancmd& command) = 0;
  virtual std::int16_t Update(const updatecmd& command) = 0;
  virtual std::int16_t Rollback(const rollbackcmd& command) = 0;
  virtual std::int16_t Rtp(const rtpcmd& command) = 0;
  virtual std::int16_t Task(const taskcmd& command) = 0;
  virtual std::int16_t Start(const startcmd& command) = 0;
  virtual std::int16_t Stop(const stopcmd& command) = 0;
  virtual std::int16_t Trace(const tracecmd& command) = 0;
  virtual std::int16_t Dump(const dumpcmd& command) = 0;
  virtual std::int16_t Import(const importcmd& command) = 0;
  virtual std::int16_t Export(const exportcmd& command) = 0;
  virtual std::int16_t FbReset(const fbresetcmd& command) = 0;
};

// Commands of the service: the callback server cannot start (RPC status 1722,
// server unavailable): "Service unavailable", -2. START and STOP: the service
// control is not available: "Starting/Stopping Velmor Anti-Virus...", "... start/stop
// failed.", "Service unavailable", -2. DUMP /SNAPSHOT: "Creating memory
// dump..." and the snapshot itself (process_dump.h), which needs no
// service. FBRESET: "Resetting...", "ERROR! Reset is failed.", -99.
class DisconnectedProcessors : public CommandProcessors {
 public:
  std::int16_t Scan(const scancmd& command) override;
  std::int16_t ScanCritical(const fullscancmd& command) override;
  std::int16_t Update(const updatecmd& command) override;
  std::int16_t Rollback(const rollbackcmd& command) override;
  std::int16_t Rtp(const rtpcmd& command) override;
  std::int16_t Task(const taskcmd& command) override;
  std::int16_t Start(const startcmd& command) override;
  std::int16_t Stop(const stopcmd& command) override;
  std::int16_t Trace(const tracecmd& command) override;
  std::int16_t Dump(const dumpcmd& command) override;
  std::int16_t Import(const importcmd& command) override;
  std::int16_t Export(const exportcmd& command) override;
  std::int16_t FbReset(const fbresetcmd& command) override;
};

// SCAN and SCANCRITICAL against the main service, each in the frame every
// task-running command shares: the callback server is started and the utility
// registered first (a failure ends the command with the mapped result), the
// task is prepared, started and followed to its end, and the server is
// stopped last.
//
// SCAN prepares a temporary on-demand scan task (type 8193) named "Scan
// objects" and the local time, with the command's alias or "scan_" and the
// process id, from the command's settings; SCANCRITICAL prepares an instance
// of the stored critical-areas task 00000000-0000-0000-0000-00000000000D
// with its stored settings.
//
// TRACE and DUMP /ON|/OFF read the service's general settings (section 1),
// change the trace or crash-dump fields and write the section back; a folder
// named on the command line must exist and is handed over as an absolute
// path. DUMP /SNAPSHOT stays with the disconnected processor.
//
// RTP starts (or stops) the stored real-time protection tasks, file
// protection first, then script checking; TASK lists the service's tasks or
// acts on one found by its display name or id (task_operations.h).
//
// START and STOP need no connection: they start and stop the service through
// Tarsk::BLServiceControl and do not wait for it. FBRESET asks the on-access
// filter, through its port, to forget its cached verdicts.
class ServiceProcessors : public DisconnectedProcessors {
 public:
  void Bind(ExecutorBase& executor) override { executor_ = &executor; }
  std::int16_t Scan(const scancmd& command) override;
  std::int16_t ScanCritical(const fullscancmd& command) override;
  std::int16_t Trace(const tracecmd& command) override;
  std::int16_t Dump(const dumpcmd& command) override;
  std::int16_t Rtp(const rtpcmd& command) override;
  std::int16_t Task(const taskcmd& command) override;
  std::int16_t Start(const startcmd& command) override;
  std::int16_t Stop(const stopcmd& command) override;
  std::int16_t FbReset(const fbresetcmd& command) override;
  std::int16_t Update(const updatecmd& command) override;
  std::int16_t Rollback(const rollbackcmd& command) override;
  std::int16_t Import(const importcmd& command) override;
  std::int16_t Export(const exportcmd& command) override;

 private:
  // DUMP /ON and /OFF.
  std::int16_t SwitchCrashDumps(const dumpcmd& command);

  ExecutorBase* executor_ = nullptr;
};

// UPDATE prepares a temporary bases update (type 16385) named "update-bases"
// and the local time, with the command's alias or "update_" and the process
// id, from the command's settings (a proxy password protected with the
// service's settings key first); ROLLBACK starts the stored bases rollback
// 00000000-0000-0000-0000-000000000009. Both follow the task to its end.
//
// The name of a temporary scan task started now: message 144, a blank and
// the local time in the user's locale.
std::wstring TemporaryScanTaskName();
// The alias of a temporary scan task: `alias`, or "scan_" and the process id.
std::wstring TemporaryScanTaskAlias(const std::wstring& alias);
// The same for a temporary bases update: message 214 and the local time;
// `alias`, or "update_" and the process id.
std::wstring TemporaryUpdateTaskName();
std::wstring TemporaryUpdateTaskAlias(const std::wstring& alias);

// The processors this program is built with.
std::unique_ptr<CommandProcessors> MakeCommandProcessors();

}  // namespace shell
