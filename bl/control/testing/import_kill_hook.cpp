// Linked only into the test build of the service (norvasrv_import_kill):
// NORVA_TEST_KILL_IMPORT_AT=<n> kills the service
// (SIGKILL) at the n-th step of a settings import's writes, counted over the
// process's life, as a crash there would.
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "settings_transfer.h"

namespace {

long g_killAt = 0;
std::atomic<long> g_steps{0};

void KillAtChosenStep() {
  if (++g_steps == g_killAt) ::raise(SIGKILL);
}

const bool kInstalled = [] {
  const char* text = std::getenv("NORVA_TEST_KILL_IMPORT_AT");
  g_killAt = text ? std::strtol(text, nullptr, 10) : 0L;
  if (g_killAt > 0) Tarsk::BL::SetImportStepHook(&KillAtChosenStep);
  return true;
}();

}  // namespace
