// norvasrv, the main service.
//
//   norvasrv --foreground    runs the service in this process until SIGTERM or SIGINT
//                            (how systemd's unit and ./run.sh start it)
//
// Folders come from NORVAHALDEAPPDATA (data, default /var/lib/norva),
// NORVA_CONFIG_DIR (registry, default /etc/norva) and NORVA_RPC_DIR (sockets,
// pid and status files, default /run/norva).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "platform/logging.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/threading.h"
#include "quenta/error.h"
#include "tarsk/bl/bl_service.h"
#include "tarsk/bl/director_service.h"
#include "tarsk/bl/process_entry.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/crash/crash_handler.h"

namespace {

// The crash handler covers the process from its static initialisation on.
const bool kCrashHandlerInstalled = CrashHandler::Install();

// For the tests of the crash handler only: NORVA_TEST_FAULT=segv or abort
// makes the running service fault on a thread of the pool.
void ArmTestFault() {
  const char* kind = std::getenv("NORVA_TEST_FAULT");
  if (!kind || !*kind) return;
  const std::string fault = kind;
  Tarsk::BL::BLService::Instance().SetRunningHook([fault] {
    platform::threading::Submit([fault] {
      if (fault == "abort") std::abort();
      volatile std::uintptr_t address = 0x10;
      *reinterpret_cast<volatile int*>(address) = 1;
    });
  });
}

constexpr char kUsage[] =
    "Usage: norvasrv --foreground\n"
    "The main service of Norva HALDE: it keeps the settings, runs the tasks (real-time\n"
    "protection, scans, updates) in its worker processes (norvawp, from its own folder)\n"
    "and answers the command-line utility norvacli, the tray and the management service.\n"
    "  --foreground   runs the service in this process until SIGTERM or SIGINT\n"
    "systemd starts it through norvasrv.service; \"norvacli START\" starts it otherwise.\n"
    "Folders: NORVAHALDEAPPDATA (data, default /var/lib/norva), NORVA_CONFIG_DIR\n"
    "(registry, default /etc/norva), NORVA_RPC_DIR (sockets, pid and status files,\n"
    "default /run/norva).\n";

}  // namespace

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (CrashHandler::IsHelper(argc, argv)) return CrashHandler::RunHelper(argc, argv);
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  // Before any thread exists, so that stop requests reach the control thread only.
  platform::service::ControlRequests::Block();
  // Blocks of a MiB and more (what callers' requests and their texts and
  // blobs decode to) are mapped apart and go back to the system when freed.
  // By default the allocator raises that threshold to the largest block
  // freed, up to 32 MiB, and then keeps such blocks in the arena of the
  // thread that freed them: with calls on many threads the process would
  // hold far more than the calls' memory budget (platform/rpc/memory_budget.h)
  // lets them hold at once.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0) {
      foreground = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (!kCrashHandlerInstalled) std::cerr << "norvasrv: the crash handler could not be installed\n";
  if (foreground) {
    if (const int rc = Tarsk::BL::PrepareServiceProcess(true)) return rc;
    ArmTestFault();
  }
  Tarsk::BL::BLService::Instance().SetDirector(std::make_unique<Tarsk::BL::DirectorService>(
      [] { return static_cast<std::int32_t>(Tarsk::BL::BLService::Instance().GetState()); }));
  try {
    return Tarsk::BL::BLService::Instance().Run(foreground);
  } catch (const Quenta::Error& e) {
    NORVA_LOG_TEXT(Tarsk::BL::GetServiceLogger(), logging::levels::error,
                   "Application terminated because of unhandled exception: " << e.what());
    throw;
  }
}
