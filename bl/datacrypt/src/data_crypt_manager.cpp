#include "tarsk/bl/data_crypt_manager.h"

#include "platform/text.h"
#include "tarsk/bl/system_helpers.h"
#include "tool/error.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::BL {

namespace {

namespace crypto = platform::crypto;

constexpr char kSource[] = "bl/datacryptmanager";

#define DATACRYPT_LOG(level, prefix, method, ...) NORVA_LOG(GetServiceLogger(), level, prefix method, __VA_ARGS__)

// The pair fits together: what the public half encrypts, the private half decrypts.
bool Fits(const std::vector<std::uint8_t>& publicKey, const crypto::RsaPrivateKey& key) {
  const std::vector<std::uint8_t> probe{'n', 'o', 'r', 'v', 'a'};
  try {
    const std::vector<std::uint8_t> cipher = crypto::RsaEncrypt(publicKey, probe);
    std::vector<std::uint8_t> plain;
    return key.Decrypt(cipher.data(), cipher.size(), plain) && plain == probe;
  } catch (const crypto::CryptoError&) {
    return false;
  }
}

}  // namespace

DataCryptManager::DataCryptManager(Storages::AppDataStorage& storage, std::string keyPath)
    : storage_(storage), keyPath_(keyPath.empty() ? crypto::MachineKeyPath() : std::move(keyPath)) {}

DataCryptManager::~DataCryptManager() { Release(); }

bool DataCryptManager::Load(std::string& failure) {
  std::vector<std::uint8_t> privateKey;
  std::vector<std::uint8_t> publicKey;
  try {
    storage_.LoadCryptKeysPairForSettings(privateKey, publicKey);
    auto key = std::make_unique<crypto::RsaPrivateKey>(privateKey);
    if (!Fits(publicKey, *key)) throw crypto::CryptoError("the stored keys do not belong together");
    std::vector<std::uint8_t> wrapped = crypto::Protect(privateKey, keyPath_);
    crypto::Cleanse(privateKey);
    std::lock_guard guard(lock_);
    key_ = std::move(key);
    publicKey_ = std::move(publicKey);
    protectedPrivateKey_ = std::move(wrapped);
    return true;
  } catch (const std::exception& e) {
    crypto::Cleanse(privateKey);
    failure = e.what();
    return false;
  }
}

void DataCryptManager::Create() {
  crypto::RsaKeyPair pair;
  try {
    pair = crypto::GenerateRsaKeyPair(kKeyBits, &releasing_);
  } catch (const std::exception& e) {
    if (releasing_) {
      // Nobody got the pair, nothing was protected with it: the next start
      // makes one.
      DATACRYPT_LOG(logging::levels::detail, "DirectorImpl::", "LoadOrCreateDataProtectCryptKeys",
                    "the key pair being made is dropped: the service stops");
      return;
    }
    DATACRYPT_LOG(logging::levels::error, "DirectorImpl::", "LoadOrCreateDataProtectCryptKeys",
                  "failed to create new key: " << e.what());
    return;
  }
  try {
    auto key = std::make_unique<crypto::RsaPrivateKey>(pair.private_key);
    std::vector<std::uint8_t> wrapped = crypto::Protect(pair.private_key, keyPath_);
    // Stored first: clients never get a public key whose private half is not kept.
    storage_.SaveCryptKeysPairForSettings(pair.private_key, pair.public_key);
    std::lock_guard guard(lock_);
    key_ = std::move(key);
    publicKey_ = std::move(pair.public_key);
    protectedPrivateKey_ = std::move(wrapped);
  } catch (const std::exception& e) {
    DATACRYPT_LOG(logging::levels::detail, "DirectorImpl::", "LoadOrCreateDataProtectCryptKeys",
                  "failed to save settings crypt keys: " << e.what());
  }
  crypto::Cleanse(pair.private_key);
}

void DataCryptManager::Init(bool storeIsNew) {
  // A store without a pair is one whose first start ended before its pair
  // was made (the pair is stored before anyone is given it): one is made as
  // for a new store, and nothing is reported replaced.
  if (storeIsNew || !storage_.HasCryptKeysPairForSettings()) {
    // A store made just now holds no pair yet. Making one takes a good part
    // of a second, which the service's first start need not wait for: the
    // pair is wanted only by the calls below, once clients and workers come.
    std::shared_future<void> making;
    try {
      making = std::async(std::launch::async, [this] { Create(); }).share();
    } catch (const std::system_error&) {
      Create();  // no thread to spare: made here
      return;
    }
    std::lock_guard guard(lock_);
    making_ = std::move(making);
    return;
  }
  std::string failure;
  if (Load(failure)) return;
  // Passwords protected with the old pair cannot be read any more, whatever
  // is done; a new pair at least lets them be entered again.
  DATACRYPT_LOG(logging::levels::warning, "DataCryptManager::", "Init",
                "the stored settings crypt keys cannot be used (" << failure
                                                                  << "); a new key pair replaces them, passwords kept "
                                                                     "in settings must be entered again");
  Create();
  const ProductError error(-1, "the stored settings crypt keys cannot be used: " + failure, kSource, __LINE__);
  std::lock_guard guard(lock_);
  replacement_ = std::make_shared<Tarsk::Events::InternalErrorEvent>(error);
}

void DataCryptManager::AwaitPair() const {
  std::shared_future<void> making;
  {
    std::lock_guard guard(lock_);
    making = making_;
  }
  if (making.valid()) making.wait();
}

std::int32_t DataCryptManager::GetPublicKey(std::vector<std::uint8_t>& out) const {
  AwaitPair();
  std::lock_guard guard(lock_);
  out = publicKey_;
  return 0;
}

std::vector<std::uint8_t> DataCryptManager::GetProtectedPrivateKey() const {
  AwaitPair();
  std::lock_guard guard(lock_);
  return protectedPrivateKey_;
}

std::vector<std::uint8_t> DataCryptManager::GetProtectedPrivateKeyIfMade() const {
  std::lock_guard guard(lock_);
  return protectedPrivateKey_;
}

bool DataCryptManager::Decrypt(const std::uint8_t* cipher, std::size_t size, std::vector<std::uint8_t>& plain) const {
  AwaitPair();
  std::lock_guard guard(lock_);
  if (!key_ || !cipher) return false;
  return key_->Decrypt(cipher, size, plain);
}

void DataCryptManager::Release() {
  // A pair still being made is given up: on a busy machine the making can
  // take minutes, which the service's stop would otherwise wait for.
  releasing_ = true;
  AwaitPair();  // ends at once now; a pair being made would come after the release
  std::lock_guard guard(lock_);
  key_.reset();
}

Tarsk::Events::EventPtr DataCryptManager::TakeReplacementEvent() {
  std::lock_guard guard(lock_);
  return std::move(replacement_);
}

bool CalculateFileMd5(const std::wstring& path, std::array<std::uint8_t, 16>& digest) {
  try {
    digest = crypto::FileMd5(platform::text::ToUtf8(path));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Tarsk::BL
