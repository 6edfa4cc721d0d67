// The remote listener's admission policy: what a source address, an account
// and the known addresses may hold at one moment or spend over an interval,
// by the figures of RemoteSettings (kAdmissionLimits by default).
//
// The listener tells it each step of a connection (accepted, spoke, took a
// place, its logon came, its check ran, refused, hung up, logged on, ended)
// and asks it before each step it may take; the policy does no I/O, holds no
// lock (the listener's lock guards it) and reads no clock: every event says
// when it happens, so it is tested on its own with a clock of the test's.
//
// What a source holds: its waiting connections, places, logons under check
// and refusals until their time is over, whatever their clients do (a
// refusal's time is PAM's delay and the wrong-password delay, and a client
// that hangs up early is charged it all the same). What an account not known
// spends: its logons under check and its refusals until their time is over.
// Known addresses are those an account with a product right logged on from:
// each is a source of its own (an IPv6 one is not counted with its /64), its
// logons are checked and seated first, and other addresses' failures never
// refuse it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/remote.h"

namespace platform::com::internal {

using Clock = std::chrono::steady_clock;

// What the limits of a source address count for the peer at `address` (a
// numeric IPv4 or IPv6 address): an IPv6 address's /64 ("2001:db8:1:2::/64"),
// an IPv4 address, or an IPv4-mapped IPv6 one, itself in dotted form.
std::string SourceOf(const std::string& address);

class Admission {
 public:
  using Id = std::uint64_t;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  explicit Admission(const RemoteSettings& settings) : settings_(settings) {}

  // A connection accepted from `address`: whether it waits for a place.
  // With the waiting at their most it takes the turn of `victim` (whose
  // connection the caller closes); `silent(id)` says whether a waiting
  // connection's first bytes are still not there.
  bool Accepted(Id id, const std::string& address, TimePoint now, const std::function<bool(Id)>& silent,
                std::optional<Id>& victim);
  // A waiting connection sent its first bytes.
  void Spoke(Id id);

  // What to do with the waiting connections: `seat` take places now, in
  // their turns (known sources' first); `close` are closed: the waiting
  // ones silent past the first-byte time (their sources stall) or past the
  // logon time, and connections in places whose places newcomers take.
  // `peer_time(id)`: how long the server has waited on a seated
  // connection's peer (nullopt: its thread has not begun). `waiting`: some
  // that have spoken still wait.
  struct Seating {
    std::vector<Id> seat, close;
    bool waiting = false;
  };
  Seating Seat(TimePoint now, const std::function<std::optional<Duration>(Id)>& peer_time);

  // Its logon came, naming `account`: it leaves its place. kRefused: its
  // source is refused (answered at once, unchecked, as a logon failure);
  // kBusy: the account's share is spent (answered at once, unchecked, as
  // too busy); kWait: it waits for its check's turn.
  enum class Logon { kWait, kBusy, kRefused };
  Logon Checking(Id id, const std::string& account, TimePoint now);
  // Whether its check runs now (then it holds a turn until CheckEnded).
  bool CheckTurn(Id id);
  void CheckEnded(Id id);
  // The check failed: the failure is counted, and its source (and its
  // account, from a source not known) is charged until its refusal's time
  // is over, `pam_delay` and the wrong-password delay, which it returns.
  Duration Failed(Id id, TimePoint now, Duration pam_delay);
  // The check succeeded for `uid`, of an administrator (one with a product
  // right) or not: whether a session's place is there for it. Its address
  // becomes known when `administrator`.
  bool LoggedOn(Id id, const std::string& account, std::uint32_t uid, bool administrator, TimePoint now);
  // The connection ended (hung up, closed, refused, or its session ended):
  // what it held comes back, but a refusal's charge. `stalled`: it made no
  // progress, and its source is remembered as stalling.
  void Ended(Id id, TimePoint now, bool stalled = false);

  // For the listener's reports and the tests.
  bool Known(const std::string& address, TimePoint now) const;
  std::size_t KnownAddresses() const { return known_.size(); }

 private:
  enum class Stage { kWaiting, kPlace, kCheck, kSession };
  struct Held {
    std::string source;  // what its limits count: SourceOf, or a known address itself
    std::string address;
    bool known = false;
    Stage stage = Stage::kWaiting;
    TimePoint accepted;
    bool spoken = false;
    bool check_running = false;
    std::string account;
    std::uint32_t uid = 0;
  };
  // A refusal's time, charged to its source and (of a source not known)
  // its account.
  struct Charge {
    std::string source;
    std::optional<std::string> account;
    TimePoint until;
  };
  struct Failures {
    std::uint32_t count = 0;
    TimePoint last;
    TimePoint refused_until;
  };
  struct Remembered {
    std::uint32_t uid = 0;
    TimePoint until;
  };

  std::uint32_t KnownShare() const { return std::max<std::uint32_t>(1, settings_.max_pending / 4); }
  std::uint32_t Holding(const std::string& source, TimePoint now);
  bool Stalling(const std::string& source, TimePoint now) const;
  bool TakePlace(Id id, TimePoint now, const std::function<std::optional<Duration>(Id)>& peer_time,
                 std::vector<Id>& close);
  void DropCharges(TimePoint now);
  template <class Key>
  Failures& At(std::map<Key, Failures>& records, const Key& key, TimePoint now);
  void Remember(const std::string& key, std::uint32_t uid, TimePoint now);
  // The key of the known list for an address: itself (canonical), an
  // IPv4-mapped one as IPv4.
  static std::string KnownKey(const std::string& address);

  const RemoteSettings& settings_;
  std::map<Id, Held> held_;
  std::list<Id> queue_;  // the waiting, in their turns
  std::vector<Charge> charges_;
  std::map<std::string, Failures> sources_, accounts_;
  std::map<std::pair<std::string, std::string>, Failures> pairs_;  // by source and account
  std::map<std::string, Remembered> known_;
  std::map<std::string, TimePoint> stalled_;
};

}  // namespace platform::com::internal
