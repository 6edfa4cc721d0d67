/*
 * Opens, queries, starts and stops one system service and turns the platform's statuses into a
 * small set of 16-bit results. Open has to succeed first, because it fills the manager and service
 * handles the other methods use; without a service handle they log an invalid call and do nothing.
 * Start first brings up a second service, the dispatcher, through the same manager, and goes on to
 * the main one whatever came of that.
 */
#include "tarsk/blctrl/service_control.h"

#include <chrono>
#include <ios>
#include <thread>

#include "platform/service_control.h"
#include "tool/system/component_logger.h"

namespace Tarsk {

namespace {

namespace st = platform::status;
constexpr char kServiceName[] = "norvasrv";
// The script-check dispatcher the service's script checking registers with:
// started first and running before the service starts, as its unit is
// ordered before the service's.
constexpr char kDispatcherName[] = "norvascd";
// How long the dispatcher may take to report running (its unit's start
// timeout).
constexpr auto kDispatcherStartTime = std::chrono::seconds(60);

// "BLServiceControl::<prefix><text>" at level 500.
#define BLSC_LOG(prefix, ...) \
  NORVA_LOG_TEXT(GetLogger_blctrl(), logging::levels::detail, "BLServiceControl::" prefix << __VA_ARGS__)

// Results of Open, Start and Stop, where 0 is success. A platform status without a code of its own
// becomes kFailed, and its number is then found only in the log.
constexpr std::uint16_t kAccessDenied = 5;
constexpr std::uint16_t kNoService = 31;
constexpr std::uint16_t kAlreadyRunning = 32;
constexpr std::uint16_t kDisabled = 33;
constexpr std::uint16_t kLogonFailed = 34;
constexpr std::uint16_t kCannotStop = 35;
constexpr std::uint16_t kFailed = 0xFFFF;

}  // namespace

BLServiceControl::BLServiceControl() = default;
BLServiceControl::~BLServiceControl() = default;

std::uint16_t BLServiceControl::Open() {
  BLSC_LOG("Open :", "open SCM...");
  // Handles of an earlier Open go first, the service before the manager it was opened through. If
  // the manager then cannot be opened, service_ is empty and the other methods treat the object as
  // not opened.
  service_.reset();
  manager_.reset();
  platform::Status s = platform::service::ServiceManager::Open(manager_);
  if (s != st::kSuccess) {
    if (s == st::kAccessDenied) {
      BLSC_LOG("Open :", "failed to open SCM: " << "access denied.");
      return kAccessDenied;
    }
    BLSC_LOG("Open :", "failed to open SCM: " << "error 0x" << std::hex << std::uppercase << s);
    return kFailed;
  }
  BLSC_LOG("Open :", "SCM opened.");
  BLSC_LOG("Open :", "open service...");
  s = manager_->OpenService(kServiceName, service_);
  switch (s) {
    case st::kSuccess:
      BLSC_LOG("Open :", "service opened.");
      return 0;
    case st::kAccessDenied:
      BLSC_LOG("Open :", "failed to open service: " << "access denied.");
      return kAccessDenied;
    // An invalid name and a missing service give the caller the same result; the log line tells
    // them apart.
    case st::kInvalidName:
      BLSC_LOG("Open :", "failed to open service: " << "service name is invalid.");
      return kNoService;
    case st::kServiceDoesNotExist:
      BLSC_LOG("Open :", "failed to open service: " << "service does not exist.");
      return kNoService;
    default:
      BLSC_LOG("Open :", "failed to open service: " << "error 0x" << std::hex << std::uppercase << s);
      return kFailed;
  }
}

// False also stands for a missing Open and for a failed query, so it does not prove that the
// service is stopped.
bool BLServiceControl::IsRunning() {
  if (!service_) {
    BLSC_LOG("IsRunning :", "invalid call (Open has not been called before)");
    return false;
  }
  std::uint32_t current = 0;
  if (const platform::Status s = service_->QueryState(current)) {
    BLSC_LOG("IsRunning :", "failed to query service status: " << "error 0x" << std::hex << std::uppercase << s);
    return false;
  }
  // Any state other than running counts as not running, one that is still starting included.
  return current == platform::service::scm::kRunning;
}

// Starts the dispatcher when it is installed and not running, and waits until
// it reports running. The service starts in any case: without a dispatcher
// its script checking waits for one.
void BLServiceControl::StartDispatcher() {
  std::unique_ptr<platform::service::ServiceHandle> dispatcher;
  // Not being able to open the dispatcher is no error for the caller: the method returns nothing,
  // and Start carries on.
  if (const platform::Status s = manager_->OpenService(kDispatcherName, dispatcher); s != st::kSuccess) {
    BLSC_LOG("Start :", "no script-check dispatcher to start first: error 0x" << std::hex << std::uppercase << s);
    return;
  }
  const platform::Status s = dispatcher->Start();
  // Already running and asking for more time are no failures here; the loop below finds out
  // whether it reports running.
  if (s != st::kSuccess && s != st::kServiceAlreadyRunning && s != st::kServiceRequestTimeout) {
    BLSC_LOG("Start :", "failed to start the script-check dispatcher: error 0x" << std::hex << std::uppercase << s);
    return;
  }
  // The steady clock keeps the limit at 60 seconds even if the system time is changed during the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + kDispatcherStartTime;
  for (;;) {
    std::uint32_t state = 0;
    // Asked before the deadline is looked at, so a running dispatcher is noticed even in the last
    // round. A failed query counts as not running yet and is repeated.
    if (dispatcher->QueryState(state) == st::kSuccess && state == platform::service::scm::kRunning) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      BLSC_LOG("Start :", "the script-check dispatcher does not report running; starting the service without it");
      return;
    }
    // A pause of 20 ms makes at most about 3000 queries in the 60 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t BLServiceControl::Start() {
  if (!service_) {
    BLSC_LOG("Start :", "invalid call (Open has not been called before)");
    return 0;
  }
  // Can hold the caller for about 60 seconds if the dispatcher starts but does not report running.
  // manager_ is set at this point, since service_ is opened through it.
  StartDispatcher();
  // A result of 0 means the start was accepted, not that the service runs; IsRunning tells that.
  switch (const platform::Status s = service_->Start()) {
    case st::kSuccess:
      return 0;
    case st::kAccessDenied:
      BLSC_LOG("Start :", "failed to to start service: " << "access denied.");
      return kAccessDenied;
    case st::kServiceRequestTimeout:
      // The service goes on starting; a caller that needs it running asks again.
      BLSC_LOG("Start :", "service requested more time to handle operation.");
      return 0;
    case st::kServiceAlreadyRunning:
      BLSC_LOG("Start :", "service is already running.");
      return kAlreadyRunning;
    case st::kServiceDisabled:
      return kDisabled;
    case st::kServiceLogonFailed:
      return kLogonFailed;
    default:
      BLSC_LOG("Start :", "failed to to start service: " << "error 0x" << std::hex << std::uppercase << s);
      return kFailed;
  }
}

std::uint16_t BLServiceControl::Stop() {
  if (!service_) {
    BLSC_LOG("Stop :", "invalid call (Open has not been called before)");
    return 0;
  }
  switch (const platform::Status s = service_->Stop()) {
    case st::kSuccess:
      return 0;
    case st::kAccessDenied:
      BLSC_LOG("Stop :", "failed to stop service: " << "access denied.");
      return kAccessDenied;
    // As in Start, more time asked for counts as success, so the service may still be running when
    // this returns 0.
    case st::kServiceRequestTimeout:
      BLSC_LOG("Stop :", "service requested more time to handle operation.");
      return 0;
    // Three reasons for not taking a stop, a service that is not active among them, share one
    // result; the log has the status.
    case st::kServiceCannotAcceptCtrl:
    case st::kServiceNotActive:
    case st::kShutdownInProgress:
      BLSC_LOG("Stop :", "service can't accept stop control operation, error=0x" << std::hex << std::uppercase << s);
      return kCannotStop;
    default:
      BLSC_LOG("Stop :", "failed to stop service: " << "error 0x" << std::hex << std::uppercase << s);
      return kFailed;
  }
}

}  // namespace Tarsk
