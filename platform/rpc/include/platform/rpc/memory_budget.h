// What a process's servers may hold for their clients' calls: the requests
// as they arrive and while their calls run, and what the calls' arguments
// decode to. One budget for the whole process, however many servers,
// accounts and connections it has, with a share per account below the total
// and a share per session below that, so that no account takes all of it
// and the process's memory grows by no more than the total. A part of the
// total is kept for the callers who hold the product's rights (root, and
// those the server that knows the rights names): what every other caller
// holds, together, stays below the rest, so accounts without rights never
// hold what an administrator's or root's call needs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/decode_allowance.h"
#include "platform/rpc/runtime.h"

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
    // What the callers without the product's rights may hold together; the
    // rest of the total is kept for those with them.
    std::uint64_t unprivileged = 192u * 1024u * 1024u;

    // Limits of `total` bytes with the shares in the default proportions
    // (an account half of it, a session a quarter, the callers without
    // rights three quarters).
    static Limits OfTotal(std::uint64_t total);
  };

  // Whether a caller (as the kernel names it) holds the product's rights.
  using Privileged = std::function<bool(const PeerIdentity& caller)>;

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

  // Names the callers who hold the product's rights: set once by the server
  // that knows them, at its start. Root always holds them; while none is
  // set, every caller does (a process whose callers are all its own).
  void SetPrivileged(Privileged privileged);
  // Asked once per connection or session, never under the budget's lock.
  bool IsPrivileged(const PeerIdentity& caller) const;

  // Takes `bytes` from `account`'s share and from the total (and, for a
  // caller without rights, from what such callers may hold together), or
  // nothing when any would go beyond its limit. Given back with the same
  // `privileged`.
  bool Take(std::uint32_t account, std::uint64_t bytes, bool privileged);
  void Give(std::uint32_t account, std::uint64_t bytes, bool privileged);

  // What is held now, in all and by one account.
  std::uint64_t Held() const;
  std::uint64_t Held(std::uint32_t account) const;
  // What the callers without rights hold now, together.
  std::uint64_t HeldUnprivileged() const;

 private:
  mutable std::mutex mu_;
  Limits limits_;
  std::shared_ptr<const Privileged> privileged_;  // none: everyone
  std::uint64_t held_ = 0;
  std::uint64_t held_unprivileged_ = 0;
  std::map<std::uint32_t, std::uint64_t> by_account_;  // accounts holding something
};

// Bytes held from a budget for one account until given back or destroyed.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  ~BudgetCharge() { Release(); }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // Takes `bytes` more for `account` (the account and standing of what is
  // held already, if any); false when the budget refuses them.
  bool Take(MemoryBudget& budget, std::uint32_t account, std::uint64_t bytes, bool privileged);
  // Gives back all that is held.
  void Release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint32_t account_ = 0;
  bool privileged_ = false;
  std::uint64_t bytes_ = 0;
};

// What the call running on this thread may take for what its procedure
// decodes from the arguments (a settings tree and its loader's scratch, with
// the heap's share): bytes from the caller's share of the process's budget,
// as the request's own bytes are, held until the call ends; root's calls are
// charged as everyone's. The run-time has already taken from it what the
// call's typed arguments decoded to (texts, arrays, byte blocks: wire.h),
// before the procedure ran. Null outside a call.
DecodeAllowance* CallAllowance();

}  // namespace platform::rpc
