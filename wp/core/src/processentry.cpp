/*
 * Runs a worker process from its first step to its exit code. WorkerMain restricts privileges,
 * sets the data folder variable, reads the logging and crash-dump settings, and only then reports
 * a failed restriction. After that it initializes the WorkingProcess singleton, stays in Run until
 * it returns, and shuts down even when Initialize or Run has thrown. A top level failure is
 * logged, written to stderr and gives exit code 1.
 */
#include "wp/processentry.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "platform/text.h"
#include "tarsk/crash/crash_handler.h"
#include "tarsk/settings/trace_settings.h"
#include "tool/system/data_folder.h"
#include "tool/system/winreg.h"
#include "wp/drivercheck.h"
#include "wp/logger.h"
#include "wp/privileges.h"

namespace Tarsk::WP {

namespace {

// The logging configuration every process reads at start-up; a worker
// without one logs nothing. Failures are not the worker's concern.
void ConfigureLogging() {
  try {
    winreg::key trace = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, Tarsk::Settings::kTraceKey, winreg::KEY_READ);
    bool found = false;
    const std::wstring text = trace.query_string(L"Configuration", found);
    if (found && !text.empty()) Tarsk::Settings::ApplyTraceConfiguration(text);
  } catch (const std::exception&) {
  }
}

// The crash-dump settings every process reads at start-up.
void ConfigureCrashDumps() {
  try {
    winreg::key key = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, Tarsk::Settings::kCrashDumpKey, winreg::KEY_READ);
    bool found = false;
    const std::wstring folder = key.query_string(L"Folder", found);
    const std::uint32_t enable = key.query_dword(L"Enable", found);
    CrashHandler::Instance().Configure(found && enable != 0, folder);
  } catch (const winapi::last_error& e) {
    // A key that does not exist is passed over in silence. Other errors are logged, which is why
    // ConfigureLogging has to run first.
    if (e.code() != platform::status::kFileNotFound) {
      NORVA_LOG(GetLogger_wp(), 200, "WorkerMain", "unable initialize crash dump settings: " << Quenta::ErrorText(e));
    }
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "WorkerMain", "unable initialize crash dump settings: " << Quenta::ErrorText(e));
  }
}

// Returns 1 so that a caller can use the result directly as the exit code.
int TopLevelFailure(const char* prefix, const std::string& text) {
  NORVA_LOG_TEXT(GetLogger_wp(), 0, prefix << text);
  std::cerr << "norvawp: " << prefix << text << std::endl;
  return 1;
}

}  // namespace

int WorkerMain(const WorkerOptions& options) {
  // Before anything starts a thread, so that every thread of the worker has
  // only what the worker keeps.
  std::string restricted;
  try {
    // The error is kept as text, because logging is not configured yet; it is reported once it is.
    RestrictPrivilegesAtStart(RunAsAccount());
  } catch (const Tarsk::BasicError& e) {
    restricted = e.GetFullDescription();
  }
  try {
    ::setenv("NORVAHALDEAPPDATA", platform::text::ToUtf8(Tarsk::GetDataFolder()).c_str(), 1);
  } catch (const std::exception&) {
  }
  ConfigureLogging();
  ConfigureCrashDumps();
  if (!restricted.empty()) return TopLevelFailure("top level error occured: ", restricted);

  // Start-up and shutdown touch files too.
  const bool fennInit = Fenn_Init() != 0;
  std::optional<DriverCheck> touchesFiles(std::in_place);

  WorkingProcess& process = WorkingProcess::Instance();
  int code = 0;
  try {
    NORVA_LOG(GetLogger_wp(), 500, "WorkerMain", "initializing working process");
    process.Initialize(options);
    NORVA_LOG(GetLogger_wp(), 500, "WorkerMain", "enter request processing loop");
    process.Run();
  } catch (const Tarsk::BasicError& e) {
    code = TopLevelFailure("top level error occured: ", e.GetFullDescription());
  } catch (...) {
    code = TopLevelFailure("unknown top level error occured: ", Quenta::CurrentErrorText());
  }
  // Reached after a failed Initialize or Run too, so Shutdown must cope with a half-started
  // process. An error here also turns a clean exit code into 1.
  try {
    NORVA_LOG(GetLogger_wp(), 500, "WorkerMain", "deinitializing working process");
    process.Shutdown();
    NORVA_LOG(GetLogger_wp(), 500, "WorkerMain", "waiting for GTP completion");
    tpl::GTP().join();
  } catch (...) {
    code = TopLevelFailure("unknown top level error occured: ", Quenta::CurrentErrorText());
  }
  // Ended by hand so that it goes before Fenn_Done; left to the end of the scope it would go after
  // it.
  touchesFiles.reset();
  if (fennInit) Fenn_Done();
  return code;
}

}  // namespace Tarsk::WP
