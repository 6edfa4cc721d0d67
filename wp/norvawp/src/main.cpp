// norvawp: the worker process. The main service starts it, without
// arguments, for the tasks it hands to workers.
#include "tarsk/bl/crash_handler.h"
#include "wp/processentry.h"

namespace {
// The crash handler covers the process from its static initialisation on.
const bool kCrashHandlerInstalled = CrashHandler::Install();
}  // namespace

int main(int argc, char** argv) {
  if (CrashHandler::IsHelper(argc, argv)) return CrashHandler::RunHelper(argc, argv);
  (void)kCrashHandlerInstalled;
  return Tarsk::WP::WorkerMain();
}
