// Small helpers the service core and its neighbours share. The data folder
// (Tarsk::GetDataFolder, tool/system/data_folder.h), environment expansion
// (Quenta::text::expand_environment) and narrow text (platform::text::ToUtf8)
// have their own homes and are used from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/logging.h"
#include "platform/security.h"
#include "platform/types.h"

namespace Tarsk {

// The folder of a loaded module (null: the running program), with its final
// '/'. False, and `folder` unchanged, when the module's file cannot be found.
bool GetModuleFolder(void* module, std::wstring& folder);

// What the system is: valid is false when the system could not be asked.
struct SystemInfo {
  SystemInfo();
  bool valid = false;
  std::uint32_t processors = 0;  // online processors
  std::uint32_t pageSize = 0;
  std::wstring systemName;  // "Linux"
  std::wstring release;     // kernel release
  std::wstring version;     // kernel build text
  std::wstring machine;     // architecture, "x86_64"
  std::wstring hostName;
};

// Logs an account on with its password (platform/security/logon.h) and puts
// its identity into `token`. The account is "DOMAIN\\user" (a domain of "."
// or none is this machine: the user alone is checked; another domain is
// passed on whole, as PAM's domain modules expect), "user@realm" (passed
// whole) or a bare user name. `password` holds the password's UTF-16LE units,
// as settings keep it; a trailing zero unit is allowed. Every copy of the
// password is cleared before it is released. False on failure, with the
// reason in `error` when given (1326 for a wrong password or an unknown
// account).
bool LogonAccount(platform::security::Token& token, const std::wstring& account,
                  const std::vector<std::uint8_t>& password, platform::Status* error = nullptr);

namespace BL {

// The service core's logger, "bl".
logging::logger& GetServiceLogger();

// Worker processes to start when automatic scalability is on: 4 with 4 or more
// processors, else 2.
std::uint32_t GetAutoScalabilityProcessCount();
// Real-time protection processes: 2 with 2 or more processors, else 1.
std::uint32_t GetAutoScalabilityRtpProcessCount();

}  // namespace BL

}  // namespace Tarsk
