// The product's administrators group, which every service of the product
// takes as the administrators'.
#pragma once

#include <chrono>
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

// Root, or a process (as the kernel names it) or logged-on account in that
// group, by its primary or supplementary groups.
bool IsProductAdministrator(const platform::rpc::PeerIdentity& who);

}  // namespace Tarsk
