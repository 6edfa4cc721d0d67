// One enforceable field of a policy record: the value the administrator chose
// and the flags that say whether and how the policy enforces it.
#pragma once

#include <string>
#include <utility>

namespace Tarsk::Settings {

template <class T>
struct PolicyField {
  T Value{};
  // When enforced, lock the field at its current local value, not at Value.
  bool KeepCurrent = false;
  // The field is enforced (locked).
  bool Mandatory = false;
  // Lock attributes delivered with the field by the administration server.
  // Kept as read, never written back and not used by any rule here.
  bool ValueLocked = false;
  std::wstring LockPolicy;
  std::wstring LockGroup;

  PolicyField() = default;
  // A field with its record's default value; nothing enforced.
  PolicyField(T value, bool keepCurrent = false, bool mandatory = false, bool valueLocked = false,  // NOLINT
              std::wstring lockPolicy = {}, std::wstring lockGroup = {})
      : Value(std::move(value)),
        KeepCurrent(keepCurrent),
        Mandatory(mandatory),
        ValueLocked(valueLocked),
        LockPolicy(std::move(lockPolicy)),
        LockGroup(std::move(lockGroup)) {}

  bool operator==(const PolicyField&) const = default;
};

}  // namespace Tarsk::Settings
