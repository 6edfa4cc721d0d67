/*
 * Carries the main service through one life, from claiming the status file to the final stopped
 * report. Run's thread goes through ServiceMain into ServiceStart, which brings up endpoint,
 * director and interfaces and then blocks until the server stops listening. A stop request comes
 * in through ServiceCtrl and queues DoServiceStop on the thread pool; its closing StopListening
 * releases the blocked thread, which tears down the rest. Both sides share state_, status_ and the
 * stop flags under lock_, which is recursive because ChangeServiceStatus reports while holding it.
 * Calls into the director are made without the lock, so status reports can go on meanwhile.
 */
#include "tarsk/bl/bl_service.h"

#include <unistd.h>

#include <atomic>
#include <iostream>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"
#include "platform/fenn.h"
#include "platform/threading.h"
#include "tarsk/bl/system_helpers.h"
#include "tool/error.h"

namespace Tarsk::BL {

namespace {

namespace scm = platform::service::scm;
namespace control = platform::service::control;

// Each wait hint tells the reader of the status how long the next step may take. The stop tick
// period is half the hint sent with each tick, so a new report is due before the previous one runs
// out.
constexpr std::uint32_t kStartWaitHint = 3000;
constexpr std::uint32_t kStopWaitHint = 60000;
constexpr std::uint32_t kStopTickWaitHint = 10000;
constexpr std::uint32_t kStopTickPeriod = 5000;
// The start failed for a reason that is no RPC status.
constexpr std::uint32_t kExceptionInService = 1064;
// A service program started outside the service manager.
constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
// The real-time tasks that ran before a restart of the package's
// (/usr/lib/norva/norva-programs restart), noted in the run-time folder for
// that restart alone: once the service runs again it is of no use, and a
// later restart must not start what the administrator left off meanwhile.
constexpr char kRestartTasksNote[] = "norva-programs.tasks";

// An interface's identity and procedure count, no procedure served yet.
template <typename Interface>
platform::rpc::InterfaceTable Table() {
  // Resizing leaves every procedure slot empty but fixes the count, so the interface can be
  // registered whether or not a director fills the slots.
  platform::rpc::InterfaceTable table;
  table.id = Interface::kId;
  table.major = Interface::kMajor;
  table.minor = Interface::kMinor;
  table.procedures.resize(Interface::kProcedureCount);
  return table;
}

const logging::logger& Log() { return GetServiceLogger(); }

// The method has to be a string literal, since it is joined to the prefix at compile time. The
// message is a stream expression, so values can be chained with <<.
#define BLSERVICE_LOG(level, method, ...) NORVA_LOG(Log(), level, "BLService::" method, __VA_ARGS__)

// Raises the RPC error of a failed step after logging it.
void CheckRpc(platform::Status status, const char* what, std::uint32_t& failure) {
  // The status is stored before the throw, so the handler in ServiceStart finds a non-zero failure
  // and keeps this code instead of the general 1064.
  if (status == platform::status::kSuccess) return;
  BLSERVICE_LOG(logging::levels::error, "ServiceStart", what << status);
  failure = static_cast<std::uint32_t>(status);
  Tarsk::ThrowRpcError(status, __FILE__, __LINE__);
}

}  // namespace

platform::Status RpcSecurityCallback(const platform::rpc::CallAttributes& call) {
  namespace authn = platform::rpc::authn;
  // Both conditions have to hold: a Kerberos call below packet privacy is refused, and so is a
  // call at packet privacy under another authentication service.
  const bool level = call.authn_level == authn::kLevelPktPrivacy;
  const bool service = call.authn_service == authn::kServiceWinNt || call.authn_service == authn::kServiceKerberos;
  return level && service ? platform::status::kSuccess : platform::status::kAccessDenied;
}

BLService& BLService::Instance() {
  static BLService service;
  return service;
}

void BLService::SetDirector(std::unique_ptr<ServiceDirector> director) {
  // Has to happen before Run: ServiceStart copies the raw pointer once and uses it without the
  // lock, so replacing the director later would destroy the object in use.
  std::lock_guard guard(lock_);
  director_ = std::move(director);
}

namespace {
// Read once per start, just after the running report; a hook set later than that has no effect on
// the current run.
std::atomic<BLService::RunningHook> g_runningHook{nullptr};
}  // namespace

void BLService::SetRunningHook(RunningHook hook) { g_runningHook = hook; }

BLService::State BLService::GetState() const {
  std::lock_guard guard(lock_);
  return state_;
}

void BLService::SetState(State state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

int BLService::Run(bool foreground) {
  if (!foreground) {
    BLSERVICE_LOG(logging::levels::error, "Run",
                  "StartServiceCtrlDispatcher call failed, win32error=0x" << std::hex << std::uppercase
                                                                          << kFailedServiceControllerConnect);
    std::cerr << "norvasrv is the main service: systemd starts it (norvasrv --foreground), or run it in the "
                 "foreground by hand with --foreground\n";
    return 0;
  }
  platform::service::ControlRequests control;
  // Control requests are accepted before the start begins, so a stop that arrives early is
  // recorded by ServiceCtrl instead of being lost.
  if (!control.Start([this](std::uint32_t code) { ServiceCtrl(code); })) {
    BLSERVICE_LOG(logging::levels::error, "Run", "cannot receive stop requests");
    return 1;
  }
  ServiceMain();
  // ServiceMain has returned, so the service is over. The requests end here because their callback
  // still points to this object.
  control.Stop();
  std::lock_guard guard(lock_);
  // The failure code is folded to 1 because a process exit status keeps only its low eight bits:
  // 1064 would arrive as 40, and a multiple of 256 as success.
  return failure_ == 0 ? 0 : 1;
}

void BLService::ServiceMain() {
  {
    std::lock_guard guard(lock_);
    reporter_ = std::make_unique<platform::service::StatusReporter>(platform::rpc::RuntimeDirectory(), "norvasrv");
    std::string why;
    // Failing to claim the status file is no reason to stop; the endpoint registration in
    // ServiceStart decides whether a second instance may run.
    if (!reporter_->Claim(&why)) {
      BLSERVICE_LOG(logging::levels::warning, "ServiceMain", why << "; its status file is left alone");
    }
    // Clears the report fields for this run. The stop flags are left as they are, so a stop
    // recorded before this point is still carried out after the start.
    status_ = {};
    checkpoint_ = 0;
    failure_ = 0;
  }
  ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
  // Blocks for the whole life of the service. The result can be ignored because failure_ already
  // holds the outcome for the final report and for Run.
  ServiceStart();
  std::lock_guard guard(lock_);
  // The last report is filled in by hand under one lock, so the stopped state, the exit code and
  // state_ go out together.
  status_.scm_state = scm::kStopped;
  status_.exit_code = failure_;
  status_.checkpoint = 0;
  status_.wait_hint_ms = 0;
  status_.service_state = static_cast<std::int32_t>(state_);
  reporter_->Report(status_);
  BLSERVICE_LOG(logging::levels::notice, "ServiceMain",
                "status sent, checkpoint=0, status=" << status_.scm_state << ", win32code=" << status_.exit_code
                                                     << ", waitHint=0");
  // From here a late request for a report finds no reporter and returns without writing.
  reporter_.reset();
}

bool BLService::ServiceStart() {
  SetState(State::kStarting);
  // The driver-synchronisation check brackets the whole life of the service.
  const bool fennInit = Fenn_Init() != 0;
  // A failed initialisation is only logged and the start goes on; the flag decides whether
  // Fenn_Done is due at the end.
  if (!fennInit) BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "failed to init fsdrv.");
  const bool fennCheck = Fenn_SetCheck() != 0;
  ServiceDirector* director = nullptr;
  {
    std::lock_guard guard(lock_);
    // Ownership stays in director_. The plain pointer holds good through the start because
    // ServiceCtrl defers stops until the running report, and it is not used after that.
    director = director_.get();
  }
  try {
    // The endpoint comes first: a second instance stops here before it
    // touches anything of the first (its stores, its workers), and the
    // workers that outlived an earlier run admit this service, the process
    // serving the endpoint, when the director binds them. Calls that arrive
    // meanwhile wait until the server listens.
    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    // Every local user may connect (clients, and run-as workers once they
    // have taken their account): each procedure checks its caller.
    server_ = std::make_unique<platform::rpc::Server>();
    CheckRpc(server_->UseEndpoint(kServiceEndpoint, platform::rpc::EndpointKind::kFolderAllUsers),
             "can't register endpoint, error=", failure_);

    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "initializing BLDirector...");
    if (director) {
      {
        std::lock_guard guard(lock_);
        // Set before Init runs, because StopDirector does nothing while this flag is false.
        director_started_ = true;  // a failing Init is shut down too
      }
      director->Init();
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "BLDirector initialized.");
    } else {
      BLSERVICE_LOG(logging::levels::warning, "ServiceStart",
                    "no director is linked in: the service runs without managers and serves no procedure");
    }

    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    if (director) {
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "notifying controllers (Starting)...");
      // Argument 1 goes with starting and 2 with started, here and in the later notifications to
      // controllers and workers.
      director->NotifyControllers(1);
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "controllers were notifyed (Starting).");
    }

    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    platform::rpc::InterfaceTable worker = Table<Tarsk::Rpc::IRpcBLConnectWP>();
    // The director fills the slots of this local table, so that has to come before the table is
    // handed to the server.
    if (director) director->ServeWorkerInterface(worker);
    CheckRpc(server_->RegisterInterface(worker, kMaxCalls, RpcSecurityCallback),
             "can't register interface for WPs, error=", failure_);
    BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "interface for WPs registered.");

    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    platform::rpc::InterfaceTable controllers = Table<Tarsk::Rpc::IRpcBLControl>();
    if (director) director->ServeControlInterface(controllers);
    CheckRpc(server_->RegisterInterface(controllers, kMaxCalls, RpcSecurityCallback),
             "can't register interface for controllers, error=", failure_);
    BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "interface for controllers registered.");

    // Over local sockets the kernel names every caller: there is no
    // authentication service to register.
    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);

    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    // Listen returns once the server accepts calls; the blocking wait is WaitForStop further down.
    // Waiting here would keep the service from ever being reported as running.
    CheckRpc(server_->Listen(kMaxCalls), "failed to start server listening, error=", failure_);
    BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "server started listening.");

    // Gone before the service says it runs (its own state in the status
    // file, reported from here on): whoever sees it running sees no note of
    // an earlier restart.
    ::unlink((platform::rpc::RuntimeDirectory() + "/" + kRestartTasksNote).c_str());
    // The report that follows copies state_ into the status, so readers see the service's own
    // phase as running while the manager state is still pending. That pending state makes
    // ServiceCtrl defer a stop, which keeps the director alive through the notifications and
    // InitComplete.
    SetState(State::kRunning);
    ChangeServiceStatus(scm::kStartPending, 0, kStartWaitHint);
    if (director) {
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "notifying controllers (Started)...");
      director->NotifyControllers(2);
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "controllers were notifyed (Started).");
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "notifying WPs (Started)...");
      director->NotifyWorkers(2);
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "WPs were notifyed (Started).");
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "completing initialization of BLDirector");
      director->InitComplete();
      BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "BLDirector initialization was completed.");
    }

    ChangeServiceStatus(scm::kRunning, 0, 0);
    BLSERVICE_LOG(logging::levels::notice, "ServiceStart",
                  "serving " << platform::rpc::RuntimeDirectory() << "/norva_tarsk_bl");
    bool stop_now = false;
    {
      std::lock_guard guard(lock_);
      // Read after the running report, so no stop falls between: a request before that report set
      // this flag under the same lock, and a later one goes straight to ServiceStop. If both
      // happen, stop_queued_ lets only one through.
      stop_now = stop_requested_while_starting_;
    }
    if (const RunningHook hook = g_runningHook.load()) hook();
    if (stop_now) {
      BLSERVICE_LOG(logging::levels::notice, "ServiceStart", "a stop was requested while the service started");
      // This only queues the stop. The present thread has to move on to WaitForStop, since the
      // cleanup below belongs to it.
      ServiceStop();
    }

    BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "begin wait while server is listening.");
    server_->WaitForStop();
    BLSERVICE_LOG(logging::levels::detail, "ServiceStart", "server listening stopped.");
  } catch (const std::exception& e) {
    BLSERVICE_LOG(logging::levels::error, "ServiceStart", "error occured: " << e.what());
    std::lock_guard guard(lock_);
    // Keeps an RPC status that CheckRpc stored. An exception from the director's Init finds 0 here
    // and becomes 1064.
    if (failure_ == 0) failure_ = kExceptionInService;
  }
  bool failed = false;
  {
    std::lock_guard guard(lock_);
    failed = failure_ != 0;
  }
  if (failed) {
    // Nothing stays half-started: the managers stop, the endpoint goes.
    try {
      // Does nothing when the start failed before the director was reached, for example on an
      // endpoint already in use. The separate try keeps a throwing Shutdown from skipping the
      // server and driver cleanup below.
      StopDirector();
    } catch (const std::exception& e) {
      BLSERVICE_LOG(logging::levels::error, "ServiceStart", "error occured: " << e.what());
    }
    if (server_) server_->StopListening();
  }
  server_.reset();
  SetState(State::kStopped);
  // Undone in reverse order of setup, each step only if its own counterpart succeeded.
  if (fennCheck) Fenn_Remove();
  if (fennInit) Fenn_Done();
  return !failed;
}

// Shuts the director down at most once. The flag is cleared and the ownership taken under the
// lock, but Shutdown runs outside it, because the stop timer needs the lock to report progress
// from another thread. The director is destroyed on return, so pointers copied earlier are dead
// from then on.
void BLService::StopDirector() {
  std::unique_ptr<ServiceDirector> director;
  {
    std::lock_guard guard(lock_);
    if (!director_started_) return;
    director_started_ = false;
    director = std::move(director_);
  }
  if (director) director->Shutdown();
}

void BLService::ServiceCtrl(std::uint32_t code) {
  BLSERVICE_LOG(logging::levels::notice, "ServiceCtrl", "recieved control code: 0x" << std::hex << code);
  switch (code) {
    case control::kStop:
    case control::kShutdown: {
      {
        std::lock_guard guard(lock_);
        // Stop requests are not taken while the start is pending; this one
        // is kept and carried out once the service runs.
        if (state_ == State::kNone || status_.scm_state == scm::kStartPending) {
          stop_requested_while_starting_ = true;
          BLSERVICE_LOG(logging::levels::notice, "ServiceCtrl", "the service stops once it has started");
          return;
        }
        // A repeated request, such as a second SIGTERM during a slow shutdown, ends here without
        // restarting the stop or resetting its wait hint.
        if (stop_queued_ || state_ != State::kRunning) {
          BLSERVICE_LOG(logging::levels::notice, "ServiceCtrl", "the service is stopping already");
          return;
        }
      }
      BLSERVICE_LOG(logging::levels::notice, "ServiceCtrl", "system forced service to stop");
      // Reported before the work is queued, so the long wait hint is visible even if the pool
      // takes a while to start the job.
      ChangeServiceStatus(scm::kStopPending, 0, kStopWaitHint);
      ServiceStop();
      return;
    }
    case control::kInterrogate:
      BLSERVICE_LOG(logging::levels::notice, "ServiceCtrl", "system requested service status");
      // Sends the current status again. In a pending phase this raises the checkpoint as well, as
      // with other reports.
      ReportCurrentStatusToSCM();
      return;
    default:
      BLSERVICE_LOG(logging::levels::warning, "ServiceCtrl", "system requested unsupported control code: " << code);
      return;
  }
}

void BLService::ServiceStop() {
  {
    std::lock_guard guard(lock_);
    if (stop_queued_) return;
    // Tested and set under one lock, so a deferred stop and a fresh request cannot both queue the
    // work.
    stop_queued_ = true;
  }
  try {
    // Runs on the pool so that the caller returns at once; it may be the thread delivering control
    // requests or the one about to wait in ServiceStart.
    platform::threading::Submit([this] { DoServiceStop(); });
    BLSERVICE_LOG(logging::levels::detail, "ServiceStop", "stop thread activated");
  } catch (const std::exception& e) {
    BLSERVICE_LOG(logging::levels::error, "ServiceStop", "failed to run stop thread: " << e.what());
  }
}

void BLService::DoServiceStop() {
  SetState(State::kStopping);
  ChangeServiceStatus(scm::kStopPending, 0, kStopWaitHint);
  try {
    // The check point keeps rising while the managers stop.
    Quenta::threading::timer_queue queue;
    // Declared after the queue it runs on, so it is destroyed first.
    Quenta::threading::periodic_timer reporter;
    // The first tick is due at once and the others follow at the fixed period. Each takes lock_,
    // so nothing in this stop sequence may hold that lock for long.
    reporter.Start(queue, [this] { ChangeServiceStatus(scm::kStopPending, 0, kStopTickWaitHint); }, 0,
                   kStopTickPeriod);

    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "unregistering interface for controllers...");
    // Controllers are cut off first, so they cannot call into managers that are shutting down. The
    // worker interface stays registered until the director has finished, which lets workers still
    // reach the service during the shutdown.
    server_->UnregisterInterface(Tarsk::Rpc::IRpcBLControl::kId, true);
    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "interface for controllers was unregistered.");

    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "begin BLDirector shutdown...");
    StopDirector();
    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "BLDirector shutdown finished.");

    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "unregistering interface for WPs...");
    server_->UnregisterInterface(Tarsk::Rpc::IRpcBLConnectWP::kId, true);
    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "interface for WPs was unregistered.");
    // Ends the progress reports before the queue goes out of scope.
    reporter.Cancel();
  } catch (const std::exception& e) {
    BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "error occurred: " << e.what());
  }
  BLSERVICE_LOG(logging::levels::detail, "DoServiceStop", "stopping server listening...");
  // Placed after the try block so that it runs even when a step above threw; otherwise
  // ServiceStart would wait forever. Once it has released that thread, server_ may be destroyed,
  // so nothing may use it after this call.
  server_->StopListening();
}

void BLService::ChangeServiceStatus(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint) {
  // Held across the update and the report, so a timer tick cannot mix its fields with those of
  // another caller.
  std::lock_guard guard(lock_);
  status_.scm_state = state;
  status_.exit_code = exit_code;
  status_.wait_hint_ms = wait_hint;
  ReportCurrentStatusToSCM();
}

void BLService::ReportCurrentStatusToSCM() {
  std::lock_guard guard(lock_);
  if (!reporter_) return;
  // The checkpoint counts reports within a pending phase. A start with a director and no
  // interrogation sends 1 to 9, the running report sets it to 0, and a requested stop begins again
  // with 1 from ServiceCtrl, 2 from DoServiceStop and higher numbers from the ticks.
  if (status_.scm_state == scm::kRunning || status_.scm_state == scm::kStopped) {
    checkpoint_ = 0;
  } else {
    ++checkpoint_;
  }
  status_.checkpoint = checkpoint_;
  status_.service_state = static_cast<std::int32_t>(state_);
  reporter_->Report(status_);
  BLSERVICE_LOG(logging::levels::notice, "ReportCurrentStatusToSCM",
                "status sent, checkpoint=" << status_.checkpoint << ", status=" << status_.scm_state
                                           << ", win32code=" << status_.exit_code
                                           << ", waitHint=" << status_.wait_hint_ms);
}

}  // namespace Tarsk::BL
