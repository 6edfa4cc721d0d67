// Logging an account on with its password: what stands in for LogonUser.
//
// The account is checked by PAM (service "norva"; without its own file in
// /etc/pam.d, PAM's "other" rules apply, which on Debian are the common
// ones): its password, then whether the account may be used now (not
// expired, not locked). The result is the account's identity as a token.
//
// The password is only ever held in buffers that are cleared before they are
// released; it is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"

namespace platform::security {

inline constexpr char kPamService[] = "norva";

// A byte buffer that is cleared before it is released or shrunk.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  ~SecretBytes() { Clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // A move hands the buffer over; nothing is copied.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Clear();
      bytes_.swap(other.bytes_);
    }
    return *this;
  }

  // Zeroes the bytes (platform::crypto::Cleanse), then empties the buffer.
  void Clear();
  // Appends without leaving a copy behind when the buffer grows.
  void Append(const void* data, std::size_t size);
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Checks `user` (a user name as PAM and the system know it, such as "alice"
// or "DOMAIN\alice") with `password` (UTF-8, no terminator needed). On
// success `out` holds the account's identity. kLogonFailure for an unknown
// user or a wrong password (the two are not told apart); for an account
// whose password is right but that may not be used now, kAccountExpired,
// kPasswordMustChange or, when PAM does not say why, kAccountRestriction.
// PAM makes a failure wait (pam_unix asks for about 2 s, pam_faildelay for
// what it is told). Without `fail_delay` that wait is spent here; with it,
// nothing waits here and `*fail_delay` is set to what PAM asked for (zero
// after a success), for a server that answers a failure later without
// holding a thread for it.
Status LogonUser(std::string_view user, const SecretBytes& password, Token& out,
                 std::chrono::microseconds* fail_delay = nullptr);

}  // namespace platform::security
