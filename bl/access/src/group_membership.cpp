/*
 * Answers group membership from a map of uid to last answer, guarded by one mutex. The first call
 * for an uid without a fresh answer marks its entry pending, releases the mutex for the lookup,
 * then stores the result and wakes the calls waiting on that entry.
 */
#include "tarsk/bl/group_membership.h"

#include <algorithm>

#include "platform/security/descriptor.h"

namespace Tarsk::BL {

namespace sec = platform::security;

GroupMembership::Lookup GroupMembership::ByName(std::wstring group) {
  return [group = std::move(group)](std::uint32_t uid) -> std::optional<std::uint32_t> {
    std::uint32_t gid = 0;
    bool member = false;
    // A failed query and a plain "not a member" give the same empty answer.
    if (sec::LookupGroupMember(group, uid, gid, member) != platform::status::kSuccess || !member) return std::nullopt;
    return gid;
  };
}

GroupMembership::GroupMembership(Lookup lookup, Limits limits) : lookup_(std::move(lookup)), limits_(limits) {}

std::optional<std::uint32_t> GroupMembership::Of(std::uint32_t uid, Clock::time_point now) {
  std::unique_lock guard(lock_);
  auto found = answers_.find(uid);
  if (found != answers_.end() && found->second.pending) {
    // Another call of this account looks it up: its answer, if it comes in time.
    const bool came = answered_.wait_for(guard, limits_.wait, [&] {
      const auto it = answers_.find(uid);
      return it == answers_.end() || !it->second.pending;
    });
    // Searched again because other calls may have inserted or erased entries during the wait,
    // which can invalidate the earlier iterator.
    const auto it = answers_.find(uid);
    return came && it != answers_.end() ? it->second.gid : std::nullopt;
  }
  if (found != answers_.end() && now < found->second.until) return found->second.gid;
  if (found == answers_.end()) {
    if (!MakeRoom(now)) return std::nullopt;
    found = answers_.emplace(uid, Answer{}).first;
  }
  // Set before unlocking, so that a second call for this uid waits and MakeRoom spares the entry.
  found->second.pending = true;
  guard.unlock();
  std::optional<std::uint32_t> gid;
  try {
    gid = lookup_(uid);
  } catch (...) {
    // A lookup that fails says nothing: no member.
  }
  guard.lock();
  // A pending answer is never taken away, so it is still there.
  Answer& answer = answers_[uid];
  // "No member" is kept like any other answer, also after a lookup that threw.
  answer = Answer{false, gid, now + limits_.keep};
  // One condition variable serves all accounts, so every waiter is woken and checks its own uid.
  answered_.notify_all();
  return gid;
}

bool GroupMembership::MakeRoom(Clock::time_point now) {
  if (answers_.size() < limits_.accounts) return true;
  std::erase_if(answers_, [&](const auto& entry) { return !entry.second.pending && entry.second.until <= now; });
  if (answers_.size() < limits_.accounts) return true;
  auto oldest = answers_.end();
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    // The same `keep` is added to each start time, so the smallest `until` marks the oldest
    // answer.
    if (!it->second.pending && (oldest == answers_.end() || it->second.until < oldest->second.until)) oldest = it;
  }
  if (oldest == answers_.end()) return false;
  answers_.erase(oldest);
  return true;
}

}  // namespace Tarsk::BL
