// The account under which a stored task runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"

namespace Tarsk {

struct TaskRunAsInfo {
  bool Enable = false;  // run under the account below instead of the service's own
  std::wstring ImpersonationLogin;
  // The password as encrypted by the service's data-protection keys; never
  // interpreted here.
  std::vector<std::uint8_t> ImpersonationPassword;

  friend bool operator==(const TaskRunAsInfo&, const TaskRunAsInfo&) = default;
};

void Save(Quenta::Serialization::IContainer& container, const TaskRunAsInfo& info);
// Reads into a copy and assigns only when the whole record was read.
void Load(const Quenta::Serialization::IContainer& container, TaskRunAsInfo& info);

}  // namespace Tarsk
