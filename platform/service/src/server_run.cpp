/*
 * Carries a server from start to stop: Begin claims the reporter in service mode and starts the
 * controls, and a stop or shutdown control runs the caller's hook and then releases WaitForQuit.
 * State reports go out only in service mode; controls and the quit flag work in both.
 */
#include "platform/rpc/runtime.h"
#include "platform/service.h"

namespace platform::service {

ServerRun::ServerRun(std::string name, bool service_mode)
    : service_mode_(service_mode), reporter_(rpc::RuntimeDirectory(), std::move(name)) {}

// The control callback uses `this`, so the controls are stopped before the members go.
ServerRun::~ServerRun() { EndControls(); }

bool ServerRun::Begin(std::string* error, std::function<void()> on_stop) {
  if (service_mode_) {
    if (!reporter_.Claim(error)) return false;
    reporter_.Report(ServiceStatus{scm::kStartPending, 1, 30000, 0, 1});
  }
  controls_.Start([this, on_stop = std::move(on_stop)](std::uint32_t code) {
    if (code != control::kStop && code != control::kShutdown) return;
    if (on_stop) on_stop();
    PostQuit();
  });
  return true;
}

void ServerRun::ReportRunning() {
  if (service_mode_) reporter_.Report(ServiceStatus{scm::kRunning, 0, 0, 0, 2});
}
void ServerRun::ReportStopping() {
  if (service_mode_) reporter_.Report(ServiceStatus{scm::kStopPending, 1, 30000, 0, 3});
}
void ServerRun::ReportStopped() {
  if (service_mode_) reporter_.Report(ServiceStatus{scm::kStopped, 0, 0, 0, 4});
}

void ServerRun::PostQuit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void ServerRun::WaitForQuit() {
  std::unique_lock<std::mutex> lock(mu_);
  // The flag stays set, so a quit posted before this wait is not lost.
  cv_.wait(lock, [&] { return quit_; });
}

void ServerRun::EndControls() { controls_.Stop(); }

}  // namespace platform::service
