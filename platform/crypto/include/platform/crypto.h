// Data protection in place of the system's per-machine data protection:
// secrets are wrapped with AES-256-GCM under a machine key that lives in a
// root-only file (mode 0600, folder 0700).
//
// Blob layout: "NVP1", a 12-byte nonce, the cipher text, the 16-byte tag.
// The magic is authenticated too, so any change to a blob is detected.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::crypto {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The machine key file: $NORVA_MACHINE_KEY when set, else
// $NORVA_CONFIG_DIR/machine.key, else /etc/norva/machine.key.
std::string MachineKeyPath();

// Wraps `plain` under the key in `key_path`. The key file is created (32
// random bytes, mode 0600, missing folders 0700) on first use; two processes
// creating it at once end up with the same key. A key file that others may
// read or write, that is not a regular file or that is not 32 bytes long is
// refused (CryptoError).
std::vector<std::uint8_t> Protect(const std::vector<std::uint8_t>& plain,
                                  const std::string& key_path = MachineKeyPath());

// Unwraps a blob made by Protect. A blob that is damaged, was made under
// another key or is not such a blob raises CryptoError. A missing key file
// is an error here (never created).
std::vector<std::uint8_t> Unprotect(const std::vector<std::uint8_t>& blob,
                                    const std::string& key_path = MachineKeyPath());

// The settings-protection key pair: RSA with OAEP padding (SHA-256 for both
// the digest and the mask function). The private key travels as PKCS#8 DER
// (wrapped with Protect wherever it leaves the process that made it), the
// public key as DER SubjectPublicKeyInfo; protected values are the cipher
// texts of RsaEncrypt.
struct RsaKeyPair {
  std::vector<std::uint8_t> private_key;  // clear it (Cleanse) when done
  std::vector<std::uint8_t> public_key;
};
// Making a pair takes a good part of a second of processor time (much
// longer on a busy machine); `cancel`, when given, ends it early once it
// turns true, with CryptoError like any failure.
RsaKeyPair GenerateRsaKeyPair(unsigned bits, const std::atomic<bool>* cancel = nullptr);
// Raises CryptoError for a key that is not an RSA public key, or a text too
// long for the key.
std::vector<std::uint8_t> RsaEncrypt(const std::vector<std::uint8_t>& public_key,
                                     const std::vector<std::uint8_t>& plain);

// An imported private key. The imported bytes are the caller's to clear; the
// key material held here is freed (and cleared) with the object.
class RsaPrivateKey {
 public:
  // Raises CryptoError when `der` is not an RSA private key.
  explicit RsaPrivateKey(const std::vector<std::uint8_t>& der);
  ~RsaPrivateKey();
  RsaPrivateKey(const RsaPrivateKey&) = delete;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;

  // Decrypts a cipher text of RsaEncrypt made with the public half; false
  // (and `plain` empty) for anything else. No intermediate copy is left behind.
  bool Decrypt(const std::uint8_t* cipher, std::size_t size, std::vector<std::uint8_t>& plain) const;

 private:
  void* key_;  // EVP_PKEY
};

// The MD5 digest (RFC 1321) of a file's whole content, read in parts (an
// empty file has one too). CryptoError naming the file when it cannot be read.
std::array<std::uint8_t, 16> FileMd5(const std::string& path);
// The SHA-256 digest (FIPS 180-4) of a file's whole content, the same way.
std::array<std::uint8_t, 32> FileSha256(const std::string& path);
// The SHA-256 digest of `size` bytes in memory.
std::array<std::uint8_t, 32> Sha256(const void* data, std::size_t size);

// True when `blob` starts like a blob of Protect.
bool IsProtected(const std::vector<std::uint8_t>& blob);

// Overwrites memory that held a secret so the compiler cannot drop it.
void Cleanse(void* data, std::size_t size);
inline void Cleanse(std::vector<std::uint8_t>& v) {
  if (!v.empty()) Cleanse(v.data(), v.size());
}

}  // namespace platform::crypto
