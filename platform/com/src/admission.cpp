// The remote listener's admission policy (see admission.h).
#include "admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <tuple>

namespace platform::com::internal {

namespace {

// What the stalled sources and the failure records hold at most, so that no
// peer grows them unbounded.
constexpr std::size_t kMaxRecords = 4096;

}  // namespace

std::string SourceOf(const std::string& address) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text));
    return text;
  }
  // One network's addresses are one source, however many of them it uses.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
  return std::string(text) + "/64";
}

std::string Admission::KnownKey(const std::string& address) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text));
  } else {
    ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
  }
  return text;
}

bool Admission::Known(const std::string& address, TimePoint now) const {
  const auto it = known_.find(KnownKey(address));
  return it != known_.end() && it->second.until > now;
}

bool Admission::Stalling(const std::string& source, TimePoint now) const {
  const auto it = stalled_.find(source);
  return it != stalled_.end() && it->second > now;
}

void Admission::DropCharges(TimePoint now) {
  std::erase_if(charges_, [&](const Charge& c) { return c.until <= now; });
}

std::uint32_t Admission::Holding(const std::string& source, TimePoint now) {
  DropCharges(now);
  std::uint32_t n = 0;
  for (const auto& [id, h] : held_) n += h.stage != Stage::kSession && !h.over_share && h.source == source ? 1 : 0;
  for (const Charge& c : charges_) n += c.source == source ? 1 : 0;
  // A lookup its logon gave up on is the source's until it returns.
  for (const auto& [id, of] : lookups_) n += of == source && !held_.contains(id) ? 1 : 0;
  return n;
}

std::optional<Admission::Id> Admission::Stopped(const std::string& source, TimePoint now,
                                                const PeerTime& peer_time) const {
  std::optional<Id> longest;
  Duration longest_wait{};
  for (const auto& [other, h] : held_) {
    if (h.source != source || h.over_share) continue;
    std::optional<Duration> waited;
    if (h.stage == Stage::kWaiting) {
      // One that has spoken waits for a place: that is the server's doing.
      if (h.spoken) continue;
      waited = now - h.accepted;
    } else if (h.stage == Stage::kPlace) {
      waited = peer_time(other);
    }
    if (!waited || *waited < settings_.progress_time) continue;
    if (!longest || *waited > longest_wait) {
      longest = other;
      longest_wait = *waited;
    }
  }
  return longest;
}

bool Admission::TakeShare(Id id, TimePoint now, const PeerTime& peer_time, std::vector<Id>& close) {
  Held& h = held_.at(id);
  if (!h.over_share) return true;
  if (Holding(h.source, now) >= settings_.max_pending_per_source) {
    const std::optional<Id> stopped = Stopped(h.source, now, peer_time);
    if (!stopped) return false;
    // Giving way is no stall: the source is not remembered for it.
    close.push_back(*stopped);
    Ended(*stopped, now);
  }
  h.over_share = false;
  return true;
}

bool Admission::Accepted(Id id, const std::string& address, TimePoint now, const std::function<bool(Id)>& silent,
                         std::vector<Id>& close) {
  const bool known = Known(address, now);
  const std::string source = known ? KnownKey(address) : SourceOf(address);
  bool over_share = false;
  if (Holding(source, now) >= settings_.max_pending_per_source) {
    // A known address is an administrator's, and maybe another host's too
    // (behind the same NAT, or another user of the same machine): its
    // newcomer waits, in its turn, for the share of the address's
    // connection that stops making progress, so that a host there that
    // holds all it can keeps no console of that address out. As many wait
    // so as the address holds. Elsewhere the newcomer is closed.
    if (!known) return false;
    std::uint32_t waiting = 0;
    for (const auto& [other, h] : held_) waiting += h.over_share && h.source == source ? 1 : 0;
    if (waiting >= settings_.max_pending_per_source) return false;
    over_share = true;
  }
  if (queue_.size() >= settings_.max_queued) {
    std::uint32_t known_waiting = 0;
    for (const Id q : queue_) known_waiting += held_.at(q).known ? 1 : 0;
    // A known source's newcomer, within its share, takes the turn of any
    // connection not known; another's, of a stalling source's first, then
    // of the one silent longest (a connection whose first bytes normally
    // follow it within a round trip). One that has spoken keeps its turn,
    // and so does everyone against a stalling newcomer.
    const bool within_share = known && known_waiting < KnownShare();
    if (!within_share && Stalling(source, now)) return false;
    using Rank = std::tuple<bool, bool, Duration>;  // stalling, silent, waited
    std::optional<Id> chosen;
    Rank chosen_rank{};
    for (const Id q : queue_) {
      const Held& h = held_.at(q);
      if (h.known) continue;
      const bool stalling = Stalling(h.source, now);
      const bool quiet = !h.spoken && silent(q);
      if (!within_share && !stalling && !quiet) continue;
      const Rank rank{stalling, quiet, now - h.accepted};
      if (!chosen || rank > chosen_rank) {
        chosen = q;
        chosen_rank = rank;
      }
    }
    if (!chosen) return false;
    Ended(*chosen, now);
    close.push_back(*chosen);
  }
  Held h;
  h.source = source;
  h.address = address;
  h.known = known;
  h.over_share = over_share;
  h.accepted = now;
  held_[id] = std::move(h);
  queue_.push_back(id);
  return true;
}

void Admission::Spoke(Id id) {
  const auto it = held_.find(id);
  if (it != held_.end()) it->second.spoken = true;
}

Admission::Seating Admission::Seat(TimePoint now, const PeerTime& peer_time) {
  Seating out;
  const auto seat = [&](std::list<Id>::iterator& it) {
    held_.at(*it).stage = Stage::kPlace;
    out.seat.push_back(*it);
    it = queue_.erase(it);
  };
  // A known source's connections that have spoken go before the others,
  // once they hold their share of their source.
  for (auto it = queue_.begin(); it != queue_.end();) {
    const Held& h = held_.at(*it);
    if (h.known && h.spoken && TakeShare(*it, now, peer_time, out.close) && TakePlace(*it, now, peer_time, out.close)) {
      seat(it);
    } else {
      ++it;
    }
  }
  bool full = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    const Id id = *it;
    const Held& h = held_.at(id);
    if (!h.spoken) {
      // A connection that says nothing in time made no progress.
      ++it;
      if (now - h.accepted >= settings_.first_byte_timeout) {
        out.close.push_back(id);
        Ended(id, now, true);
      }
      continue;
    }
    // Turns are kept in order: once one waits for want of a place, those
    // after it wait too (a stalling source's waits for a free place alone).
    if (!h.known && !full && TakePlace(id, now, peer_time, out.close)) {
      seat(it);
      continue;
    }
    full = full || (!h.known && !Stalling(h.source, now));
    // A wait that lasts past the logon's time is the places' doing, not the
    // client's: its connection closes, and its source is not remembered.
    out.waiting = true;
    ++it;
    if (now - h.accepted >= settings_.logon_timeout) {
      out.close.push_back(id);
      Ended(id, now);
    }
  }
  return out;
}

bool Admission::TakePlace(Id id, TimePoint now, const PeerTime& peer_time, std::vector<Id>& close) {
  const Held& newcomer = held_.at(id);
  const bool stalling = Stalling(newcomer.source, now);
  std::uint32_t places = 0, known_places = 0, of_stalling = 0, checks = 0, known_checks = 0;
  for (const auto& [other, h] : held_) {
    if (h.stage == Stage::kCheck) {
      ++checks;
      known_checks += h.known ? 1 : 0;
    } else if (h.stage == Stage::kPlace) {
      ++places;
      known_places += h.known ? 1 : 0;
      if (stalling && Stalling(h.source, now)) ++of_stalling;
    }
  }
  // The logons checked or waiting for it have no more threads than the
  // places, the last quarter of them for known sources: while theirs are
  // taken, nobody of theirs takes a place.
  const std::uint32_t most = settings_.max_pending;
  if (newcomer.known ? known_checks >= KnownShare() || checks >= most : checks + most / 4 >= most) return false;
  // Known sources hold at most their share of the places (beyond it, a
  // known newcomer takes one of theirs only), which no newcomer of another
  // source takes from them.
  const bool share_held = newcomer.known && known_places >= KnownShare();
  // Stalling sources never hold the last quarter of the places: a burst of
  // their reconnections leaves room for a client that means to log on.
  if (stalling && of_stalling >= most - most / 4) return false;
  if (places < most && !share_held) return true;
  // The places are all taken. A stalling source takes none that is not
  // free; another takes the place of one that no longer makes progress (a
  // known source's only for a known source's), of a stalling source first,
  // then the one that has kept the server waiting longest. One that
  // progresses keeps its place: the newcomer waits.
  if (stalling) return false;
  using Rank = std::tuple<bool, Duration>;
  std::optional<Id> victim;
  Rank victim_rank{};
  for (const auto& [other, h] : held_) {
    if (h.stage != Stage::kPlace || (newcomer.known ? share_held && !h.known : h.known)) continue;
    // One whose thread has not begun has the server's turn.
    const std::optional<Duration> waited = peer_time(other);
    if (!waited || *waited < settings_.progress_time) continue;
    const Rank rank{Stalling(h.source, now), *waited};
    if (!victim || rank > victim_rank) {
      victim = other;
      victim_rank = rank;
    }
  }
  if (!victim) return false;
  // Giving way is no stall: the source is not remembered for it.
  close.push_back(*victim);
  Ended(*victim, now);
  return true;
}

template <class Key>
Admission::Failures& Admission::At(std::map<Key, Failures>& records, const Key& key, TimePoint now) {
  // Records that saw no failure for the window are forgotten; when there are
  // still too many, the oldest goes.
  if (records.size() >= kMaxRecords && records.find(key) == records.end()) {
    std::erase_if(records, [&](const auto& r) {
      return now - r.second.last >= settings_.failure_window && now >= r.second.refused_until;
    });
    if (records.size() >= kMaxRecords) {
      records.erase(std::min_element(records.begin(), records.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
  }
  Failures& record = records[key];
  if (record.count != 0 && now - record.last >= settings_.failure_window) record = Failures{};
  return record;
}

Admission::Logon Admission::Checking(Id id, TimePoint now) {
  const auto it = held_.find(id);
  if (it == held_.end()) return Logon::kBusy;
  Held& h = it->second;
  h.stage = Stage::kCheck;
  // A known address is its own source: only its own failures refuse it.
  const auto refused = sources_.find(h.source);
  if (refused != sources_.end() && now < refused->second.refused_until) return Logon::kRefused;
  lookups_[id] = h.source;
  return Logon::kWait;
}

bool Admission::FromKnownSource(Id id) const {
  const auto it = held_.find(id);
  return it != held_.end() && it->second.known;
}

void Admission::LookupEnded(Id id) { lookups_.erase(id); }

Admission::Logon Admission::Resolved(Id id, std::optional<std::uint32_t> uid, TimePoint now) {
  const auto it = held_.find(id);
  if (it == held_.end()) return Logon::kBusy;
  Held& h = it->second;
  // However the name is spelt (letter case, a domain's forms, an alias of
  // the same uid), the account is one; a name of no account is one of its
  // source's.
  h.account = uid ? AccountKey(*uid) : NoAccountKey(h.source);
  if (h.known) return Logon::kWait;
  // Guesses at one account from many addresses go no faster than its share
  // of the checks and of the refusals whose time is not over, whether their
  // clients wait for them or not.
  DropCharges(now);
  std::uint32_t of_account = 0;
  for (const auto& [other, o] : held_) {
    of_account += other != id && o.stage == Stage::kCheck && !o.known && o.account == h.account ? 1 : 0;
  }
  for (const Charge& c : charges_) of_account += c.account && *c.account == h.account ? 1 : 0;
  return of_account >= settings_.max_checks_per_account ? Logon::kBusy : Logon::kWait;
}

bool Admission::CheckTurn(Id id) {
  const auto it = held_.find(id);
  if (it == held_.end()) return false;
  const std::uint32_t most = std::max<std::uint32_t>(settings_.max_checks, 1);
  const std::uint32_t others = most - std::min(settings_.reserved_checks, most - 1);
  std::uint32_t running = 0, known_waiting = 0;
  for (const auto& [other, h] : held_) {
    if (h.stage != Stage::kCheck) continue;
    running += h.check_running ? 1 : 0;
    known_waiting += h.known && !h.check_running ? 1 : 0;
  }
  if (!(it->second.known ? running < most : running < others && known_waiting == 0)) return false;
  it->second.check_running = true;
  return true;
}

void Admission::CheckEnded(Id id) {
  const auto it = held_.find(id);
  if (it != held_.end()) it->second.check_running = false;
}

Admission::Duration Admission::Failed(Id id, TimePoint now, Duration pam_delay) {
  const auto it = held_.find(id);
  if (it == held_.end()) return pam_delay;
  const Held& h = it->second;
  Failures& by_source = At(sources_, h.source, now);
  Failures& by_account = At(accounts_, h.account, now);
  Failures& by_pair = At(pairs_, std::pair(h.source, h.account), now);
  for (Failures* record : {&by_source, &by_account, &by_pair}) {
    ++record->count;
    record->last = now;
  }
  const std::uint32_t most = std::max(by_source.count, by_account.count);
  // Only the source is refused: an account's failures from elsewhere never
  // lock its owner out.
  if (by_source.count >= settings_.max_failed_logons) by_source.refused_until = now + settings_.refusal_time;
  const Duration wait = std::max(pam_delay, Duration::zero()) +
                        settings_.logon_delay_step * std::min<std::uint32_t>(most, kAdmissionLimits.delay_steps);
  DropCharges(now);
  if (charges_.size() >= kAdmissionLimits.charged_refusals) {
    charges_.erase(std::min_element(charges_.begin(), charges_.end(),
                                    [](const Charge& a, const Charge& b) { return a.until < b.until; }));
  }
  charges_.push_back(Charge{h.source, h.known ? std::nullopt : std::optional(h.account), now + wait});
  held_.erase(it);
  return wait;
}

void Admission::Remember(const std::string& key, std::uint32_t uid, TimePoint now) {
  const TimePoint until = now + settings_.known_source_time;
  const auto it = known_.find(key);
  if (it != known_.end()) {
    it->second = Remembered{uid, std::max(it->second.until, until)};
    return;
  }
  std::erase_if(known_, [&](const auto& k) { return k.second.until <= now; });
  // An account's addresses make room for its next one; another account's
  // are never pushed out, and beyond them all a new address is not kept.
  std::uint32_t own = 0;
  auto earliest = known_.end();
  for (auto k = known_.begin(); k != known_.end(); ++k) {
    if (k->second.uid != uid) continue;
    ++own;
    if (earliest == known_.end() || k->second.until < earliest->second.until) earliest = k;
  }
  if (own >= settings_.known_per_account && earliest != known_.end()) {
    known_.erase(earliest);
  } else if (known_.size() >= settings_.known_in_all) {
    return;
  }
  if (settings_.known_per_account > 0) known_[key] = Remembered{uid, until};
}

bool Admission::LoggedOn(Id id, std::uint32_t uid, bool administrator, TimePoint now) {
  const auto it = held_.find(id);
  if (it == held_.end()) return false;
  Held& h = it->second;
  // A good logon of one account says nothing of the guesses at others from
  // the same address: only what this account failed from here is cleared.
  const std::string account = AccountKey(uid);
  if (const auto pair = pairs_.find(std::pair(h.source, account)); pair != pairs_.end()) {
    const std::uint32_t own = now - pair->second.last < settings_.failure_window ? pair->second.count : 0;
    pairs_.erase(pair);
    if (const auto s = sources_.find(h.source); s != sources_.end()) s->second.count -= std::min(own, s->second.count);
    if (const auto a = accounts_.find(account); a != accounts_.end()) a->second.count -= std::min(own, a->second.count);
  }
  if (administrator) Remember(KnownKey(h.address), uid, now);
  std::uint32_t sessions = 0, own = 0;
  for (const auto& [other, o] : held_) {
    if (o.stage != Stage::kSession) continue;
    ++sessions;
    own += o.uid == uid ? 1 : 0;
  }
  const std::uint32_t reserved = std::min(settings_.reserved_for_administrators, settings_.max_connections);
  const std::uint32_t limit = administrator ? settings_.max_connections : settings_.max_connections - reserved;
  if (sessions >= limit || (!administrator && own >= settings_.max_sessions_per_account)) {
    held_.erase(it);
    return false;
  }
  h.stage = Stage::kSession;
  h.uid = uid;
  return true;
}

void Admission::Ended(Id id, TimePoint now, bool stalled) {
  const auto it = held_.find(id);
  if (it == held_.end()) return;
  if (stalled) {
    const std::string& source = it->second.source;
    if (stalled_.size() >= kMaxRecords && stalled_.find(source) == stalled_.end()) {
      std::erase_if(stalled_, [&](const auto& s) { return s.second <= now; });
      if (stalled_.size() >= kMaxRecords) {
        stalled_.erase(std::min_element(stalled_.begin(), stalled_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    TimePoint& until = stalled_[source];
    until = std::max(until, now + settings_.stalled_source_time);
  }
  if (it->second.stage == Stage::kWaiting) queue_.remove(id);
  held_.erase(it);
}

}  // namespace platform::com::internal
