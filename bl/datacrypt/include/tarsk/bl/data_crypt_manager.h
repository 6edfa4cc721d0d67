// The data-protection keys: the key pair that protects passwords in settings.
//
// Clients fetch the public key, encrypt a password with it (RSA-3072, OAEP
// with SHA-256; platform/crypto.h) and send only the cipher text; the service
// decrypts it at the moment of use. The pair is made once and kept in
// "product.dat" (crypt_keys: type 1 the private key, wrapped under the
// root-only machine key; type 2 the public key as DER SubjectPublicKeyInfo).
// The private key is also handed out only in that wrapped form, which nobody
// but root can open.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "storages/appdatastorage.h"
#include "tarsk/events/event.h"

namespace Tarsk::BL {

class DataCryptManager {
 public:
  static constexpr unsigned kKeyBits = 3072;

  // `keyPath`: the machine key file; empty for the product's own.
  explicit DataCryptManager(Storages::AppDataStorage& storage, std::string keyPath = {});
  ~DataCryptManager();
  DataCryptManager(const DataCryptManager&) = delete;
  DataCryptManager& operator=(const DataCryptManager&) = delete;

  // Loads the stored pair, or makes, stores and takes a new one when none
  // can be used. `storeIsNew` tells that the store was just created: a pair
  // is made at once, on a thread of its own: the service's start goes on
  // meanwhile, and every call below that needs the pair waits for it. So is
  // one in an older store that holds no pair (its first start ended before
  // the pair was made; nobody was given it). In an older store a pair that
  // is incomplete, does not unwrap or does not fit together is replaced,
  // which is logged and reported by TakeReplacementEvent. Never throws: after a failure there is
  // no key (GetPublicKey empty, Decrypt false).
  void Init(bool storeIsNew);

  // The public key (empty when there is none); 0.
  std::int32_t GetPublicKey(std::vector<std::uint8_t>& out) const;
  // The private key wrapped under the machine key; empty when there is none.
  std::vector<std::uint8_t> GetProtectedPrivateKey() const;
  // The same without waiting for a pair being made: empty until it is there.
  std::vector<std::uint8_t> GetProtectedPrivateKeyIfMade() const;
  // Decrypts a cipher text made with the public key; false when there is no
  // key or the text is not such a cipher text.
  bool Decrypt(const std::uint8_t* cipher, std::size_t size, std::vector<std::uint8_t>& plain) const;
  // Drops the key (service shutdown); a pair still being made is given up
  // (not stored: the next Init makes one).
  void Release();

  // The InternalErrorEvent of a stored pair that Init replaced, once; null
  // when nothing was replaced.
  Tarsk::Events::EventPtr TakeReplacementEvent();

 private:
  bool Load(std::string& failure);
  void Create();
  // Waits until a pair being made is made (or failed).
  void AwaitPair() const;

  Storages::AppDataStorage& storage_;
  std::string keyPath_;
  mutable std::mutex lock_;
  std::vector<std::uint8_t> protectedPrivateKey_;
  std::vector<std::uint8_t> publicKey_;
  std::unique_ptr<platform::crypto::RsaPrivateKey> key_;
  Tarsk::Events::EventPtr replacement_;
  std::shared_future<void> making_;  // a pair being made; set under lock_
  std::atomic<bool> releasing_{false};  // Release began: a pair being made is given up
};

}  // namespace Tarsk::BL

namespace Tarsk::BL {

// The MD5 digest of a file's whole content (a module's identity in product
// records); false when the file cannot be read.
bool CalculateFileMd5(const std::wstring& path, std::array<std::uint8_t, 16>& digest);

}  // namespace Tarsk::BL
