// The rule by which a policy is laid over settings, shared by every pair of
// settings record and policy record. The application changes only the
// policy value and the lock of settings fields, never their own values.
#pragma once

#include <cstdint>

#include "tarsk/settings/policy_field.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/setting_field.h"

namespace Tarsk::Settings {

// An enforced field takes the policy's value (or keeps its current value when
// the policy says so) as its policy value and is locked; a field the policy
// does not enforce is unlocked and keeps whatever policy value it held.
template <class T, class U>
void ApplyPolicyField(SettingField<T>& setting, const PolicyField<U>& policy) {
  if (policy.Mandatory) {
    if (policy.KeepCurrent) {
      setting.policyValue = setting.value;
    } else {
      setting.policyValue = static_cast<T>(policy.Value);
    }
    setting.locked = true;
  } else {
    setting.locked = false;
  }
}

// Raises ProductError 503 (a policy of another type than the record's).
[[noreturn]] void RaiseWrongPolicy();
// Raises ProductError 503 (a previous-version record is never locked).
[[noreturn]] void RaisePreviousVersionPolicy();

// The record of `policy` when it is a holder of P; otherwise raises
// ProductError 503 before anything is changed.
template <class P>
const P& RequirePolicy(const PolicyHolderBase& policy) {
  const auto* holder = dynamic_cast<const PolicyHolder<P>*>(&policy);
  if (holder == nullptr) RaiseWrongPolicy();
  return holder->GetPolicy();
}

}  // namespace Tarsk::Settings
