// The remote listener's admission figures, in one table: what a source
// address, an account and the known addresses may hold or spend, at one
// moment and over an interval. RemoteSettings takes its defaults from it, and
// docs/operations.md ("Security limits") quotes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::com {

struct AdmissionLimits {
  // Connections accepted and waiting for a place, with no thread.
  std::uint32_t queued;
  // Places: connections in their handshake and logon, known addresses' and
  // the others' together.
  std::uint32_t places;
  // What one source address (an IPv6 address counts by its /64 unless it
  // is known) holds at once: waiting connections, places, logons under check
  // and refusals until their time is over.
  std::uint32_t per_source;
  std::chrono::milliseconds first_byte;
  std::chrono::milliseconds progress;
  // The handshake and the logon, from the connection's first moment.
  std::chrono::milliseconds logon;
  std::chrono::milliseconds stalled_source;
  // Name-service lookups of the accounts logons name, at once (those whose
  // logons gave up on them until they return), the last reserved_lookups
  // for known addresses; a logon waits `lookup` for its own, its turn
  // included.
  std::uint32_t lookups;
  std::uint32_t reserved_lookups;
  std::chrono::milliseconds lookup;
  // PAM's checks at once, the last reserved_checks for known addresses.
  std::uint32_t checks;
  std::uint32_t reserved_checks;
  // Logons naming one account (the account the name service resolves the
  // name to; a name of no account counts per source) from addresses not
  // known, checked, waiting for it or refused until their refusal's time is
  // over.
  std::uint32_t checks_per_account;
  // Refusals waiting for their answer, with no thread.
  std::uint32_t delayed_refusals;
  // Refusals whose time is not over, remembered (beyond them the one whose
  // time ends first is forgotten).
  std::uint32_t charged_refusals;
  std::uint32_t failed_logons;  // of one address, then it is refused
  std::chrono::milliseconds delay_step;
  std::uint32_t delay_steps;
  std::chrono::milliseconds refusal;
  std::chrono::milliseconds failure_window;
  // Known addresses: those an administrator (root or a member of
  // norva-admins) logged on from.
  std::chrono::milliseconds known_time;
  std::uint32_t known_per_account;
  std::uint32_t known_in_all;
  // Logged-on sessions, the last reserved_sessions for administrators.
  std::uint32_t sessions;
  std::uint32_t reserved_sessions;
  std::uint32_t sessions_per_account;
  // Audit rows: an account without rights has one success row at once in an
  // interval, the rest counted in one row at its end.
  std::chrono::milliseconds report_interval;
};

inline constexpr AdmissionLimits kAdmissionLimits{
    .queued = 256,
    .places = 64,
    .per_source = 4,
    .first_byte = std::chrono::milliseconds(3000),
    .progress = std::chrono::milliseconds(1000),
    .logon = std::chrono::milliseconds(10000),
    .stalled_source = std::chrono::milliseconds(600000),
    .lookups = 32,
    .reserved_lookups = 8,
    .lookup = std::chrono::milliseconds(2000),
    .checks = 8,
    .reserved_checks = 2,
    .checks_per_account = 8,
    .delayed_refusals = 512,
    .charged_refusals = 65536,
    .failed_logons = 5,
    .delay_step = std::chrono::milliseconds(1000),
    .delay_steps = 4,
    .refusal = std::chrono::milliseconds(60000),
    .failure_window = std::chrono::milliseconds(900000),
    .known_time = std::chrono::milliseconds(30LL * 24 * 3600 * 1000),
    .known_per_account = 16,
    .known_in_all = 4096,
    .sessions = 64,
    .reserved_sessions = 8,
    .sessions_per_account = 8,
    .report_interval = std::chrono::milliseconds(60000),
};

}  // namespace platform::com
