// The host of the script-check dispatcher `norvascd`: its registration
// switches, the registrations of the class SCDispatcher and of its
// application identity in the registry file, and the server run (the one
// dispatcher object served to script hosts on the program's object endpoint
// and to the checkers on "norva_scd", until a stop or, as a plain local
// server, until nothing uses it any more).
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/types.h"

namespace norvascd {

// The application identity of the dispatcher, and the library of its types.
inline constexpr platform::Uuid kAppId{0x57BCABED, 0x5ABF, 0x43F9, {0x8C, 0x54, 0xDA, 0x47, 0x38, 0xCF, 0xB7, 0x11}};
inline constexpr platform::Uuid kLibId{0x3DFC1C1C, 0x79F7, 0x459F, {0xAC, 0x3C, 0x9C, 0x7F, 0xCB, 0xE9, 0x91, 0x5F}};
inline constexpr wchar_t kServiceName[] = L"norvascd";

class CServiceModule {
 public:
  // `module_path`: the server program's full path (LocalServer32).
  explicit CServiceModule(std::wstring module_path) : module_path_(std::move(module_path)) {}

  // The class, the application identity and, with `service`, the values
  // LocalService and ServiceParameters; whatever was there is replaced.
  platform::HResult RegisterServer(bool service);
  platform::HResult UnregisterServer();

  // The program's entry after the command line was read: registration
  // switches return at once; otherwise the server runs (kFileNotFound at
  // once when the application identity is not registered).
  int Main(platform::com::ServerSwitch which);

  // Runs the server: until SIGTERM or SIGINT, which first drops every
  // registered checker; as a plain local server (not `service_mode`) also
  // until no object and no checker is left.
  int Run(bool service_mode);

 private:
  std::wstring module_path_;
};

}  // namespace norvascd
