/*
 * Bounds what registering controllers costs an account, in two independent parts. Seats counts
 * places under one mutex: Take checks the caps and hands out a Seat, whose destructor calls Give
 * to undo exactly what Take counted. Refusals keeps a wait and a log counter per account: Waiting
 * turns away a try made too early, Refused starts or reports a wait, and Kept resets it. Both
 * refusal paths build their log text under the lock through Count and write it after releasing the
 * lock.
 */
#include "controller_seats.h"

#include <algorithm>
#include <sstream>

#include "controller.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace Tarsk::BL::controllers_detail {

namespace {
constexpr char kRegister[] = "ControllerManagerImpl::RegisterController";
// Accounts kept by Refusals before those with nothing left go.
constexpr std::size_t kKeptAccounts = 1024;
}  // namespace

std::unique_ptr<Seats::Seat> Seats::Take(std::uint32_t uid, Standing standing) {
  std::lock_guard guard(lock_);
  // Every check comes before the first count changes, so a null return leaves nothing to undo.
  if (all_ >= limits_.controllers) return nullptr;
  const auto it = byAccount_.find(uid);
  const std::size_t own = it == byAccount_.end() ? 0 : it->second;
  switch (standing) {
    case Standing::kRoot:
      break;
    case Standing::kAdministrator:
      if (own >= limits_.controllersPerAdministrator) return nullptr;
      break;
    case Standing::kOperator:
    case Standing::kReader:
      if (own >= (standing == Standing::kOperator ? limits_.controllersPerOperator : limits_.controllersPerAccount)) {
        return nullptr;
      }
      // With 10 controllers and 4 kept, the seventh reader or operator seat is refused, since 6 +
      // 4 >= 10. Adding rather than subtracting avoids unsigned wrap-around if the kept share
      // exceeds the total.
      if (others_ + limits_.keptForAdministrators >= limits_.controllers) return nullptr;
      ++others_;
      break;
  }
  ++byAccount_[uid];
  ++all_;
  // The seat shares ownership of this object, so Give can still run after other owners let go;
  // Seats must itself be held by a shared_ptr.
  return std::unique_ptr<Seat>(new Seat(shared_from_this(), uid, standing));
}

void Seats::Give(std::uint32_t uid, Standing standing) {
  std::lock_guard guard(lock_);
  const auto it = byAccount_.find(uid);
  // Erasing at zero keeps the map limited to accounts that hold a seat.
  if (it != byAccount_.end() && --it->second == 0) byAccount_.erase(it);
  if (!Administers(standing)) --others_;
  --all_;
}

std::size_t Seats::Held(std::uint32_t uid) const {
  std::lock_guard guard(lock_);
  const auto it = byAccount_.find(uid);
  return it == byAccount_.end() ? 0 : it->second;
}

bool Refusals::Waiting(std::uint32_t uid, const std::wstring& endpoint, std::chrono::milliseconds& left) {
  const std::int64_t now = platform::clock::MonotonicMs();
  std::string line;
  {
    std::lock_guard guard(lock_);
    const auto it = accounts_.find(uid);
    if (it == accounts_.end() || now >= it->second.untilMs) return false;
    left = std::chrono::milliseconds(it->second.untilMs - now);
    line = Count(it->second, uid, endpoint, "it waits after a refusal", now);
  }
  if (!line.empty()) CM_LOG(logging::levels::warning, kRegister, line);
  return true;
}

std::chrono::milliseconds Refusals::Refused(std::uint32_t uid, const std::wstring& endpoint, const char* why) {
  const std::int64_t now = platform::clock::MonotonicMs();
  std::string line;
  std::chrono::milliseconds left{0};
  {
    std::lock_guard guard(lock_);
    // Pruning comes before the reference is taken, so it cannot erase the entry used below.
    Prune(now);
    Account& a = accounts_[uid];
    // Tries let in together before the first was refused share its wait.
    if (now >= a.untilMs) {
      // With a first wait of 100 ms and a maximum of 400, successive waits are 100, 200, 400, 400.
      a.waitMs = a.waitMs == 0 ? limits_.refusalWaitMs : std::min(2 * a.waitMs, limits_.refusalWaitMaxMs);
      a.untilMs = now + a.waitMs;
    }
    left = std::chrono::milliseconds(a.untilMs - now);
    line = Count(a, uid, endpoint, why, now);
  }
  if (!line.empty()) CM_LOG(logging::levels::warning, kRegister, line);
  return left;
}

void Refusals::Kept(std::uint32_t uid) {
  std::lock_guard guard(lock_);
  const auto it = accounts_.find(uid);
  if (it == accounts_.end()) return;
  // The log fields stay, so a kept registration does not bring the next log line forward.
  it->second.waitMs = 0;
  it->second.untilMs = 0;
}

std::string Refusals::Count(Account& a, std::uint32_t uid, const std::wstring& endpoint, const char* why,
                            std::int64_t now) {
  ++a.unlogged;
  // A negative loggedAtMs means no line yet, so an account's first refusal is logged at once.
  if (a.loggedAtMs >= 0 && now - a.loggedAtMs < static_cast<std::int64_t>(limits_.refusalLogIntervalMs)) return {};
  std::ostringstream line;
  line << "refused controller (ep={" << platform::text::ToUtf8(endpoint) << "}, uid=" << uid << "): " << why;
  if (a.unlogged > 1) {
    line << "; " << a.unlogged << " registrations of the account refused since "
         << (a.loggedAtMs < 0 ? std::string("its first") : "the last line, " + std::to_string(now - a.loggedAtMs) +
                                                              " ms ago");
  }
  line << "; it is heard again in " << std::max<std::int64_t>(0, a.untilMs - now)
       << " ms, and its next refusals are counted for one line in " << limits_.refusalLogIntervalMs << " ms";
  a.loggedAtMs = now;
  a.unlogged = 0;
  return line.str();
}

void Refusals::Prune(std::int64_t now) {
  if (accounts_.size() < kKeptAccounts) return;
  // Erasing an entry forgets its doubled wait and its log interval, so both must have been over
  // for the longer of the two limits.
  const auto quiet = static_cast<std::int64_t>(std::max(limits_.refusalLogIntervalMs, limits_.refusalWaitMaxMs));
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    const Account& a = it->second;
    const bool over = now >= a.untilMs + quiet && (a.loggedAtMs < 0 || now - a.loggedAtMs >= quiet);
    it = over ? accounts_.erase(it) : std::next(it);
  }
}

}  // namespace Tarsk::BL::controllers_detail
