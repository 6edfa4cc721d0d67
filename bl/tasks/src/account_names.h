// Account names as the task management writes them into reports and events:
// "HOST\user", the short host name standing for the Windows domain of a
// local account.
#pragma once

#include <cstdint>
#include <string>

#include "platform/security.h"

namespace Tarsk::BL::detail {

// The name of the account `uid`; empty when the system knows no such user.
std::wstring AccountNameOfUid(std::uint32_t uid);
// The user name alone ("user"), as the system's user database has it;
// empty when it knows no such user.
std::string UserNameOfUid(std::uint32_t uid);
// The account of the token's user; for an empty token the account the
// service process runs as.
std::wstring AccountNameOf(const platform::security::Token& token);

}  // namespace Tarsk::BL::detail
