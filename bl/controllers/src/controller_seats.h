// What registering costs an account: the seats it holds under the caps of
// its standing, and the wait of an account refused before it is heard again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarsk/bl/controller_manager.h"

namespace Tarsk::BL::controllers_detail {

// The controllers every account holds, from its registration until its
// disconnect has ended, against the caps of ControllerManager::Limits.
class Seats : public std::enable_shared_from_this<Seats> {
 public:
  using Standing = ControllerManager::Standing;

  // One controller's place, given back when it goes.
  class Seat {
   public:
    ~Seat() { seats_->Give(uid_, standing_); }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

   private:
    friend class Seats;
    Seat(std::shared_ptr<Seats> seats, std::uint32_t uid, Standing standing)
        : seats_(std::move(seats)), uid_(uid), standing_(standing) {}
    const std::shared_ptr<Seats> seats_;
    const std::uint32_t uid_;
    const Standing standing_;
  };

  explicit Seats(const ControllerManager::Limits& limits) : limits_(limits) {}

  // A seat for the account, or null when its own share, the others' share
  // or the total is taken.
  std::unique_ptr<Seat> Take(std::uint32_t uid, Standing standing);
  // What the account holds now.
  std::size_t Held(std::uint32_t uid) const;

 private:
  void Give(std::uint32_t uid, Standing standing);
  static bool Administers(Standing standing) {
    return standing == Standing::kRoot || standing == Standing::kAdministrator;
  }

  const ControllerManager::Limits limits_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, std::size_t> byAccount_;  // accounts holding some
  std::size_t others_ = 0;                          // held by readers and operators
  std::size_t all_ = 0;
};

// The accounts refused lately: each waits before its next try is looked at,
// longer while it keeps trying, and its refusals are logged once an interval
// with their count. A try that waits is refused at once, holding no thread or
// lock beyond this one's few instructions; the reply of each refused try is
// held back for the wait left (platform::rpc::DelayReply), so the caller's
// connection takes nothing more of the service meanwhile.
class Refusals {
 public:
  explicit Refusals(const ControllerManager::Limits& limits) : limits_(limits) {}

  // Whether the account still waits after a refusal (this try is then
  // counted as refused, and `left` set to the wait left).
  bool Waiting(std::uint32_t uid, const std::wstring& endpoint, std::chrono::milliseconds& left);
  // The account's try, for `endpoint`, was refused because `why`: the wait
  // it begins (or that was left).
  std::chrono::milliseconds Refused(std::uint32_t uid, const std::wstring& endpoint, const char* why);
  // A registration of the account was kept: its next wait starts over.
  void Kept(std::uint32_t uid);

 private:
  struct Account {
    std::int64_t untilMs = 0;      // heard again from then
    std::uint32_t waitMs = 0;      // the last wait; 0: none since a kept one
    std::int64_t loggedAtMs = -1;  // its last line
    std::uint64_t unlogged = 0;    // refusals since that line
  };
  // What to log after the lock: the text, or empty.
  std::string Count(Account& account, std::uint32_t uid, const std::wstring& endpoint, const char* why,
                    std::int64_t nowMs);
  // Accounts that have nothing more to wait or to log go when there are many.
  void Prune(std::int64_t nowMs);

  const ControllerManager::Limits limits_;
  std::mutex lock_;
  std::map<std::uint32_t, Account> accounts_;
};

}  // namespace Tarsk::BL::controllers_detail
