// norvawp: the worker process. The main service starts it, without
// arguments, for the tasks it hands to workers.
#include "platform/process.h"
#include "platform/service.h"
#include "tarsk/crash/crash_handler.h"
#include "wp/onaccesstask.h"
#include "wp/ondemandtask.h"
#include "wp/privileges.h"
#include "wp/processentry.h"
#include "wp/scrcheckertask.h"
#include "wp/storedobjecttasks.h"
#include "wp/testbasestask.h"
#include "wp/trafficmontask.h"
#include "wp/updatetask.h"

namespace {
// The crash handler covers the process from its static initialisation on.
const bool kCrashHandlerInstalled = CrashHandler::Install();

// The product's tasks, with what the working process lends them.
void RegisterTasks(Tarsk::WP::TaskFactory& factory) {
  Tarsk::WP::RegisterProductTasks(factory);
  auto& process = Tarsk::WP::WorkingProcess::Instance();
  const std::wstring account = Tarsk::WP::RunAsAccount();
  // An empty account name means no other account was set, and the tasks are then given root as
  // their user.
  const std::wstring user = account.empty() ? L"root" : account;
  Tarsk::WP::RegisterOnDemandTask(factory, {&process.Engine(), &process.Quarantine(), &process.Backup(), user});
  Tarsk::WP::RegisterStoredObjectTasks(factory, {&process.Engine(), &process.Quarantine(), &process.Backup(), user});
  Tarsk::WP::RegisterOnAccessTask(factory, {&process.Engine(), &process.Quarantine(), &process.Backup(), user});
  Tarsk::WP::RegisterScriptCheckerTask(factory, {&process.Engine()});
  // Static because the factory's tasks get its address, which must stay valid after this function
  // returns.
  static Tarsk::WP::TrafficMonitorConnector trafficMonitorConnector;
  Tarsk::WP::RegisterTrafficMonitorTasks(factory, {&process.Engine(), &trafficMonitorConnector});
  Tarsk::WP::RegisterTestBasesTask(factory);
  Tarsk::WP::RegisterUpdateTasks(factory, [&process](std::vector<std::uint8_t>& bytes) {
    // A standard exception from decryption becomes a plain false, so the update task sees one kind
    // of failure; exceptions of other types still pass through.
    try {
      return process.DecryptProtected(bytes);
    } catch (const std::exception&) {
      return false;  // the worker holds no key
    }
  });
}
constexpr char kUsage[] =
    "Usage: norvawp\n"
    "The worker process of Norva HALDE. The main service norvasrv starts it, without\n"
    "arguments, from its own folder, and hands it the tasks it runs (real-time\n"
    "protection, scans, updates); it loads its scan components from its own folder.\n"
    "It is not started by hand.\n";

}  // namespace

int main(int argc, char** argv) {
  // By default, writing to a pipe whose reader is gone would end the process with a signal.
  platform::process::IgnoreBrokenPipes();
  // The same executable also serves as the crash helper. This is decided before the help and
  // worker paths, so a helper never registers tasks or enters WorkerMain.
  if (CrashHandler::IsHelper(argc, argv)) return CrashHandler::RunHelper(argc, argv);
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  (void)kCrashHandlerInstalled;
  Tarsk::WP::WorkerOptions options;
  // Only the function is handed over here; no task is registered until WorkerMain calls it.
  options.registerTasks = RegisterTasks;
  return Tarsk::WP::WorkerMain(options);
}
