// The work of the commands that need something outside this program: the
// main service (through its control client and the utility's callback
// server), the service control, the filter-driver port or the process dump
// writer. The executor hands each such command to one CommandProcessors.
//
// This program does not carry those clients yet. DisconnectedProcessors
// stands in for them and says so for every command, with the result the
// command's processor gives when it cannot reach its peer: nothing is
// reported as done.
#pragma once

#include <cstdint>
#include <memory>

#include "shell/commands.h"
#include "shell/scan_command.h"

namespace shell {

class CommandProcessors {
 public:
  virtual ~CommandProcessors() = default;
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
// dump...", "ERROR! Creation memory dump is failed.", -99. FBRESET:
// "Resetting...", "ERROR! Reset is failed.", -99.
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

// The processors this program is built with.
std::unique_ptr<CommandProcessors> MakeCommandProcessors();

}  // namespace shell
