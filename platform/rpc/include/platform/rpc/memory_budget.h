// What a process's servers may hold for their clients' calls: the requests
// as they arrive and while their calls run, and what the calls' arguments
// decode to. One budget for the whole process, however many servers,
// accounts and connections it has, with a share per account below the total
// and a share per session below that, so that no account takes all of it
// and the process's memory grows by no more than the total.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/decode_allowance.h"

namespace platform::rpc {

class MemoryBudget {
 public:
  struct Limits {
    std::uint64_t total = 256u * 1024u * 1024u;
    std::uint64_t per_account = 128u * 1024u * 1024u;
    // What one session of an object server (a local client's context, a
    // remote connection) may hold; its calls take from its account's share
    // and the total as well.
    std::uint64_t per_session = 64u * 1024u * 1024u;

    // Limits of `total` bytes with the shares in the default proportions
    // (an account half of it, a session a quarter).
    static Limits OfTotal(std::uint64_t total);
  };

  // The process's budget: the default limits, or those of the total that
  // $NORVA_CALL_MEMORY_MIB names in MiB (4 at least; anything else is
  // ignored), read at its first use.
  static MemoryBudget& Process();

  MemoryBudget();
  explicit MemoryBudget(const Limits& limits);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Replaces the limits. What is held stays held; a share above its new
  // limit grants nothing until enough of it has come back.
  void SetLimits(const Limits& limits);
  Limits limits() const;

  // Takes `bytes` from `account`'s share and from the total, or nothing
  // when either would go beyond its limit.
  bool Take(std::uint32_t account, std::uint64_t bytes);
  void Give(std::uint32_t account, std::uint64_t bytes);

  // What is held now, in all and by one account.
  std::uint64_t Held() const;
  std::uint64_t Held(std::uint32_t account) const;

 private:
  mutable std::mutex mu_;
  Limits limits_;
  std::uint64_t held_ = 0;
  std::map<std::uint32_t, std::uint64_t> by_account_;  // accounts holding something
};

// Bytes held from a budget for one account until given back or destroyed.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  ~BudgetCharge() { Release(); }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // Takes `bytes` more for `account` (the account of what is held already,
  // if any); false when the budget refuses them.
  bool Take(MemoryBudget& budget, std::uint32_t account, std::uint64_t bytes);
  // Gives back all that is held.
  void Release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint32_t account_ = 0;
  std::uint64_t bytes_ = 0;
};

// What the call running on this thread may take for what its procedure
// decodes from the arguments (a settings tree and its loader's scratch, with
// the heap's share): bytes from the caller's share of the process's budget,
// as the request's own bytes are, held until the call ends; root's calls are
// charged as everyone's. Null outside a call.
DecodeAllowance* CallAllowance();

}  // namespace platform::rpc
