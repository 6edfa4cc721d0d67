// The frame every command that acts through the main service's tasks runs
// in (inside this library only).
#pragma once

#include <cstdint>
#include <ios>
#include <iostream>

#include "platform/rpc/runtime.h"
#include "shell/command_rights.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/return_codes.h"
#include "tool/error.h"

namespace shell {

// A failed call that says the service is not there, or not the one that
// took the caller's registration.
inline bool ServiceGone(const Tarsk::RpcError& e) {
  switch (e.code()) {
    case platform::status::kRpcServerUnavailable:
    case platform::status::kRpcCallFailed:
    case platform::status::kRpcCallFailedDne:
    case platform::rpc::kContextMismatch:
      return true;
    default:
      return false;
  }
}

// Callback server and registration first (a failure ends the command with
// its mapped result and message), then every right of the command's row
// (a refusal ends it before anything is prepared, started or changed),
// `work` between, the server stopped last.
template <typename Work>
std::int16_t InServiceFrame(ExecutorBase& executor, const char* word, RightsRow rights, Work work) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process." << word << ".");
  const std::uint32_t status = executor.start_server();
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                 "executor.process." << word << ".start_server.status=0x" << std::hex << status);
  if (status != 0) {
    const std::int16_t result = MapServerStartStatus(status);
    PrintReturnCodeMessage(result);
    return result;
  }
  std::int16_t result = 0;
  try {
    result = CheckRights(executor.service(), rights);
    if (result == 0) result = work();
  } catch (const Tarsk::RpcError& e) {
    // The service that took the registration ended (a call broke off, or the
    // one serving now knows nothing of it): said as its absence.
    if (!ServiceGone(e) && !executor.service().ServiceEnded()) throw;
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "executor.process." << word << ": " << e.what());
    std::wcout << std::endl;
    PrintReturnCodeMessage(-2);
    result = -2;
  }
  executor.stop_server();
  // An output file that could not be written whole is said at the end; the
  // code stays the command's.
  if (!executor.close_report()) PrintError(390);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process." << word << ".status=" << result);
  return result;
}

}  // namespace shell
