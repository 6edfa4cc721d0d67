// Starts, stops and queries the main service "norvasrv" without the control
// interface: through systemd when its unit is installed, else through the pid
// and status files the service keeps in the run-time folder (platform/service_control.h).
// Each use opens, calls one operation and goes:
//
//   BLServiceControl control;
//   std::uint16_t code = control.Open();
//   if (code == 0) code = control.Start();
//
// Codes: 0 done, 5 access denied, 31 no such service, 32 already running,
// 33 disabled, 34 logon failed, 35 cannot accept the stop (not running or
// stopping), 0xFFFF any other failure. Nothing throws; every step is logged at
// level 500 on the "blctrl" logger.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::service {
class ServiceManager;
class ServiceHandle;
}  // namespace platform::service

namespace Tarsk {

class BLServiceControl {
 public:
  BLServiceControl();
  ~BLServiceControl();
  BLServiceControl(const BLServiceControl&) = delete;
  BLServiceControl& operator=(const BLServiceControl&) = delete;

  // Opens the manager and the main service: 0, 5, 31 or 0xFFFF.
  std::uint16_t Open();
  // Whether the service reports the running state (false before Open).
  bool IsRunning();
  // Asks for a start; does not wait for the running state: 0, 5, 32, 33, 34
  // or 0xFFFF (0 without a successful Open). The script-check dispatcher
  // "norvascd", when installed, is started first and waited for until it
  // runs (at most a minute), as its unit comes up before the service's.
  std::uint16_t Start();
  // Asks for a stop; does not wait for the stopped state: 0, 5, 35 or 0xFFFF
  // (0 without a successful Open).
  std::uint16_t Stop();

 private:
  void StartDispatcher();

  std::unique_ptr<platform::service::ServiceManager> manager_;
  std::unique_ptr<platform::service::ServiceHandle> service_;
};

}  // namespace Tarsk
