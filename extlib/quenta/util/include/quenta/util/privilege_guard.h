// Enables named privileges for the calling thread and puts them back as they
// were when the guard ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security.h"

namespace Tarsk {

class PrivilegeGuard {
 public:
  // result(): -1 nothing was changed, 0 every privilege enabled, 1 some were
  // not (an unknown name, or a capability the process does not hold). Never
  // raises.
  explicit PrivilegeGuard(const std::vector<std::wstring>& names);
  ~PrivilegeGuard();
  PrivilegeGuard(const PrivilegeGuard&) = delete;
  PrivilegeGuard& operator=(const PrivilegeGuard&) = delete;

  std::int32_t result() const { return result_; }

 private:
  std::int32_t result_ = -1;
  // The capabilities this guard switched on, which the destructor switches
  // off again; those that were on before stay on.
  platform::security::PrivilegeMask enabled_ = 0;
};

}  // namespace Tarsk
