/*
 * Builds the worker's parts, serves the main service's calls and takes the parts down again.
 * Initialize connects to the service, registers the worker's endpoint, and uses the environment it
 * gets back to open the stores and create the event source, engine, task manager and health watch.
 * Run then serves calls until the server ends, and Shutdown releases the parts in an order that
 * respects who uses whom. In between, InformEnvironmentChange fetches the environment anew and
 * applies the parts that the flags name.
 */
#include "wp/workingprocess.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/security.h"
#include "tarsk/crash/crash_handler.h"
#include "tarsk/events/service_events.h"
#include "tarsk/settings/trace_settings.h"
#include "tool/system/data_folder.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/privileges.h"

namespace Tarsk::WP {

namespace {

constexpr char kSource[] = "wp\\workingprocess";
constexpr std::uint32_t kEventQueueLimit = 1000;

// Turns a part that does not exist, as before Initialize or after Shutdown, into a runtime_error
// naming it, instead of a null dereference.
template <typename T>
T& Require(const std::unique_ptr<T>& part, const char* what) {
  if (!part) throw std::runtime_error(std::string("the worker has no ") + what);
  return *part;
}

}  // namespace

WorkingProcess& WorkingProcess::Instance() {
  // Allocated once and not deleted, so no destructor runs at process exit; releasing the parts is
  // left to Shutdown.
  static WorkingProcess* instance = new WorkingProcess();
  return *instance;
}

WorkingProcess::WorkingProcess() : pid_(static_cast<std::int32_t>(::getpid())) {}

void WorkingProcess::Initialize(const WorkerOptions& options) {
  options_ = options;
  // The main service, and who may call this worker.
  callers_ = ServiceCallers::Identify(options_.serviceEndpoint);
  client_ = std::make_unique<ManagingProcessProxy>(options_.serviceEndpoint, pid_);
  client_->RequireServiceUser(callers_->uid());
  client_->CheckedCall();

  // The endpoint exists before the registration, so the service's first
  // call waits for Run instead of failing.
  server_ = std::make_unique<RpcServer>(
      RpcServerSettings{}, pid_, [this](const platform::rpc::PeerIdentity& caller) { return callers_->Admit(caller); });
  ProcessEnvironment environment;
  if (!client_->RegisterAndQueryEnvironment(server_->endpoint(), environment)) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, 57,
                              "Initialize: QueryProcessEnvironment failed");
  }
  {
    // The key may still be empty here; DecryptProtected then asks for it under the same lock.
    std::lock_guard lock(key_lock_);
    key_ = std::move(environment.settingsKey);
  }
  OpenStores(environment);

  const std::wstring account = RunAsAccount();
  SettlePrivileges(account);
  // An empty account name skips the check.
  if (!account.empty()) CheckServiceReachable(account);

  events_ = std::make_unique<EventSource>(*client_, options_.eventBackoff);
  events_->SetQueueLimit(kEventQueueLimit);
  engine_ =
      std::make_unique<EngineManager>(environment.basesFolder, environment.dataFolder, environment.tempBasesFolder);
  // The handler needs events_, which exists by now and is released after the engine in Shutdown.
  engine_->SetReloadErrorHandler([this](const Tarsk::BasicError& error) { ReportInternalError(error); });
  TaskFactory factory;
  if (options_.registerTasks) options_.registerTasks(factory);
  tasks_ = std::make_unique<TaskManager>(environment.filters, std::move(factory),
                                         ControllerServices{*events_, *client_, tpl::GTP()});
  // The callback keeps this plain pointer, so client_ must outlive health_; Shutdown resets them
  // in that order.
  ManagingProcessProxy* client = client_.get();
  health_ = std::make_unique<EngineHealthWatch>(EngineHealthWatch::EngineProbe(*engine_), [client] {
    try {
      client->ReportUnhealthy();
    } catch (const std::exception& e) {
      NORVA_LOG(GetLogger_wp(), 200, "EngineHealthWatch", "cannot report: " << Quenta::ErrorText(e));
    }
  });
}

void WorkingProcess::CheckServiceReachable(const std::wstring& account) {
  // Every call that finds no idle connection opens a new one, as the
  // account now: when the service's endpoint keeps the account out, the
  // worker ends here rather than fail such a call later.
  platform::rpc::PeerIdentity service;
  const platform::Status s = platform::rpc::QueryServerIdentity(options_.serviceEndpoint, service);
  // An answer alone is not enough: the endpoint must also belong to the user identified at the
  // start of Initialize.
  if (s == 0 && service.uid == callers_->uid()) return;
  NORVA_LOG(GetLogger_wp(), 0, "WorkingProcess::Initialize",
            "as account " << account << " the worker cannot reach the main service (status " << s
                          << "): the service's endpoint must let every local user connect");
  // A failed query passes its own status on. If the query succeeded with status 0 but the uid
  // differs, kAccessDenied is raised instead, because 0 would not describe a failure.
  ThrowRpcError(s != 0 ? s : platform::status::kAccessDenied, kSource, __LINE__);
}

// Blocks in wait until the server ends. The server is gone afterwards, so a second Run throws from
// Require.
void WorkingProcess::Run() {
  Require(server_, "endpoint").Register(*this);
  server_->listen();
  server_->wait();
  server_.reset();
}

// Users go before what they use: the health watch calls the client and probes the engine, and the
// tasks were given the event source and client. The event source goes before the client because
// its destruction still sends queued events when it is not paused. Parts that were never created
// are skipped, so this also works after an Initialize that failed halfway.
void WorkingProcess::Shutdown() {
  server_.reset();  // when Run never served it
  if (events_) events_->AdviseCompletion();
  health_.reset();
  tasks_.reset();
  engine_.reset();
  events_.reset();
  client_.reset();
}

TaskManager& WorkingProcess::Tasks() { return Require(tasks_, "task manager"); }

EngineManager& WorkingProcess::Engine() { return Require(engine_, "engine manager"); }

EventSource& WorkingProcess::Events() { return Require(events_, "event source"); }

QB::Storage& WorkingProcess::Quarantine() { return Require(quarantine_, "quarantine store"); }

QB::Storage& WorkingProcess::Backup() { return Require(backup_, "backup store"); }

RestoreContextSender& WorkingProcess::RestoreContexts() { return Require(client_, "client of the main service"); }

void WorkingProcess::ScheduleBasesReload() { Engine().ScheduleReload(); }

// Returns at once when there is no event source; a paused source is not waited for either. The
// caller is not told whether everything went out.
void WorkingProcess::WaitForReportsSent(std::chrono::milliseconds limit) {
  if (events_) events_->WaitUntilSent(limit);
}

void WorkingProcess::OnStateChange(std::int32_t code) {
  // A newly started service ends any pause in sending and gets the events its predecessor took
  // once more, ahead of those still waiting. Other codes are ignored.
  if (code == Rpc::kServiceStarted) Events().OnConnectionEstablished();
}

// The flags are bits and can be combined: one query serves them all, and a part whose bit is clear
// is left alone even if its value differs. No flags means no call to the service.
void WorkingProcess::InformEnvironmentChange(std::int32_t flags) {
  if (flags == 0) return;
  ProcessEnvironment environment;
  if (!Require(client_, "client of the main service").QueryProcessEnvironment(environment)) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, 251,
                              "InformEnvironmentChange: QueryProcessEnvironment failed");
  }
  if (flags & Rpc::kEnvLoggingConfiguration) {
    std::string why;
    // A refused configuration is only logged, so the remaining flags are still handled.
    if (!Tarsk::Settings::ApplyTraceConfiguration(environment.traceConfiguration, &why)) {
      NORVA_LOG(GetLogger_wp(), 300, "WorkingProcess::InformEnvironmentChange", "trace configuration refused: " << why);
    }
  }
  if (flags & Rpc::kEnvCrashDumpSettings) {
    CrashHandler::Instance().Configure(environment.crashDumpEnabled, environment.crashDumpFolder);
  }
  if (flags & Rpc::kEnvQuarantineSettings) MoveStore(Quarantine(), environment.quarantineFolder, L"Quarantine/");
  if (flags & Rpc::kEnvBackupSettings) MoveStore(Backup(), environment.backupFolder, L"Backup/");
  if (flags & Rpc::kEnvReportingSettings) {
    // The catch also covers a missing task manager, for which Tasks() throws.
    try {
      Tasks().ApplyEventFilters(environment.filters);
    } catch (const std::exception& e) {
      NORVA_LOG(GetLogger_wp(), 200, "WorkingProcess::InformEnvironmentChange",
                "event filters: " << Quenta::ErrorText(e));
    }
  }
}

// Tries the given folder first and falls back to the standard one if it is empty or fails. A
// failure of the standard folder is not caught, so it ends Initialize.
std::unique_ptr<QB::Storage> WorkingProcess::OpenStore(std::int32_t kind, const std::wstring& folder,
                                                       const wchar_t* fallback) {
  if (!folder.empty()) {
    try {
      return std::make_unique<QB::Storage>(kind, folder.c_str(), nullptr);
    } catch (const std::exception& e) {
      NORVA_LOG(GetLogger_wp(), 200, "WorkingProcess::Initialize",
                "store folder " << folder << " cannot be used: " << Quenta::ErrorText(e));
    }
  }
  // With a data folder of /d and the fallback Quarantine/, this gives /d/Quarantine/.
  const std::wstring standard = Tarsk::GetDataFolder() + L"/" + fallback;
  return std::make_unique<QB::Storage>(kind, standard.c_str(), nullptr);
}

void WorkingProcess::OpenStores(const ProcessEnvironment& environment) {
  quarantine_ = OpenStore(1, environment.quarantineFolder, L"Quarantine/");
  backup_ = OpenStore(2, environment.backupFolder, L"Backup/");
}

// Moves an open store with the same fallback as OpenStore, but logs a failure of the standard
// folder instead of throwing, so an environment change carries on with its other parts.
void WorkingProcess::MoveStore(QB::Storage& store, const std::wstring& folder, const wchar_t* fallback) {
  try {
    // Thrown into the handler just below, so that an empty name takes the same way to the standard
    // folder as an unusable one.
    if (folder.empty()) throw std::runtime_error("no folder given");
    store.SetStorageFolder(folder.c_str());
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "WorkingProcess::InformEnvironmentChange",
              "store folder " << folder << " cannot be used: " << Quenta::ErrorText(e));
    try {
      const std::wstring standard = Tarsk::GetDataFolder() + L"/" + fallback;
      store.SetStorageFolder(standard.c_str());
    } catch (const std::exception& fallbackError) {
      NORVA_LOG(GetLogger_wp(), 200, "WorkingProcess::InformEnvironmentChange",
                "the standard store folder cannot be used either: " << Quenta::ErrorText(fallbackError));
    }
  }
}

bool WorkingProcess::ReportInternalError(const Quenta::Error& error) {
  try {
    // With kRefuse a queue full of more important events turns this one away rather than blocking
    // the caller. False therefore means either refused or, through the catch, failed.
    return Events().Publish(std::make_shared<Events::InternalErrorEvent>(error), EventQoS{1, EventQoS::kRefuse});
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "WorkingProcess::ReportInternalError", Quenta::ErrorText(e));
    return false;
  }
}

bool WorkingProcess::DecryptProtected(std::vector<std::uint8_t>& bytes) {
  // Held through the query and the decryption, so concurrent callers take turns and the key is
  // fetched once. A failed query leaves key_ empty: this call throws, and the next one asks again.
  std::lock_guard lock(key_lock_);
  // A worker started while the service was still making a new data
  // folder's key pair was given no key: it asks for it when it needs it.
  if (!key_ && client_) {
    try {
      key_ = client_->QuerySettingsKey();
    } catch (const std::exception& e) {
      NORVA_LOG(GetLogger_wp(), 300, "WorkingProcess::DecryptProtected",
                "the settings key cannot be taken: " << Quenta::ErrorText(e));
    }
  }
  if (!key_) throw std::runtime_error("Key is not initialized.");
  return key_->Decrypt(bytes);
}

}  // namespace Tarsk::WP
