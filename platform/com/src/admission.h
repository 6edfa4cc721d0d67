// The remote listener's admission policy: what a source address, an account
// and the known addresses may hold at one moment or spend over an interval,
// by the figures of RemoteSettings (kAdmissionLimits by default).
//
// The listener tells it each step of a connection (accepted, spoke, took a
// place, its logon came, the account its name resolves to, its check ran,
// refused, hung up, logged on, ended) and asks it before each step it may
// take; the policy does no I/O, holds no lock (the listener's lock guards it)
// and reads no clock: every event says when it happens, so it is tested on
// its own with a clock of the test's.
//
// What a source holds: its waiting connections, places, logons under check
// (from the lookup of their names on), lookups their logons gave up on until
// they return, and refusals until their time is over, whatever their clients
// do (a refusal's time is PAM's delay and the wrong-password delay, and a
// client that hangs up early is charged it all the same). What an account
// spends from sources not known: its logons under check and its refusals
// until their time is over. An account is the one the name service resolves
// the name to (its uid), however it is spelt; the names that resolve to no
// account count as one account per source.
// Known addresses are those an administrator (root or a member of
// norva-admins) logged on from: each is a source of its own (an IPv6 one is
// not counted with its /64), its logons are checked and seated first, other
// addresses' failures never refuse it, and a connection of its that stopped
// making progress gives its share of the source to a newcomer from it that
// waits for one.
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

  // How long the server has waited on a seated connection's peer (nullopt:
  // its thread has not begun).
  using PeerTime = std::function<std::optional<Duration>(Id)>;

  // A connection accepted from `address`: whether it waits for a place.
  // With the waiting at their most it takes the turn of a waiting one
  // (added to `close`: the caller closes it); `silent(id)` says whether a
  // waiting connection's first bytes are still not there. A known source's
  // newcomer that finds its source's share held waits for it too (as many
  // as the share), until one of the source's connections stops making
  // progress (see Seat).
  bool Accepted(Id id, const std::string& address, TimePoint now, const std::function<bool(Id)>& silent,
                std::vector<Id>& close);
  // A waiting connection sent its first bytes.
  void Spoke(Id id);

  // What to do with the waiting connections: `seat` take places now, in
  // their turns (known sources' first); `close` are closed: the waiting
  // ones silent past the first-byte time (their sources stall) or past the
  // logon time, connections in places whose places newcomers take, and a
  // known source's connections whose share of it a newcomer waiting for
  // one takes (the one that has stopped making progress longest: waiting
  // silent since progress_time, or its peer waited on that long in a place).
  // `waiting`: some that have spoken still wait.
  struct Seating {
    std::vector<Id> seat, close;
    bool waiting = false;
  };
  Seating Seat(TimePoint now, const PeerTime& peer_time);

  // Its logon came: it leaves its place. kRefused: its source is refused
  // (answered at once, unchecked, as a logon failure); kWait: the name it
  // names is looked up (in its turn among the lookups, see NameLookups),
  // and the lookup is its source's until LookupEnded, even once the logon
  // has given up on it.
  enum class Logon { kWait, kBusy, kRefused };
  Logon Checking(Id id, TimePoint now);
  // Whether it came from a known address (its lookup goes first).
  bool FromKnownSource(Id id) const;
  // The lookup begun for `id` returned, or was given up before it ran.
  void LookupEnded(Id id);
  // The name resolved to the account of `uid` (nullopt: to no account).
  // kBusy: that account's share is spent (answered at once, unchecked, as
  // too busy); kWait: it waits for its check's turn.
  Logon Resolved(Id id, std::optional<std::uint32_t> uid, TimePoint now);
  // Whether its check runs now (then it holds a turn until CheckEnded).
  bool CheckTurn(Id id);
  void CheckEnded(Id id);
  // The check failed: the failure is counted, and its source (and its
  // account, from a source not known) is charged until its refusal's time
  // is over, `pam_delay` and the wrong-password delay, which it returns.
  Duration Failed(Id id, TimePoint now, Duration pam_delay);
  // The check succeeded for `uid`, of an administrator or not: whether a
  // session's place is there for it. Its address becomes known when
  // `administrator`.
  bool LoggedOn(Id id, std::uint32_t uid, bool administrator, TimePoint now);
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
    bool over_share = false;  // waits for its source's share (a known source's)
    bool check_running = false;
    std::string account;  // AccountKey: whose share its logon spends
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
  // What an account's failures, charges and share are counted under.
  static std::string AccountKey(std::uint32_t uid) { return "uid " + std::to_string(uid); }
  static std::string NoAccountKey(const std::string& source) { return "no account, " + source; }
  std::uint32_t Holding(const std::string& source, TimePoint now);
  // The connection of `source` that stopped making progress longest ago:
  // waiting silent since progress_time, or in a place whose peer the server
  // has waited on that long (not one that spoke and waits, nor one under
  // check).
  std::optional<Id> Stopped(const std::string& source, TimePoint now, const PeerTime& peer_time) const;
  // Whether `id` holds its share of its source, taking the share of one of
  // the source's that stopped making progress when it waits for one.
  bool TakeShare(Id id, TimePoint now, const PeerTime& peer_time, std::vector<Id>& close);
  bool Stalling(const std::string& source, TimePoint now) const;
  bool TakePlace(Id id, TimePoint now, const PeerTime& peer_time, std::vector<Id>& close);
  void DropCharges(TimePoint now);
  template <class Key>
  Failures& At(std::map<Key, Failures>& records, const Key& key, TimePoint now);
  void Remember(const std::string& key, std::uint32_t uid, TimePoint now);
  // The key of the known list for an address: itself (canonical), an
  // IPv4-mapped one as IPv4.
  static std::string KnownKey(const std::string& address);

  const RemoteSettings& settings_;
  std::map<Id, Held> held_;
  std::list<Id> queue_;                // the waiting, in their turns
  std::map<Id, std::string> lookups_;  // the lookups of names until they return, by their sources
  std::vector<Charge> charges_;
  std::map<std::string, Failures> sources_, accounts_;
  std::map<std::pair<std::string, std::string>, Failures> pairs_;  // by source and account
  std::map<std::string, Remembered> known_;
  std::map<std::string, TimePoint> stalled_;
};

}  // namespace platform::com::internal
