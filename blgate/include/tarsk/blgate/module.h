// The host of the management service `norvamgr`: its registration switches,
// the registrations of its classes and application identity in the registry
// file, and the server run (the event gateway, the class objects on the
// service's endpoint, then a wait for a stop or, as a plain local server, for
// its last object to go).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/types.h"

namespace Tarsk::BLGate {

// The remote listener's settings: values of the product key's sub-key
// "Management": RemoteAccess (REG_DWORD, 1 turns the listener on; off when
// missing), RemotePort (REG_DWORD, default kDefaultRemotePort), RemoteAddress
// (REG_SZ, default "0.0.0.0"), RemoteCertificate and RemoteKey (REG_SZ, PEM
// files; the listener stays off without them).
inline constexpr wchar_t kManagementKey[] = L"Management";
inline constexpr std::uint16_t kDefaultRemotePort = 8413;

using Switch = platform::com::ServerSwitch;

// The first "-" or "/" whose following text, to the end of the command line,
// is a switch (letter case ignored); kRun when there is none.
inline Switch ParseCommandLine(const std::wstring& command_line) {
  return platform::com::ParseServerSwitch(command_line);
}

class CServiceModule {
 public:
  // `module_path`: the server program's full path (LocalServer32).
  explicit CServiceModule(std::wstring module_path) : module_path_(std::move(module_path)) {}

  // The application identity, both classes and, with `service`, the values
  // LocalService and ServiceParameters; whatever was there is replaced.
  platform::HResult RegisterServer(bool service);
  platform::HResult UnregisterServer();

  // The program's entry after the command line was read: registration
  // switches return at once; otherwise the server runs until SIGTERM or
  // SIGINT (service mode: the AppID names the service) or, as a plain local
  // server, until its last object is released. The exit code; 2 when the
  // AppID is not registered, after a line on standard error that says so
  // and names the command that registers it.
  int Main(Switch which);

  // Runs the server; `service_mode` keeps it when the objects are gone.
  int Run(bool service_mode);

 private:
  void NotRegistered() const;

  std::wstring module_path_;
};

}  // namespace Tarsk::BLGate
