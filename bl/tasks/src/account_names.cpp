/*
 * Turns numeric user ids into names: the plain name comes from getpwuid_r, the qualified one from
 * the platform layer, which also supplies the process's uid when a token is empty.
 */
#include "account_names.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/identity.h"
#include "platform/text.h"

namespace Tarsk::BL::detail {

std::string UserNameOfUid(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::string();
  }
  return found->pw_name;
}

std::wstring AccountNameOfUid(std::uint32_t uid) { return platform::security::QualifiedAccountName(uid); }

std::wstring AccountNameOf(const platform::security::Token& token) {
  return AccountNameOfUid(token ? token->uid : platform::identity::ProcessUid());
}

}  // namespace Tarsk::BL::detail
