// The remote listener's admission policy on its own: each case a script of a
// listener's events at moments of a clock of the test's, and what the policy
// answers to each.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../src/admission.h"
#include "../src/remote_internal.h"

namespace {

namespace com = platform::com;
using com::internal::Admission;
using std::chrono::milliseconds;

enum Op {
  kAccept,     // text: the address; "yes" when it waits for a place, "no" when closed ("yes, 3": 3 closed for it)
  kSpeak,      // its first bytes came
  kPeer,       // arg: how long the server has waited on its peer (ms), in a place
  kSeat,       // "seat 1 2; close 3": who takes places now, and who is closed
  kLookup,     // its logon came: "wait" (its name is looked up) or "refused"
  kLookupEnd,  // the lookup begun for it returned
  kResolve,    // text: the name, resolved by kAccounts; "wait" or "busy"
  kCheck,      // kLookup, kLookupEnd and kResolve at once: "wait", "busy" or "refused"
  kTurn,       // "yes" when its check runs now
  kChecked,    // its check ended
  kFail,       // arg: PAM's delay (ms); the refusal's time (ms)
  kLogOn,  // text: the account; arg: 0 an account without rights, 1 or 2 an administrator; "yes" when it has a session
  kEnd,    // it ended (hung up, refused, closed)
  kKnown,  // text: an address; "yes" when known
};

// The name service of the cases: names of accounts and their uids (two
// spellings of root's; "other" is an administrator's, "user" an account's
// without rights). Any other name is of no account.
const std::map<std::string, std::uint32_t> kAccounts{{"admin", 0},  {"ADMIN", 0},   {"alice", 1001},
                                                     {"bob", 1002}, {"user", 1003}, {"other", 1004}};

std::optional<std::uint32_t> UidOf(const std::string& name) {
  const auto it = kAccounts.find(name);
  return it == kAccounts.end() ? std::nullopt : std::optional(it->second);
}

std::string LogonAnswer(Admission::Logon logon) {
  switch (logon) {
    case Admission::Logon::kWait:
      return "wait";
    case Admission::Logon::kBusy:
      return "busy";
    case Admission::Logon::kRefused:
      return "refused";
  }
  return "?";
}

struct Step {
  long long at;  // ms on the test's clock
  Op op;
  Admission::Id id;
  std::string text;
  std::string expect;
  long arg = 0;
};

struct Case {
  const char* what;
  void (*tune)(com::RemoteSettings&);
  std::vector<Step> steps;
};

std::string Answer(Admission& policy, const Step& s, Admission::TimePoint now,
                   std::map<Admission::Id, milliseconds>& peer) {
  const auto peer_time = [&](Admission::Id id) -> std::optional<Admission::Duration> {
    return peer.count(id) ? std::optional<Admission::Duration>(peer[id]) : std::optional<Admission::Duration>();
  };
  switch (s.op) {
    case kAccept: {
      std::vector<Admission::Id> closed;
      const bool waits = policy.Accepted(
          s.id, s.text, now, [](Admission::Id) { return true; }, closed);
      std::string out = waits ? "yes" : "no";
      for (const auto id : closed) out += ", " + std::to_string(id);
      return out;
    }
    case kSpeak:
      policy.Spoke(s.id);
      return "";
    case kPeer:
      peer[s.id] = milliseconds(s.arg);
      return "";
    case kSeat: {
      const auto seating = policy.Seat(now, peer_time);
      std::string out = "seat";
      for (const auto id : seating.seat) out += " " + std::to_string(id);
      out += "; close";
      for (const auto id : seating.close) out += " " + std::to_string(id);
      return out;
    }
    case kLookup:
      return LogonAnswer(policy.Checking(s.id, now));
    case kLookupEnd:
      policy.LookupEnded(s.id);
      return "";
    case kResolve:
      return LogonAnswer(policy.Resolved(s.id, UidOf(s.text), now));
    case kCheck: {
      const Admission::Logon logon = policy.Checking(s.id, now);
      if (logon != Admission::Logon::kWait) return LogonAnswer(logon);
      policy.LookupEnded(s.id);
      return LogonAnswer(policy.Resolved(s.id, UidOf(s.text), now));
    }
    case kTurn:
      return policy.CheckTurn(s.id) ? "yes" : "no";
    case kChecked:
      policy.CheckEnded(s.id);
      return "";
    case kFail:
      return std::to_string(
          std::chrono::duration_cast<milliseconds>(policy.Failed(s.id, now, milliseconds(s.arg))).count());
    case kLogOn:
      return policy.LoggedOn(s.id, UidOf(s.text).value_or(65534), s.arg >= 1, now) ? "yes" : "no";
    case kEnd:
      policy.Ended(s.id, now);
      return "";
    case kKnown:
      return policy.Known(s.text, now) ? "yes" : "no";
  }
  return "?";
}

// A logon from `address` as connection `id` at `at`: accepted, spoken,
// seated, its logon naming `account` checked at once.
std::vector<Step> Checked(long long at, Admission::Id id, const std::string& address, const std::string& account) {
  return {{at, kAccept, id, address, "yes"},
          {at, kSpeak, id, "", ""},
          {at, kSeat, 0, "", "seat " + std::to_string(id) + "; close"},
          {at, kCheck, id, account, "wait"},
          {at, kTurn, id, "", "yes"},
          {at, kChecked, id, "", ""}};
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An administrator's logon from `address` as `id`, which makes the address known.
std::vector<Step> AdministratorLogsOn(long long at, Admission::Id id, const std::string& address) {
  auto steps = Checked(at, id, address, "admin");
  steps.push_back({at, kLogOn, id, "admin", "yes", 1});
  steps.push_back({at, kEnd, id, "", ""});
  return steps;
}

TEST(AdmissionPolicy, AnswersEachStepOfAConnectionAsItsFiguresSay) {
  const Case cases[] = {
      {"a client that hangs up at every step: what it held comes back, but its refusal's time",
       [](com::RemoteSettings&) {},
       Join({
           // Four connections of one address: waiting, in a place, under check, refused.
           {{0, kAccept, 1, "127.0.0.5", "yes"}, {0, kAccept, 2, "127.0.0.5", "yes"}, {0, kSpeak, 2, "", ""},
            {0, kSeat, 0, "", "seat 2; close"}},
           Checked(0, 3, "127.0.0.5", "alice"),
           Checked(0, 4, "127.0.0.5", "bob"),
           {{0, kFail, 4, "", "3000", 2000},
            {0, kAccept, 5, "127.0.0.5", "no"},
            // Each hangs up: the waiting one, the seated one, the one under check.
            {10, kEnd, 1, "", ""},
            {10, kAccept, 6, "127.0.0.5", "yes"},
            {10, kEnd, 6, "", ""},
            {10, kEnd, 2, "", ""},
            {10, kFail, 3, "", "4000", 2000},
            {10, kEnd, 3, "", ""},
            {10, kEnd, 4, "", ""},
            // Their refusals' times run whatever the clients did: two more
            // connections, then none.
            {20, kAccept, 7, "127.0.0.5", "yes"},
            {20, kAccept, 8, "127.0.0.5", "yes"},
            {20, kAccept, 9, "127.0.0.5", "no"},
            {3000, kAccept, 9, "127.0.0.5", "yes"},
            {3000, kAccept, 10, "127.0.0.5", "no"},
            {4010, kAccept, 10, "127.0.0.5", "yes"}},
       })},
      {"guesses at one account from ever-new addresses that hang up at once: 8 at a time, each its refusal's time",
       [](com::RemoteSettings&) {},
       Join({
           Checked(0, 1, "127.2.0.1", "admin"), {{0, kFail, 1, "", "3000", 2000}, {0, kEnd, 1, "", ""}},
           Checked(0, 2, "127.2.0.2", "admin"), {{0, kFail, 2, "", "4000", 2000}, {0, kEnd, 2, "", ""}},
           Checked(0, 3, "127.2.0.3", "admin"), {{0, kFail, 3, "", "5000", 2000}, {0, kEnd, 3, "", ""}},
           Checked(0, 4, "127.2.0.4", "admin"), {{0, kFail, 4, "", "6000", 2000}, {0, kEnd, 4, "", ""}},
           Checked(0, 5, "127.2.0.5", "admin"), {{0, kFail, 5, "", "6000", 2000}, {0, kEnd, 5, "", ""}},
           Checked(0, 6, "127.2.0.6", "admin"), {{0, kFail, 6, "", "6000", 2000}, {0, kEnd, 6, "", ""}},
           Checked(0, 7, "127.2.0.7", "admin"), {{0, kFail, 7, "", "6000", 2000}, {0, kEnd, 7, "", ""}},
           Checked(0, 8, "127.2.0.8", "admin"), {{0, kFail, 8, "", "6000", 2000}, {0, kEnd, 8, "", ""}},
           {{1, kAccept, 9, "127.2.0.9", "yes"},
            {1, kSpeak, 9, "", ""},
            {1, kSeat, 0, "", "seat 9; close"},
            {1, kCheck, 9, "admin", "busy"},
            {1, kEnd, 9, "", ""},
            // Another account's logon is not held up.
            {1, kAccept, 10, "127.2.0.10", "yes"},
            {1, kSpeak, 10, "", ""},
            {1, kSeat, 0, "", "seat 10; close"},
            {1, kCheck, 10, "bob", "wait"},
            {1, kEnd, 10, "", ""},
            // The first refusal's time is over: one more.
            {3000, kAccept, 11, "127.2.0.11", "yes"},
            {3000, kSpeak, 11, "", ""},
            {3000, kSeat, 0, "", "seat 11; close"},
            {3000, kCheck, 11, "admin", "wait"},
            {3000, kAccept, 12, "127.2.0.12", "yes"},
            {3000, kSpeak, 12, "", ""},
            {3000, kSeat, 0, "", "seat 12; close"},
            {3000, kCheck, 12, "admin", "busy"}},
       })},
      {"an address is known only through an administrator's logon",
       [](com::RemoteSettings&) {},
       Join({
           Checked(0, 1, "127.0.0.7", "user"),
           {{0, kLogOn, 1, "user", "yes", 0}, {0, kKnown, 0, "127.0.0.7", "no"}},
           AdministratorLogsOn(0, 2, "127.0.0.8"),
           {{0, kKnown, 0, "127.0.0.8", "yes"},
            {0, kKnown, 0, "::ffff:127.0.0.8", "yes"},
            {2591999999, kKnown, 0, "127.0.0.8", "yes"},
            {2592000000, kKnown, 0, "127.0.0.8", "no"}},
       })},
      {"one account's addresses never push another's out",
       [](com::RemoteSettings& s) {
         s.known_per_account = 2;
         s.known_in_all = 3;
       },
       Join({
           AdministratorLogsOn(0, 1, "127.0.0.1"),
           // Another administrator (uid 1004) logs on from three addresses.
           Checked(1, 11, "127.0.1.1", "other"), {{1, kLogOn, 11, "other", "yes", 2}, {1, kEnd, 11, "", ""}},
           Checked(2, 18, "127.0.1.2", "other"), {{2, kLogOn, 18, "other", "yes", 2}, {2, kEnd, 18, "", ""}},
           Checked(3, 25, "127.0.1.3", "other"), {{3, kLogOn, 25, "other", "yes", 2}, {3, kEnd, 25, "", ""}},
           {{4, kKnown, 0, "127.0.0.1", "yes"},
            {4, kKnown, 0, "127.0.1.1", "no"},
            {4, kKnown, 0, "127.0.1.2", "yes"},
            {4, kKnown, 0, "127.0.1.3", "yes"}},
       })},
      {"a neighbour's failures on the /64 refuse the network but not an administrator's known address",
       [](com::RemoteSettings&) {},
       Join({
           AdministratorLogsOn(0, 1, "2001:db8:1:2::1"),
           Checked(0, 2, "2001:db8:1:2::2", "x"), {{0, kFail, 2, "", "1000", 0}, {0, kEnd, 2, "", ""}},
           Checked(0, 3, "2001:db8:1:2::2", "x"), {{0, kFail, 3, "", "2000", 0}, {0, kEnd, 3, "", ""}},
           Checked(0, 4, "2001:db8:1:2::2", "x"), {{0, kFail, 4, "", "3000", 0}, {0, kEnd, 4, "", ""}},
           Checked(0, 5, "2001:db8:1:2::2", "x"), {{0, kFail, 5, "", "4000", 0}, {0, kEnd, 5, "", ""}},
           Checked(5000, 6, "2001:db8:1:2::2", "x"), {{5000, kFail, 6, "", "4000", 0}, {5000, kEnd, 6, "", ""}},
           // Every other address of the /64 is refused; the known one is not.
           {{9000, kAccept, 7, "2001:db8:1:2::3", "yes"},
            {9000, kSpeak, 7, "", ""},
            {9000, kSeat, 0, "", "seat 7; close"},
            {9000, kCheck, 7, "admin", "refused"},
            {9000, kEnd, 7, "", ""}},
           Checked(9000, 8, "2001:db8:1:2::1", "admin"),
           {{9000, kLogOn, 8, "admin", "yes", 1}, {9000, kEnd, 8, "", ""}},
           // Its own five failures refuse it.
           Checked(9000, 9, "2001:db8:1:2::1", "admin"), {{9000, kFail, 9, "", "1000", 0}, {9000, kEnd, 9, "", ""}},
           Checked(9000, 10, "2001:db8:1:2::1", "admin"), {{9000, kFail, 10, "", "2000", 0}, {9000, kEnd, 10, "", ""}},
           Checked(9000, 11, "2001:db8:1:2::1", "admin"), {{9000, kFail, 11, "", "3000", 0}, {9000, kEnd, 11, "", ""}},
           Checked(9000, 12, "2001:db8:1:2::1", "admin"), {{9000, kFail, 12, "", "4000", 0}, {9000, kEnd, 12, "", ""}},
           Checked(17000, 13, "2001:db8:1:2::1", "admin"), {{17000, kFail, 13, "", "4000", 0}, {17000, kEnd, 13, "", ""}},
           {{25000, kAccept, 14, "2001:db8:1:2::1", "yes"},
            {25000, kSpeak, 14, "", ""},
            {25000, kSeat, 0, "", "seat 14; close"},
            {25000, kCheck, 14, "admin", "refused"}},
       })},
      {"known connections take places inside the one total, first, within their share, and only from those that "
       "stopped progressing",
       [](com::RemoteSettings& s) { s.max_pending = 4; },
       Join({
           AdministratorLogsOn(0, 1, "127.0.0.1"),
           {{1, kAccept, 2, "127.0.3.1", "yes"},
            {1, kAccept, 3, "127.0.3.2", "yes"},
            {1, kAccept, 4, "127.0.3.3", "yes"},
            {1, kAccept, 5, "127.0.3.4", "yes"},
            {1, kSpeak, 2, "", ""},
            {1, kSpeak, 3, "", ""},
            {1, kSpeak, 4, "", ""},
            {1, kSpeak, 5, "", ""},
            {1, kSeat, 0, "", "seat 2 3 4 5; close"},
            {2, kAccept, 6, "127.0.0.1", "yes"},
            {2, kAccept, 7, "127.0.3.5", "yes"},
            {2, kSpeak, 7, "", ""},
            {2, kSpeak, 6, "", ""},
            // Every place progresses: the known one waits too, and is first.
            {2, kPeer, 2, "", "", 10},
            {2, kPeer, 3, "", "", 20},
            {2, kPeer, 4, "", "", 10},
            {2, kPeer, 5, "", "", 10},
            {2, kSeat, 0, "", "seat; close"},
            {1200, kPeer, 3, "", "", 1500},
            {1200, kSeat, 0, "", "seat 6; close 3"},
            // Seated, it counts: the next waits for a place like the others.
            {1200, kPeer, 6, "", "", 10},
            {1200, kSeat, 0, "", "seat; close"},
            {1200, kPeer, 2, "", "", 1100},
            {1200, kSeat, 0, "", "seat 7; close 2"},
            // A known connection that stops progressing keeps its place
            // against a newcomer not known; a known newcomer takes it.
            {1300, kPeer, 6, "", "", 5000},
            {1300, kAccept, 8, "127.0.3.6", "yes"},
            {1300, kSpeak, 8, "", ""},
            {1300, kSeat, 0, "", "seat; close"},
            {1300, kAccept, 9, "127.0.0.1", "yes"},
            {1300, kSpeak, 9, "", ""},
            {1300, kSeat, 0, "", "seat 9; close 6"}},
       })},
      {"a full queue: a known newcomer takes the turn of one not known, another newcomer of a silent one alone",
       [](com::RemoteSettings& s) {
         s.max_queued = 2;
         s.max_pending = 4;  // a known share of one
       },
       Join({
           AdministratorLogsOn(0, 1, "127.0.0.1"),
           {{1, kAccept, 2, "127.0.3.1", "yes"},
            {1, kAccept, 3, "127.0.3.2", "yes"},
            {2, kAccept, 4, "127.0.0.1", "yes, 2"},
            {3, kAccept, 5, "127.0.3.3", "yes, 3"},
            {3, kSpeak, 5, "", ""},
            {4, kAccept, 6, "127.0.0.1", "no"},
            {4, kAccept, 7, "127.0.3.4", "no"}},
       })},
      {"two spellings of one account share its checks; names of no account are one account of each source",
       [](com::RemoteSettings& s) { s.max_checks_per_account = 2; },
       Join({
           Checked(0, 1, "127.0.4.1", "admin"),
           Checked(0, 2, "127.0.4.2", "ADMIN"),
           {{0, kAccept, 3, "127.0.4.3", "yes"},
            {0, kSpeak, 3, "", ""},
            {0, kSeat, 0, "", "seat 3; close"},
            {0, kCheck, 3, "admin", "busy"},
            {0, kEnd, 3, "", ""},
            {0, kAccept, 4, "127.0.4.4", "yes"},
            {0, kSpeak, 4, "", ""},
            {0, kSeat, 0, "", "seat 4; close"},
            {0, kCheck, 4, "bob", "wait"}},
           Checked(0, 5, "127.0.5.1", "made-up-1"),
           Checked(0, 6, "127.0.5.1", "made-up-2"),
           {{0, kAccept, 7, "127.0.5.1", "yes"},
            {0, kSpeak, 7, "", ""},
            {0, kSeat, 0, "", "seat 7; close"},
            {0, kCheck, 7, "made-up-3", "busy"},
            {0, kEnd, 7, "", ""},
            {0, kAccept, 8, "127.0.5.2", "yes"},
            {0, kSpeak, 8, "", ""},
            {0, kSeat, 0, "", "seat 8; close"},
            {0, kCheck, 8, "made-up-3", "wait"},
            // A refusal's time is charged to the account, whatever the
            // spelling that failed.
            {0, kFail, 1, "", "3000", 2000},
            {0, kEnd, 1, "", ""},
            {0, kEnd, 2, "", ""},
            {0, kAccept, 9, "127.0.4.5", "yes"},
            {0, kSpeak, 9, "", ""},
            {0, kSeat, 0, "", "seat 9; close"},
            {0, kCheck, 9, "ADMIN", "wait"},
            {0, kAccept, 10, "127.0.4.6", "yes"},
            {0, kSpeak, 10, "", ""},
            {0, kSeat, 0, "", "seat 10; close"},
            {0, kCheck, 10, "admin", "busy"}},
       })},
      {"a lookup its logon gave up on is still its source's until it returns; one not run holds nothing",
       [](com::RemoteSettings& s) { s.max_pending_per_source = 1; },
       Join({
           AdministratorLogsOn(0, 1, "127.0.0.1"),
           {{1, kAccept, 2, "127.0.6.1", "yes"},
            {1, kSpeak, 2, "", ""},
            {1, kAccept, 3, "127.0.6.2", "yes"},
            {1, kSpeak, 3, "", ""},
            {1, kAccept, 5, "127.0.0.1", "yes"},
            {1, kSpeak, 5, "", ""},
            {1, kSeat, 0, "", "seat 5 2 3; close"},
            {1, kLookup, 2, "", "wait"},
            {1, kLookup, 3, "", "wait"},
            {1, kLookup, 5, "", "wait"},
            // The name service does not answer: the logon gives up, and the
            // lookup still holds its source's share.
            {2000, kEnd, 2, "", ""},
            {2000, kAccept, 6, "127.0.6.1", "no"},
            // One whose turn never came was not run: its source is free.
            {2000, kLookupEnd, 3, "", ""},
            {2000, kEnd, 3, "", ""},
            {2000, kAccept, 7, "127.0.6.2", "yes"},
            {2000, kSpeak, 7, "", ""},
            {2000, kSeat, 0, "", "seat 7; close"},
            {2000, kLookup, 7, "", "wait"},
            {9000, kLookupEnd, 2, "", ""},
            {9000, kLookupEnd, 5, "", ""},
            {9000, kAccept, 8, "127.0.6.1", "yes"},
            {9000, kSpeak, 8, "", ""},
            {9000, kSeat, 0, "", "seat 8; close"},
            {9000, kLookup, 8, "", "wait"},
            {9000, kLookupEnd, 7, "", ""},
            {9000, kResolve, 7, "bob", "wait"}},
       })},
      {"a known address's newcomer waits for the share of a connection there that stops making progress; another "
       "address's is closed",
       [](com::RemoteSettings&) {},
       Join({
           AdministratorLogsOn(0, 1, "127.0.0.1"),
           // Another host behind the administrator's address holds four:
           // two that spoke and were seated, two silent.
           {{1, kAccept, 2, "127.0.0.1", "yes"},
            {1, kAccept, 3, "127.0.0.1", "yes"},
            {1, kAccept, 4, "127.0.0.1", "yes"},
            {1, kAccept, 5, "127.0.0.1", "yes"},
            {1, kSpeak, 2, "", ""},
            {1, kSpeak, 3, "", ""},
            {1, kSeat, 0, "", "seat 2 3; close"},
            // None has stopped making progress yet: the newcomer waits.
            {100, kAccept, 6, "127.0.0.1", "yes"},
            {100, kSpeak, 6, "", ""},
            {100, kPeer, 2, "", "", 90},
            {100, kPeer, 3, "", "", 90},
            {100, kSeat, 0, "", "seat; close"},
            {1001, kSeat, 0, "", "seat 6; close 4"},
            // In their turns, each the share of the one stopped longest.
            {1001, kAccept, 7, "127.0.0.1", "yes"},
            {1001, kAccept, 8, "127.0.0.1", "yes"},
            {1001, kSpeak, 7, "", ""},
            {1001, kSpeak, 8, "", ""},
            {1500, kPeer, 2, "", "", 1400},
            {1500, kPeer, 3, "", "", 200},
            {1500, kSeat, 0, "", "seat 7 8; close 5 2"},
            // One under check keeps its share; as many wait as the address
            // holds.
            {1500, kCheck, 3, "admin", "wait"},
            {1500, kAccept, 9, "127.0.0.1", "yes"},
            {1500, kAccept, 10, "127.0.0.1", "yes"},
            {1500, kAccept, 11, "127.0.0.1", "yes"},
            {1500, kAccept, 12, "127.0.0.1", "yes"},
            {1500, kAccept, 13, "127.0.0.1", "no"},
            {2600, kPeer, 6, "", "", 1100},
            {2600, kSpeak, 9, "", ""},
            {2600, kSeat, 0, "", "seat 9; close 6"},
            // Elsewhere a source's four are all it holds.
            {2600, kAccept, 20, "127.0.7.1", "yes"},
            {2600, kAccept, 21, "127.0.7.1", "yes"},
            {2600, kAccept, 22, "127.0.7.1", "yes"},
            {2600, kAccept, 23, "127.0.7.1", "yes"},
            {2600, kAccept, 24, "127.0.7.1", "no"}},
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    com::RemoteSettings settings;
    c.tune(settings);
    Admission policy(settings);
    const auto start = Admission::TimePoint() + std::chrono::hours(1);
    std::map<Admission::Id, milliseconds> peer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(Answer(policy, s, start + milliseconds(s.at), peer), s.expect)
          << "step " << i << " (op " << s.op << ", connection " << s.id << ", at " << s.at << " ms)";
    }
  }
}

using com::internal::LogonReports;
using com::internal::Named;

std::string Text(const std::vector<LogonReports::Report>& reports) {
  std::string out;
  for (const auto& r : reports) {
    out += (out.empty() ? "" : "; ") + (r.source.empty() ? "-" : r.source) + " " +
           (r.account.empty() ? "-" : r.account) + " " + std::to_string(r.count) + (r.account_exists ? " account" : "");
  }
  return out;
}

// 32 addresses that name 8 made-up names each fill what the names of no
// account may hold; the logons naming an account, from another address,
// keep their address and account all the same.
TEST(LogonReports, KeepTheAddressAndAccountOfLogonsNamingAnAccountPastMadeUpNames) {
  LogonReports reports(std::chrono::minutes(1));
  const auto start = Admission::TimePoint() + std::chrono::hours(1);
  for (int source = 0; source < 32; ++source) {
    for (int name = 0; name < 8; ++name) {
      const auto tally = reports.Count("127.1.0." + std::to_string(source), "made-up-" + std::to_string(name),
                                       Named::kNoAccount, start);
      ASSERT_TRUE(tally.first);
      EXPECT_FALSE(tally.account_exists);
    }
  }
  // Beyond them, a made-up name is counted under no source and no name.
  EXPECT_FALSE(reports.Count("127.1.0.1", "made-up-9", Named::kNoAccount, start).first);
  EXPECT_FALSE(reports.Count("127.2.0.1", "made-up-0", Named::kNoAccount, start).first);
  const auto first = reports.Count("127.3.0.1", "admin", Named::kAccount, start);
  EXPECT_TRUE(first.first && first.account_exists) << "the first logon naming the account, told at once";
  EXPECT_FALSE(reports.Count("127.3.0.1", "admin", Named::kAccount, start).first);
  // A logon refused before its name was looked up is counted with its
  // source and account's when they are counted as an account's.
  EXPECT_FALSE(reports.Count("127.3.0.1", "admin", Named::kUnknown, start).first);
  EXPECT_EQ(Text(reports.Due(start + std::chrono::minutes(1))), "127.3.0.1 admin 2 account; - - 2");
}

// Logons naming accounts from more addresses than are counted: each new one
// is told at once, and the one counted longest is told early to make room,
// so that none is merged into another's count.
TEST(LogonReports, ToldEarlyRatherThanMergedWhenTheAccountsCountedAreAtTheirMost) {
  LogonReports reports(std::chrono::minutes(1));
  const auto start = Admission::TimePoint() + std::chrono::hours(1);
  const auto source = [](std::size_t n) { return "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250); };
  for (std::size_t n = 0; n < LogonReports::kMaxKeys; ++n) {
    const auto at = start + std::chrono::milliseconds(n);
    ASSERT_TRUE(reports.Count(source(n), "admin", Named::kAccount, at).first);
    if (n != 1) {
      ASSERT_FALSE(reports.Count(source(n), "admin", Named::kAccount, at).first);
    }
  }
  // The second, with nothing counted, makes room first: nothing to tell.
  auto tally = reports.Count("10.9.0.1", "admin", Named::kAccount, start + std::chrono::seconds(1));
  EXPECT_TRUE(tally.first);
  EXPECT_FALSE(tally.early);
  EXPECT_FALSE(reports.Count("10.9.0.1", "admin", Named::kAccount, start + std::chrono::seconds(1)).first);
  tally = reports.Count("10.9.0.2", "admin", Named::kAccount, start + std::chrono::seconds(1));
  EXPECT_TRUE(tally.first);
  ASSERT_TRUE(tally.early);
  EXPECT_EQ(Text({*tally.early}), "10.0.0.0 admin 1 account");
  const auto due = reports.Due(start + std::chrono::minutes(2), true);
  EXPECT_EQ(due.size(), LogonReports::kMaxKeys - 1) << "each counted once, none merged";
  for (const auto& r : due) EXPECT_EQ(r.account, "admin");
}

}  // namespace
