#include "wp/settingskey.h"

namespace Tarsk::WP {

namespace {

// Clears a vector that held key material when it goes.
struct Cleared {
  std::vector<std::uint8_t> bytes;
  ~Cleared() { platform::crypto::Cleanse(bytes); }
};

}  // namespace

std::unique_ptr<SettingsKey> SettingsKey::Unwrap(const std::vector<std::uint8_t>& protectedKey) {
  Cleared der{platform::crypto::Unprotect(protectedKey)};
  return std::unique_ptr<SettingsKey>(new SettingsKey(der.bytes));
}

bool SettingsKey::Decrypt(std::vector<std::uint8_t>& bytes) const {
  std::vector<std::uint8_t> plain;
  if (!key_.Decrypt(bytes.data(), bytes.size(), plain)) return false;
  bytes.swap(plain);
  return true;
}

}  // namespace Tarsk::WP
