/*
 * Turns block and unblock requests into notice entries in the service log and answers them with
 * false. Requester supplies the name of the caller for these entries. The methods share no state,
 * so they need no lock and no order of calls, and the two getters return freshly made empty
 * results.
 */
#include "tarsk/bl/host_blocker.h"

#include "platform/text.h"
#include "tarsk/bl/system_helpers.h"

namespace Tarsk::BL {

namespace {

// Who asked: the token's uid, "service" without one.
std::string Requester(const platform::security::Token& token) {
  // The token is a pointer and may be null, so it is tested before its uid is read.
  return token ? "uid " + std::to_string(token->uid) : std::string("service");
}

}  // namespace

bool HostBlocker::BlockHost(const std::wstring& host, std::int64_t from, std::int64_t till,
                            const platform::security::Token& token) {
  NORVA_LOG(GetServiceLogger(), logging::levels::notice, "HostBlocker::BlockHost",
            "host " << platform::text::ToUtf8(host) << " not blocked (no host blocking on this system), from=" << from
                    << ", till=" << till << ", by " << Requester(token));
  return false;
}

bool HostBlocker::UnblockHost(const std::wstring& host, const platform::security::Token& token) {
  NORVA_LOG(GetServiceLogger(), logging::levels::notice, "HostBlocker::UnblockHost",
            "host " << platform::text::ToUtf8(host) << " is not blocked, by " << Requester(token));
  return false;
}

void HostBlocker::UnblockAllHosts(const platform::security::Token& token) {
  NORVA_LOG(GetServiceLogger(), logging::levels::notice, "HostBlocker::UnblockAllHosts",
            "no host is blocked, by " << Requester(token));
}

std::vector<BlockedHostInfo> HostBlocker::GetBlockedHosts() const { return {}; }

HostBlockerStatistics HostBlocker::GetStatistics() const { return {}; }

// Unlike the requests above, this one leaves no log entry either.
void HostBlocker::BlockAccessingHost(const std::wstring&) {}

}  // namespace Tarsk::BL
