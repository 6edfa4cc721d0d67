// The settings-protection key a worker receives from the main service: the
// private half of the key pair that passwords in settings (the update
// proxy's, for one) are encrypted with. It arrives wrapped under the
// machine key; the worker unwraps it once and keeps only the imported key.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/crypto.h"

namespace Tarsk::WP {

class SettingsKey {
 public:
  // Unwraps and imports; raises platform::crypto::CryptoError when the blob
  // is not a key wrapped on this machine. The unwrapped bytes are cleared.
  static std::unique_ptr<SettingsKey> Unwrap(const std::vector<std::uint8_t>& protectedKey);

  // Replaces the encrypted value in `bytes` by its plain text; false (and
  // `bytes` untouched) when it was not encrypted under this key. The caller
  // clears the plain text (platform::crypto::Cleanse) once it has used it.
  bool Decrypt(std::vector<std::uint8_t>& bytes) const;

 private:
  explicit SettingsKey(const std::vector<std::uint8_t>& der) : key_(der) {}
  platform::crypto::RsaPrivateKey key_;
};

}  // namespace Tarsk::WP
