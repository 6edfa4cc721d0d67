/*
 * Answers every command of the utility when no service can be reached. Most handlers only log the
 * command, print why it cannot run and return a negative code, through WithoutService or, for
 * starting and stopping, WithoutServiceControl. The codes and texts come from the tables in the
 * return code functions, so log, message and result agree. Only a dump in mode 3 does real work,
 * since it needs no service.
 */
#include "shell/processors.h"

#include <iostream>

#include "platform/types.h"
#include "shell/messages.h"
#include "shell/process_dump.h"
#include "shell/return_codes.h"

namespace shell {
namespace {

// What a processor of the service gets when it tries to start its callback
// server and register: no service can be reached from this program.
constexpr platform::Status kNoService = platform::status::kRpcServerUnavailable;
// The status the service control reports when it cannot be used.
constexpr std::int16_t kNoServiceControl = 8;

// Follows the path of a failed server start: MapServerStartStatus turns the status into a return
// code, and PrintReturnCodeMessage prints the text for it. For an unavailable server that is -2
// and text 255. The word appears in the log only.
std::int16_t WithoutService(const char* word) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process." << word << ".");
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                 "executor.process." << word << ".start_server.status=0x" << std::hex << kNoService);
  const std::int16_t result = MapServerStartStatus(static_cast<std::uint32_t>(kNoService));
  PrintReturnCodeMessage(result);
  return result;
}

// Prints the starting text to standard output, then two errors: the failure text of the command
// and the reason. Status 8 has the row 255, -2 in LookupServiceError, so the reason is text 255
// and the result -2.
std::int16_t WithoutServiceControl(const char* word, std::uint32_t starting, std::uint32_t failed) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process." << word << ".");
  PrintMessage(starting);
  PrintError(failed);
  std::uint32_t message = 0;
  // Fills message even for a status without a row, so the initial 0 is never printed.
  const std::int16_t result = LookupServiceError(kNoServiceControl, message);
  PrintError(message);
  return result;
}


}  // namespace

std::int16_t DisconnectedProcessors::Scan(const scancmd&) { return WithoutService("scancmd"); }
// The logged word differs from the name of the command type, so search the log for
// "scancriticalcmd".
std::int16_t DisconnectedProcessors::ScanCritical(const fullscancmd&) { return WithoutService("scancriticalcmd"); }
std::int16_t DisconnectedProcessors::Update(const updatecmd&) { return WithoutService("updatecmd"); }
std::int16_t DisconnectedProcessors::Rollback(const rollbackcmd&) { return WithoutService("rollbackcmd"); }
std::int16_t DisconnectedProcessors::Rtp(const rtpcmd&) { return WithoutService("rtpcmd"); }
std::int16_t DisconnectedProcessors::Task(const taskcmd&) { return WithoutService("taskcmd"); }
std::int16_t DisconnectedProcessors::Trace(const tracecmd&) { return WithoutService("tracecmd"); }
std::int16_t DisconnectedProcessors::Import(const importcmd&) { return WithoutService("importcmd"); }
std::int16_t DisconnectedProcessors::Export(const exportcmd&) { return WithoutService("exportcmd"); }

// The two numbers are the texts for the attempt and for its failure; stopping uses its own pair.
std::int16_t DisconnectedProcessors::Start(const startcmd&) { return WithoutServiceControl("startcmd", 130, 133); }
std::int16_t DisconnectedProcessors::Stop(const stopcmd&) { return WithoutServiceControl("stopcmd", 131, 134); }

std::int16_t DisconnectedProcessors::Dump(const dumpcmd& command) {
  // Mode 3 is the snapshot, which take_snapshot writes from this program itself. Every other mode
  // needs the service and gets the same answer as the commands above.
  if (command.mode() != 3) return WithoutService("dumpcmd");
  // Printed before the work starts; take_snapshot reports success or failure afterwards.
  PrintMessage(283);
  return take_snapshot(command);
}

// Always ends in -99 and prints its own text 293, without going through the return code tables.
std::int16_t DisconnectedProcessors::FbReset(const fbresetcmd&) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.fbresetcmd.");
  PrintMessage(291);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.fbresetcmd.ClientRegister: no port client");
  PrintError(293);
  return -99;
}

// The caller owns the result. It is a ServiceProcessors, not the class implemented above, so a
// change of the default behaviour starts here.
std::unique_ptr<CommandProcessors> MakeCommandProcessors() { return std::make_unique<ServiceProcessors>(); }

}  // namespace shell
