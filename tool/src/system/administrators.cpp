#include "tool/system/administrators.h"

#include <exception>

#include "platform/registry.h"
#include "tool/system/winreg.h"

namespace Tarsk {

std::wstring AdministratorsGroupName() {
  try {
    const winreg::key key =
        winreg::open_key(winreg::HKEY_LOCAL_MACHINE, platform::registry::kProductKey, winreg::KEY_READ);
    bool found = false;
    const std::wstring name = key.query_string(kAdministratorsGroupValue, found);
    if (found && !name.empty()) return name;
  } catch (const std::exception&) {
    // No product key yet: the default.
  }
  return kDefaultAdministratorsGroup;
}

}  // namespace Tarsk
