#include "platform/rpc/memory_budget.h"

#include <algorithm>
#include <cstdlib>

namespace platform::rpc {

MemoryBudget::Limits MemoryBudget::Limits::OfTotal(std::uint64_t total) { return Limits{total, total / 2, total / 4}; }

MemoryBudget::MemoryBudget() : MemoryBudget(Limits{}) {}

MemoryBudget::MemoryBudget(const Limits& limits) : limits_(limits) {}

MemoryBudget& MemoryBudget::Process() {
  static MemoryBudget* const process = [] {
    Limits limits;
    if (const char* mib = std::getenv("NORVA_CALL_MEMORY_MIB"); mib && *mib) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(mib, &end, 10);
      if (*end == '\0' && value >= 4 && value <= (1ull << 20)) limits = Limits::OfTotal(value << 20);
    }
    return new MemoryBudget(limits);  // never destroyed: servers may outlive static objects
  }();
  return *process;
}

void MemoryBudget::SetLimits(const Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

MemoryBudget::Limits MemoryBudget::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

bool MemoryBudget::Take(std::uint32_t account, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const auto it = by_account_.find(account);
  const std::uint64_t own = it == by_account_.end() ? 0 : it->second;
  if (held_ > limits_.total || bytes > limits_.total - held_) return false;
  if (own > limits_.per_account || bytes > limits_.per_account - own) return false;
  if (bytes == 0) return true;
  held_ += bytes;
  by_account_[account] = own + bytes;
  return true;
}

void MemoryBudget::Give(std::uint32_t account, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const auto it = by_account_.find(account);
  if (it == by_account_.end()) return;
  const std::uint64_t given = std::min(bytes, it->second);
  held_ -= std::min(given, held_);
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

bool BudgetCharge::Take(MemoryBudget& budget, std::uint32_t account, std::uint64_t bytes) {
  if (budget_ && (budget_ != &budget || account_ != account)) return false;
  if (!budget.Take(account, bytes)) return false;
  budget_ = &budget;
  account_ = account;
  bytes_ += bytes;
  return true;
}

void BudgetCharge::Release() {
  if (budget_ && bytes_ > 0) budget_->Give(account_, bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace platform::rpc
