// The product's administrators group, which every service of the product
// takes as the administrators'.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/rpc/runtime.h"

namespace Tarsk {

// The value "AdministratorsGroup" of the product's registry key names it;
// this name when it is not set.
inline constexpr wchar_t kDefaultAdministratorsGroup[] = L"norva-admins";
inline constexpr wchar_t kAdministratorsGroupValue[] = L"AdministratorsGroup";
// The product's group of accounts that read its status and statistics (the
// performance counters among them) and nothing else: Performance Co-Pilot's
// account is put in it by the counters' package.
inline constexpr wchar_t kCountersGroup[] = L"norva-counters";
// How long the main service keeps what the account database says of an
// account's membership of that group: a change of the group counts within it.
inline constexpr std::chrono::seconds kCountersMembershipKept{30};
// The registry's value, or the default when the value is missing or empty.
std::wstring AdministratorsGroupName();

// Who administers the product, the one definition every service of the
// product takes: root; a process (as the kernel names it) or logged-on
// account in the administrators group, by its primary or supplementary
// groups; and an account that the main service's access list lets change
// that list, since it can grant itself every right. `mayChangeAccessList`
// answers the last for `who` and is asked only when the first two do not
// decide; a process that cannot ask the list where it decides (a memory
// budget or an admission outside the main service) passes none and so takes
// the first two alone.
bool IsProductAdministrator(const platform::rpc::PeerIdentity& who,
                            const std::function<bool()>& mayChangeAccessList = {});

}  // namespace Tarsk
