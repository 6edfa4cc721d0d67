// START, STOP and FBRESET: the service and the on-access filter driven
// without the control interface.
#include <cstdlib>
#include <ios>

#include "platform/fsfilter/drv_port.h"
#include "shell/messages.h"
#include "shell/processors.h"
#include "shell/return_codes.h"
#include "tarsk/blctrl/service_control.h"

namespace shell {
namespace {

// err `failed`, then the service error's message; its result.
std::int16_t ControlFailed(std::uint32_t failed, std::uint16_t status) {
  PrintError(failed);
  std::uint32_t message = 0;
  // The status is reread as signed 16 bits, so 0xFFFF is looked up as -1. The lookup both fills in
  // the message and yields the command's return code.
  const std::int16_t result = LookupServiceError(static_cast<std::int16_t>(status), message);
  PrintError(message);
  return result;
}

// The port's memory comes from the process heap.
void* HeapAllocate(void*, std::size_t size, std::uint32_t) { return std::malloc(size); }
void HeapFree(void*, void** block) {
  // Takes the address of the caller's pointer so that it can be cleared; a second call then passes
  // null to free, which does nothing.
  std::free(*block);
  *block = nullptr;
}

}  // namespace

std::int16_t ServiceProcessors::Start(const startcmd&) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.startcmd.");
  Tarsk::BLServiceControl control;
  // Any nonzero status is a failure. Message 130 is printed here too, so a failed open reads like
  // a failed start: 130, then error 133 and its reason.
  if (const std::uint16_t status = control.Open()) {
    PrintMessage(130);
    return ControlFailed(133, status);
  }
  if (control.IsRunning()) {
    PrintMessage(129);
    return -6;
  }
  PrintMessage(130);
  if (const std::uint16_t status = control.Start()) return ControlFailed(133, status);
  PrintMessage(132);
  return 0;
}

std::int16_t ServiceProcessors::Stop(const stopcmd&) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.stopcmd.");
  Tarsk::BLServiceControl control;
  if (const std::uint16_t status = control.Open()) {
    PrintMessage(131);
    return ControlFailed(134, status);
  }
  // Mirrors Start: a service that is not running gives 135 and -6, and no stop is requested.
  if (!control.IsRunning()) {
    PrintMessage(135);
    return -6;
  }
  PrintMessage(131);
  if (const std::uint16_t status = control.Stop()) return ControlFailed(134, status);
  PrintMessage(136);
  return 0;
}

std::int16_t ServiceProcessors::FbReset(const fbresetcmd&) {
  namespace fsf = platform::fsfilter;
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.fbresetcmd.");
  PrintMessage(291);
  fsf::DrvPortConnection* port = nullptr;
  std::uint32_t client_id = 0;
  // hr carries the outcome of both steps: the reset is sent only after a successful connect, and
  // its result then replaces the connect result. The check after the close therefore catches
  // either failure.
  platform::HResult hr = fsf::DrvPortConnect(&port, &client_id, 50, 8, 0, 3, &HeapAllocate, &HeapFree, nullptr);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                 "executor.process.fbresetcmd.ClientRegister.status=0x" << std::hex << hr);
  if (hr >= 0) {
    hr = fsf::DrvPortSendReset(port);
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                   "executor.process.fbresetcmd.SendReset.status=0x" << std::hex << hr);
  }
  fsf::DrvPortClose(&port);
  if (hr < 0) {
    PrintError(293);
    return -99;
  }
  PrintMessage(292);
  return 0;
}

}  // namespace shell
