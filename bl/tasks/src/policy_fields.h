// When a field of the predefined tasks policy binds the task manager.
#pragma once

#include "tarsk/settings/policy_field.h"

namespace Tarsk::BL::detail {

// Enforced, and not left to the current local value.
template <class T>
bool IsImposed(const Settings::PolicyField<T>& field) {
  return field.Mandatory && !field.KeepCurrent;
}

}  // namespace Tarsk::BL::detail
