// The frame every command that acts through the main service's tasks runs
// in (inside this library only).
#pragma once

#include <cstdint>
#include <ios>

#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/return_codes.h"

namespace shell {

// Callback server and registration first (a failure ends the command with
// its mapped result and message), `work` between, the server stopped last.
template <typename Work>
std::int16_t InServiceFrame(ExecutorBase& executor, const char* word, Work work) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process." << word << ".");
  const std::uint32_t status = executor.start_server();
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                 "executor.process." << word << ".start_server.status=0x" << std::hex << status);
  if (status != 0) {
    const std::int16_t result = MapServerStartStatus(status);
    PrintReturnCodeMessage(result);
    return result;
  }
  const std::int16_t result = work();
  executor.stop_server();
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process." << word << ".status=" << result);
  return result;
}

}  // namespace shell
