/*
 * Decides who administers the product: uid 0 first, then the group named in the registry, then the
 * caller's access-list callback.
 */
#include "tool/system/administrators.h"

#include <algorithm>
#include <exception>

#include "platform/registry.h"
#include "platform/security/descriptor.h"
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

bool IsProductAdministrator(const platform::rpc::PeerIdentity& who, const std::function<bool()>& mayChangeAccessList) {
  if (who.uid == 0) return true;
  std::uint32_t gid = 0;
  // The group is resolved anew on each call that gets here; a failed lookup skips the membership
  // test and leaves the answer to the callback.
  if (platform::security::LookupGroup(AdministratorsGroupName(), gid) == platform::status::kSuccess &&
      (who.gid == gid || std::find(who.groups.begin(), who.groups.end(), gid) != who.groups.end())) {
    return true;
  }
  // The first operand guards an empty function, which would throw std::bad_function_call.
  return mayChangeAccessList && mayChangeAccessList();
}

}  // namespace Tarsk
