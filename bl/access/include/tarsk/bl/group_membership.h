// Whether the account database (the name service) lists an account as a
// member of one group, asked once per account and remembered for a bounded
// time, so that a rights check does not ask the database on every call.
//
// An answer holds for `keep` from the moment its lookup started: an account
// taken out of the group (or put in) counts so within that time. A lookup
// runs under no lock that a check of another account needs, so a name
// service that hangs holds only the calls of the account being looked up:
// each waits at most `wait` for the lookup another call of that account
// started, and then counts as no member. At most `accounts` answers are
// kept; to make room, expired answers go first, then the oldest (an answer
// still being looked up stays).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Tarsk::BL {

class GroupMembership {
 public:
  using Clock = std::chrono::steady_clock;
  // The group's gid when the account database lists account `uid` in the
  // group (as its primary group or as a member); none when it does not, or
  // cannot say.
  using Lookup = std::function<std::optional<std::uint32_t>(std::uint32_t uid)>;

  struct Limits {
    Clock::duration keep;
    Clock::duration wait;
    std::size_t accounts;
  };

  // The account database's answer for the group named `group`.
  static Lookup ByName(std::wstring group);

  GroupMembership(Lookup lookup, Limits limits);
  GroupMembership(const GroupMembership&) = delete;
  GroupMembership& operator=(const GroupMembership&) = delete;

  // The lookup's answer for `uid`: the one kept while it is younger than
  // `keep` at `now`, else a new one. With no room for it (every kept answer
  // being looked up) nothing is asked and the account counts as no member.
  std::optional<std::uint32_t> Of(std::uint32_t uid, Clock::time_point now = Clock::now());

 private:
  struct Answer {
    bool pending = false;  // its lookup runs
    std::optional<std::uint32_t> gid;
    Clock::time_point until{};
  };
  // Room for one more answer; false when every kept one is being looked up.
  bool MakeRoom(Clock::time_point now);

  const Lookup lookup_;
  const Limits limits_;
  std::mutex lock_;
  std::condition_variable answered_;
  std::unordered_map<std::uint32_t, Answer> answers_;
};

}  // namespace Tarsk::BL
