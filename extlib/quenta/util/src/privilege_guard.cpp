/*
 * Switches on the capabilities behind a list of privilege names and, on destruction, switches off
 * again only those it added.
 */
#include "quenta/util/privilege_guard.h"

namespace Tarsk {

PrivilegeGuard::PrivilegeGuard(const std::vector<std::wstring>& names) {
  using namespace platform::security;
  PrivilegeMask wanted = 0;
  std::size_t resolved = 0;
  for (const auto& name : names) {
    PrivilegeMask m = 0;
    if (LookupPrivilegeValue(name, m)) {
      wanted |= m;
      ++resolved;
    }
  }
  PrivilegeMask previous = 0;
  bool all = false;
  if (AdjustPrivileges(wanted, true, &previous, &all) != platform::status::kSuccess) {
    result_ = -1;
    return;
  }
  PrivilegeState now;
  // Bits in force now, asked for and not on before: wanted 0b11 with previous 0b01 leaves 0b10 to
  // undo.
  if (GetPrivilegeState(now) == platform::status::kSuccess) enabled_ = now.effective & wanted & ~previous;
  // resolved is compared with the list size because an unknown name leaves no bit in wanted.
  result_ = (!all || resolved < names.size()) ? 1 : 0;
}

PrivilegeGuard::~PrivilegeGuard() {
  if (result_ != -1 && enabled_ != 0) {
    platform::security::AdjustPrivileges(enabled_, false, nullptr, nullptr);
  }
}

}  // namespace Tarsk
