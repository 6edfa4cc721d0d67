/*
 * Keeps count of the bytes accounts hold and refuses more once a limit would be passed; it
 * allocates nothing for them itself. One mutex guards the limits and the counters: the total, the
 * unprivileged part and the sum per account. BudgetCharge remembers what was taken and under which
 * terms, so that Release gives back exactly that.
 */
#include "platform/rpc/memory_budget.h"

#include <algorithm>
#include <cstdlib>

namespace platform::rpc {

// A total of 1024 is split into 1024, 512, 256 and 768.
MemoryBudget::Limits MemoryBudget::Limits::OfTotal(std::uint64_t total) {
  return Limits{total, total / 2, total / 4, total - total / 4};
}

MemoryBudget::MemoryBudget() : MemoryBudget(Limits{}) {}

MemoryBudget::MemoryBudget(const Limits& limits) : limits_(limits) {}

MemoryBudget& MemoryBudget::Process() {
  static MemoryBudget* const process = [] {
    Limits limits;
    if (const char* mib = std::getenv("NORVA_CALL_MEMORY_MIB"); mib && *mib) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(mib, &end, 10);
      // Only a whole number from 4 to 2^20 counts; otherwise the defaults stay. The upper bound
      // also keeps the shift from overflowing: 64 becomes 67108864 bytes.
      if (*end == '\0' && value >= 4 && value <= (1ull << 20)) limits = Limits::OfTotal(value << 20);
    }
    return new MemoryBudget(limits);  // never destroyed: servers may outlive static objects
  }();
  return *process;
}

// Lower limits take nothing back: Take refuses until enough has been given back.
void MemoryBudget::SetLimits(const Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

MemoryBudget::Limits MemoryBudget::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void MemoryBudget::SetPrivileged(Privileged privileged) {
  auto held = privileged ? std::make_shared<const Privileged>(std::move(privileged)) : nullptr;
  std::lock_guard lock(mu_);
  privileged_ = std::move(held);
}

// The callback runs outside the lock, so it may use this budget, and the shared pointer keeps it
// alive if SetPrivileged replaces it meanwhile. With no callback set, every caller is privileged.
bool MemoryBudget::IsPrivileged(const PeerIdentity& caller) const {
  if (caller.uid == 0) return true;
  std::shared_ptr<const Privileged> privileged;
  {
    std::lock_guard lock(mu_);
    privileged = privileged_;
  }
  return !privileged || (*privileged)(caller);
}

namespace {
// Whether `bytes` more fit beside `held` below `limit`.
bool Fits(std::uint64_t held, std::uint64_t bytes, std::uint64_t limit) {
  // Subtracts rather than adds, as a sum could wrap. With 90 held of 100, 10 fit and 11 do not.
  return held <= limit && bytes <= limit - held;
}
}  // namespace

// All or nothing: every limit is checked before any counter changes.
bool MemoryBudget::Take(std::uint32_t account, std::uint64_t bytes, bool privileged) {
  std::lock_guard lock(mu_);
  const auto it = by_account_.find(account);
  const std::uint64_t own = it == by_account_.end() ? 0 : it->second;
  if (!Fits(held_, bytes, limits_.total) || !Fits(own, bytes, limits_.per_account)) return false;
  if (!privileged && !Fits(held_unprivileged_, bytes, limits_.unprivileged)) return false;
  // Leaves before an empty entry is made for the account.
  if (bytes == 0) return true;
  held_ += bytes;
  if (!privileged) held_unprivileged_ += bytes;
  by_account_[account] = own + bytes;
  return true;
}

// Gives back at most what the account holds. `privileged` must match the Take, or the unprivileged
// count drifts.
void MemoryBudget::Give(std::uint32_t account, std::uint64_t bytes, bool privileged) {
  std::lock_guard lock(mu_);
  const auto it = by_account_.find(account);
  if (it == by_account_.end()) return;
  const std::uint64_t given = std::min(bytes, it->second);
  held_ -= std::min(given, held_);
  if (!privileged) held_unprivileged_ -= std::min(given, held_unprivileged_);
  it->second -= given;
  if (it->second == 0) by_account_.erase(it);
}

std::uint64_t MemoryBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::uint64_t MemoryBudget::Held(std::uint32_t account) const {
  std::lock_guard lock(mu_);
  const auto it = by_account_.find(account);
  return it == by_account_.end() ? 0 : it->second;
}

std::uint64_t MemoryBudget::HeldUnprivileged() const {
  std::lock_guard lock(mu_);
  return held_unprivileged_;
}

bool BudgetCharge::Take(MemoryBudget& budget, std::uint32_t account, std::uint64_t bytes, bool privileged) {
  // One charge can grow, but only on the same terms, since Release returns a single sum: 100 and
  // then 50 go back as 150.
  if (budget_ && (budget_ != &budget || account_ != account || privileged_ != privileged)) return false;
  if (!budget.Take(account, bytes, privileged)) return false;
  budget_ = &budget;
  account_ = account;
  privileged_ = privileged;
  bytes_ += bytes;
  return true;
}

// A second call does nothing, and the charge can then be used on other terms.
void BudgetCharge::Release() {
  if (budget_ && bytes_ > 0) budget_->Give(account_, bytes_, privileged_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace platform::rpc
