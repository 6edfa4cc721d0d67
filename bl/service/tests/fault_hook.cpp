// Linked only into the test build of the service (norvasrv_fault), for the
// tests of the crash handler: NORVA_TEST_FAULT=segv or abort makes the running
// service fault on a thread of the pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/threading.h"
#include "tarsk/bl/bl_service.h"

namespace {

bool g_abort = false;

void FaultOnAPoolThread() {
  platform::threading::Submit([] {
    if (g_abort) std::abort();
    volatile std::uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
  });
}

const bool kInstalled = [] {
  const char* kind = std::getenv("NORVA_TEST_FAULT");
  if (!kind || !*kind) return false;
  g_abort = std::strcmp(kind, "abort") == 0;
  Tarsk::BL::BLService::SetRunningHook(&FaultOnAPoolThread);
  return true;
}();

}  // namespace
