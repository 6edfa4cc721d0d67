// The settings manager's stores, its start-up and shutdown, and the side
// effects of the service settings: trace, crash dumps and the tray's
// autostart entry.
#include "tarsk/bl/settings_manager.h"

#include <cstdlib>

#include "platform/logging.h"
#include "platform/text.h"
#include "storages/provisioning.h"
#include "storages/store_common.h"
#include "tarsk/bl/settings_folders.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/tray_autostart.h"
#include "tarsk/crash/crash_handler.h"
#include "tarsk/events/events.h"
#include "tarsk/settings/trace_settings.h"

namespace Tarsk::BL {

namespace {

namespace ev = Tarsk::Events;
using Storages::FileState;

constexpr char kSource[] = "bl/settingsmanager";

// Both the stores and the import's undo folder get their paths here, so they all lie in the
// Settings subfolder of the data folder. Init and BeginImport must build the same undo path, or a
// cut-short import would not be found again.
std::wstring SettingsFile(const std::wstring& dataFolder, const wchar_t* name) {
  return Storages::JoinPath(Storages::JoinPath(dataFolder, L"Settings"), name);
}

// The switch has no default. The return after it answers for a value outside the enumerators, so
// the log line in Init always gets a text.
const char* StateText(FileState state) {
  switch (state) {
    case FileState::kCreated: return "created";
    case FileState::kPresent: return "present";
    case FileState::kCompleted: return "completed";
    case FileState::kDamaged: return "damaged, left as it is";
    case FileState::kFailed: return "could not be made";
  }
  return "?";
}

// Where an import keeps the stores' earlier state while it writes.
std::wstring ImportUndoFolder(const std::wstring& dataFolder) { return SettingsFile(dataFolder, L"import.undo"); }

// Stores that are closed, or were never opened.
[[noreturn]] void RaiseNoStore() {
  // Being marked noreturn, it lets the store accessors dereference their pointer straight after
  // the null check, with no return value to invent for a closed store.
  throw ProductError(-1, "the settings storages are not open", kSource, __LINE__);
}

}  // namespace

// No store is opened here. Until Init has run, AppStore, TaskStore, PolicyStore and
// GetTemplateStorage all raise.
SettingsManager::SettingsManager(SettingsDirector& director) : director_(director), appSettingsCache_(0), policyCache_(0) {}

SettingsManager::~SettingsManager() = default;

// The order matters. Connections held on earlier stores go first, then an unfinished import is
// rolled back, and only then are the stores made, so that they are opened over the restored files
// and not over half-written ones.
void SettingsManager::Init() {
  ReleaseStartConnections();  // of stores an earlier Init made
  const std::wstring data = director_.GetDataFolder();
  RollBackUnfinishedImport(data);
  // On a second Init each assignment destroys the store made by the first, so a reference taken
  // earlier from AppStore, TaskStore or PolicyStore must not be kept across Init.
  appSettingsStorage_ = std::make_unique<Stg::AppSettingsStorage>(SettingsFile(data, L"appset.cfg"));
  taskStorage_ = std::make_unique<Stg::TaskStorage>(SettingsFile(data, L"taskset.cfg"));
  templateStorage_ = std::make_unique<Stg::TemplateStorage>(SettingsFile(data, L"settempl.cfg"));
  policyStorage_ = std::make_unique<Stg::PolicyStorage>(SettingsFile(data, L"policy.cfg"));
  {
    // Before the checks: they read through these connections too.
    std::lock_guard guard(startConnectionsLock_);
    // Three stores are held and the template store is not. What Hold returns stays in the list
    // until ReleaseStartConnections or CloseStorages empties it.
    startConnections_.push_back(appSettingsStorage_->Hold());
    startConnections_.push_back(taskStorage_->Hold());
    startConnections_.push_back(policyStorage_->Hold());
  }

  // Only the application settings and the tasks count as the configuration. If policy.cfg alone is
  // not valid, the flag is not set here, but the early return below is not taken either, so the
  // missing file is still provisioned.
  if (!appSettingsStorage_->IsValid() || !taskStorage_->IsValid()) configurationDamaged_ = true;
  if (!configurationDamaged_ && templateStorage_->IsValid() && policyStorage_->IsValid()) return;

  // Something is missing: make what is missing from the defaults. A file
  // that is no database at all stays as it is, for whoever looks into it.
  // A new on-access task protects the local disks, or the folder that
  // $NORVA_PROTECTED_FOLDER names (a development run's) in their place.
  const char* protectedFolder = std::getenv("NORVA_PROTECTED_FOLDER");
  // An unset variable becomes an empty string here, because a null pointer must not reach the
  // conversion. The damaged flag is not worked out again after provisioning, so CheckConfiguration
  // still announces the loss when the files could be made anew.
  const Storages::ProvisionReport report =
      Storages::ProvisionDataFolder(data, protectedFolder ? platform::text::FromUtf8(protectedFolder) : std::wstring());
  for (const auto& file : report.files) {
    // A damaged or failed file is logged at 200, the other states at 400. A bad entry in the
    // report raises nothing: Init goes on to the next file and returns normally.
    const int level = file.state == FileState::kDamaged || file.state == FileState::kFailed ? 200 : 400;
    NORVA_LOG(GetServiceLogger(), level, "SettingsManager::Init",
              platform::text::ToUtf8(file.path) << ": " << StateText(file.state)
                                                << (file.error.empty() ? "" : ", error=") << file.error);
  }
}

// Init must have run, since both steps rest on what it leaves: the damaged flag, and the open
// store that the tray setting is read from.
void SettingsManager::CheckConfiguration() {
  if (configurationDamaged_) Post(std::make_shared<ev::AppConfigurationMissedOrCorruptedEvent>());
  ApplyTrayAutoStartSetting();
}

// The lock covers the list alone. Calling it with an empty list does nothing, which is why Init
// and CloseStorages can both call it without asking whether anything is held.
void SettingsManager::ReleaseStartConnections() {
  std::lock_guard guard(startConnectionsLock_);
  startConnections_.clear();
}

// Held connections are let go before the stores they were taken from are destroyed. From then on
// the accessors raise until Init makes new stores.
void SettingsManager::CloseStorages() {
  ReleaseStartConnections();
  taskStorage_.reset();
  appSettingsStorage_.reset();
  templateStorage_.reset();
  policyStorage_.reset();
}

// The files listed are those whose state the import can put back. The policy store is not among
// them. A closed store raises while the list is built, before any SettingsImport exists.
std::unique_ptr<SettingsImport> SettingsManager::BeginImport(bool accessList) {
  const std::wstring data = director_.GetDataFolder();
  std::vector<std::wstring> files{AppStore().Path(), TaskStore().Path(), GetTemplateStorage().Path()};
  // The director's store, where the access manager keeps the rights.
  if (accessList) files.push_back(Storages::JoinPath(Storages::JoinPath(data, L"Data"), L"product.dat"));
  return std::make_unique<SettingsImport>(importLock_, ImportUndoFolder(data), files);
}

// The warning is written only when something was put back. An exception is logged and goes no
// further, because Init calls this before it opens the stores and a failed rollback would
// otherwise keep the service from getting any.
void SettingsManager::RollBackUnfinishedImport(const std::wstring& dataFolder) {
  const std::wstring folder = ImportUndoFolder(dataFolder);
  try {
    if (Storages::RollBackUnfinishedChange(folder)) {
      NORVA_LOG(GetServiceLogger(), logging::levels::warning, "SettingsManager::RollBackUnfinishedImport",
                "an import was cut short: the settings it had begun to write were put back as they were before it");
    }
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, "SettingsManager::RollBackUnfinishedImport",
              platform::text::ToUtf8(folder)
                  << ": what an import cut short left could not be put back, error=" << Quenta::ErrorText(e));
  }
}

// The reference is into the object the manager owns and ends with CloseStorages or the next Init.
// TaskStore and PolicyStore work the same way.
Stg::AppSettingsStorage& SettingsManager::AppStore() const {
  if (!appSettingsStorage_) RaiseNoStore();
  return *appSettingsStorage_;
}

Stg::TaskStorage& SettingsManager::TaskStore() const {
  if (!taskStorage_) RaiseNoStore();
  return *taskStorage_;
}

Stg::PolicyStorage& SettingsManager::PolicyStore() const {
  if (!policyStorage_) RaiseNoStore();
  return *policyStorage_;
}

// Returned by value, unlike the other three stores, so the caller has a TemplateStorage object of
// its own that a later reset of the member does not destroy.
Stg::TemplateStorage SettingsManager::GetTemplateStorage() const {
  if (!templateStorage_) RaiseNoStore();
  return *templateStorage_;
}

void SettingsManager::Post(Tarsk::Events::EventPtr event) { director_.PostEvent(std::move(event)); }

void SettingsManager::Fire(SignalPtr signal) { director_.FireSignal(std::move(signal)); }

// ---- Tray -------------------------------------------------------------------

void SettingsManager::ApplyTrayAutoStartSetting() {
  Settings::BLSettings settings;
  // When the settings cannot be read, the autostart entry stays as it is. Otherwise the effective
  // value decides, so a policy on this field outweighs the user's own choice.
  if (GetAppSettings(settings)) WriteTrayAutostart(settings.AutoStartTrayIconApplication.Effective());
}

// There are three outcomes. An installed tray with autostart on gets its entry written. An
// installed tray with autostart off, or a tray that is not installed, has its entry removed. An
// unknown state changes nothing.
void SettingsManager::WriteTrayAutostart(bool autoStart) {
  const std::wstring folder = director_.GetAutostartFolder();
  const std::wstring programFolder = director_.GetProgramFolder();
  const TrayInstallState state = QueryTrayInstallState(programFolder);
  // Nothing can be said about the tray: the entry stays as it is.
  if (state == TrayInstallState::kUnknown) return;
  // A missing folder is not created here. There is no entry in it to remove, and none is written.
  if (!AutostartFolderExists(folder)) return;
  const bool write = state == TrayInstallState::kInstalled && autoStart;
  try {
    if (write) {
      std::wstring program = programFolder;
      // The separator is added only where it is needed: "/opt/app" becomes "/opt/app/" before the
      // program name, and "/opt/app/" stays as it is. An empty program folder leaves the bare
      // program name.
      if (!program.empty() && program.back() != L'/') program += L'/';
      WriteTrayAutostartEntry(folder, program + kTrayProgramName);
    } else {
      RemoveTrayAutostartEntry(folder);
    }
  } catch (const std::exception& e) {
    // A failure ends in the log, so saving the settings or starting the service does not fail over
    // the autostart entry.
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::Init",
              "failed to " << (write ? "update" : "delete") << " autostart entry for trayapp: " << e.what());
  }
}

// ---- Trace and crash dumps ----------------------------------------------------

void SettingsManager::ReportRegistryFailure(const char* where, const winapi::last_error& error) {
  NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::ApplyTraceAndCrashDumpSettings",
            "failed to write " << where << " settings to the registry: " << error.what());
  // The error is rebuilt with its own code, file and line, so the posted event points to where the
  // registry call failed and not to this function.
  const Win32Error failure(static_cast<std::uint32_t>(error.code()), error.file(),
                           static_cast<std::uint32_t>(error.line()));
  Post(std::make_shared<ev::InternalErrorEvent>(failure));
}

// Trace and crash dumps are handled one after the other and independently: a refused trace folder
// or a failed trace write does not keep the dump settings from being applied.
void SettingsManager::ApplyTraceAndCrashDumpSettings() {
  Settings::BLSettings settings;
  if (!GetAppSettings(settings)) return;

  // Trace: the folder is where the logging library creates files as root.
  std::string traceRefused;
  // The folder is checked only while trace is on. With trace off the refusal text stays empty, so
  // the configuration is still applied, and switching trace off works even when the folder would
  // be refused.
  if (settings.EnableTrace.Effective()) {
    const std::wstring& folder = settings.TraceFolder.Effective();
    traceRefused =
        CheckServiceFolder(ExpandSettingsFolder(folder.empty() ? std::wstring(Settings::kDefaultTraceFolder) : folder));
  }
  if (!traceRefused.empty()) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::ApplyTraceAndCrashDumpSettings",
              "trace settings not applied, the trace folder is refused: " << traceRefused);
  } else {
    try {
      const std::wstring text = Settings::BuildTraceConfiguration(settings);
      std::string error;
      // A false result is logged but does not stop the write below it, so the configuration text
      // is stored even when the running service could not take it. An exception skips the write.
      if (!Settings::ApplyTraceConfiguration(text, &error)) {
        NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::ApplyTraceAndCrashDumpSettings",
                  "unable to apply trace settings: " << error);
      }
      Settings::WriteTraceConfiguration(text, 0);
    } catch (const winapi::last_error& e) {
      // Registry failures have a handler of their own because they also post an internal error
      // event, while other exceptions are only logged.
      ReportRegistryFailure("trace", e);
    } catch (const std::exception& e) {
      NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::ApplyTraceAndCrashDumpSettings",
                "unable to apply trace settings: " << e.what());
    }
  }

  // Crash dumps. An empty folder stands for the program's folder.
  const std::wstring& dumpFolder = settings.CrashDumpFolder.Effective();
  const std::string dumpRefused = dumpFolder.empty() ? std::string() : CheckServiceFolder(ExpandSettingsFolder(dumpFolder));
  if (!dumpRefused.empty()) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::ApplyTraceAndCrashDumpSettings",
              "unable reconfigure crash dump settings: the dump folder is refused: " << dumpRefused);
    // A refused folder leaves both the crash handler and the stored dump settings as they were.
    return;
  }
  try {
    CrashHandler::Instance().Configure(settings.CreateCrashDump.Effective(), dumpFolder);
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::ApplyTraceAndCrashDumpSettings",
              "unable reconfigure crash dump settings: " << e.what());
  }
  // A separate try block, so the settings are written even when Configure above has failed.
  try {
    Settings::WriteCrashDumpSettings(settings, 0);
  } catch (const winapi::last_error& e) {
    ReportRegistryFailure("crash dump", e);
  }
}

// Called after the service section or its policy has changed. Both steps read the settings again
// through GetAppSettings, so the new state must be stored and the old cache entry dropped before
// the call.
void SettingsManager::ApplyServiceSettings() {
  ApplyTraceAndCrashDumpSettings();
  ApplyTrayAutoStartSetting();
}

}  // namespace Tarsk::BL
