#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/events/service_events.h"

namespace bl = Tarsk::BL;
namespace crypto = platform::crypto;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class DataCryptManagerTest : public ::testing::Test {
 protected:
  Tarsk::Storages::AppDataStorage Storage() {
    return Tarsk::Storages::AppDataStorage(platform::text::FromUtf8(dir_.File("product.dat")), KeyPath());
  }
  std::string KeyPath() const { return dir_.File("keys/machine.key"); }
  std::string Decrypted(const bl::DataCryptManager& m, const std::vector<std::uint8_t>& cipher) {
    std::vector<std::uint8_t> plain;
    if (!m.Decrypt(cipher.data(), cipher.size(), plain)) return "<failed>";
    return {plain.begin(), plain.end()};
  }

  platform::testing::TempDir dir_{"datacrypt"};
};

TEST_F(DataCryptManagerTest, FirstStartMakesThePairAndARestartLoadsTheSameOne) {
  auto storage = Storage();
  ASSERT_FALSE(storage.Open());
  storage.Create(true);
  std::vector<std::uint8_t> publicKey;
  std::vector<std::uint8_t> cipher;
  {
    bl::DataCryptManager manager(storage, KeyPath());
    manager.Init(true);
    EXPECT_FALSE(manager.TakeReplacementEvent());
    EXPECT_EQ(manager.GetPublicKey(publicKey), 0);
    ASSERT_FALSE(publicKey.empty());
    cipher = crypto::RsaEncrypt(publicKey, Bytes("s3cret passw0rd"));
    EXPECT_EQ(cipher.size(), bl::DataCryptManager::kKeyBits / 8);
    EXPECT_EQ(Decrypted(manager, cipher), "s3cret passw0rd");
    std::vector<std::uint8_t> garbage(cipher);
    garbage[10] ^= 1;
    EXPECT_EQ(Decrypted(manager, garbage), "<failed>");
    manager.Release();
    EXPECT_EQ(Decrypted(manager, cipher), "<failed>");
  }
  // The restart: same public key, old cipher texts still readable.
  bl::DataCryptManager restarted(storage, KeyPath());
  EXPECT_EQ(Decrypted(restarted, cipher), "<failed>");  // before Init: no key
  restarted.Init(false);
  EXPECT_FALSE(restarted.TakeReplacementEvent());
  std::vector<std::uint8_t> again;
  restarted.GetPublicKey(again);
  EXPECT_EQ(again, publicKey);
  EXPECT_EQ(Decrypted(restarted, cipher), "s3cret passw0rd");

  // The protected private key opens only with the machine key.
  const std::vector<std::uint8_t> wrapped = restarted.GetProtectedPrivateKey();
  ASSERT_TRUE(crypto::IsProtected(wrapped));
  std::vector<std::uint8_t> der = crypto::Unprotect(wrapped, KeyPath());
  crypto::RsaPrivateKey key(der);
  crypto::Cleanse(der);
  std::vector<std::uint8_t> plain;
  ASSERT_TRUE(key.Decrypt(cipher.data(), cipher.size(), plain));
  EXPECT_EQ(plain, Bytes("s3cret passw0rd"));
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() == 0) {
    // Another user cannot open it, even with the key file's path at hand.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_.path() / "keys").c_str(), 0755), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      try {
        crypto::Unprotect(wrapped, KeyPath());
        ::_exit(1);
      } catch (const crypto::CryptoError&) {
        ::_exit(0);
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(DataCryptManagerTest, AStoredPairThatCannotBeUnwrappedIsReplacedAndReported) {
  auto storage = Storage();
  storage.Create(true);
  std::vector<std::uint8_t> oldKey;
  std::vector<std::uint8_t> cipher;
  {
    bl::DataCryptManager manager(storage, KeyPath());
    manager.Init(true);
    manager.GetPublicKey(oldKey);
    cipher = crypto::RsaEncrypt(oldKey, Bytes("old"));
  }
  // The pair comes from another machine: its machine key is not this one.
  std::filesystem::remove(KeyPath());

  bl::DataCryptManager manager(storage, KeyPath());
  manager.Init(false);
  std::vector<std::uint8_t> newKey;
  manager.GetPublicKey(newKey);
  ASSERT_FALSE(newKey.empty());
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(Decrypted(manager, crypto::RsaEncrypt(newKey, Bytes("new"))), "new");
  EXPECT_EQ(Decrypted(manager, cipher), "<failed>");
  const auto event = manager.TakeReplacementEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetType(), 4115);
  EXPECT_NE(static_cast<const Tarsk::Events::InternalErrorEvent&>(*event).description.find("cannot be used"),
            std::string::npos);
  EXPECT_FALSE(manager.TakeReplacementEvent());

  // The new pair is the stored one from now on.
  bl::DataCryptManager restarted(storage, KeyPath());
  restarted.Init(false);
  std::vector<std::uint8_t> loaded;
  restarted.GetPublicKey(loaded);
  EXPECT_EQ(loaded, newKey);
  EXPECT_FALSE(restarted.TakeReplacementEvent());
}

TEST_F(DataCryptManagerTest, ThePairMadeAtFirstStartIsWaitedForAndKept) {
  auto storage = Storage();
  storage.Create(true);
  std::vector<std::uint8_t> made;
  {
    // A store whose first start ended before its pair was made holds none:
    // the next start makes one (and stores it), and reports nothing replaced.
    bl::DataCryptManager manager(storage, KeyPath());
    manager.Init(false);
    EXPECT_FALSE(manager.TakeReplacementEvent());
    manager.GetPublicKey(made);
    EXPECT_FALSE(made.empty());
  }
  std::vector<std::uint8_t> kept;
  {
    // Ended right after the start: the pair being made is given up or
    // stored; either way the next start has a pair and reports nothing.
    Tarsk::Storages::AppDataStorage fresh(platform::text::FromUtf8(dir_.File("fresh.dat")), KeyPath());
    fresh.Create(true);
    {
      bl::DataCryptManager manager(fresh, KeyPath());
      manager.Init(true);
    }
    bl::DataCryptManager stored(fresh, KeyPath());
    stored.Init(false);
    EXPECT_FALSE(stored.TakeReplacementEvent());
    stored.GetPublicKey(kept);
    ASSERT_FALSE(kept.empty());
  }
  bl::DataCryptManager stored(storage, KeyPath());
  stored.Init(false);
  EXPECT_FALSE(stored.TakeReplacementEvent());
  std::vector<std::uint8_t> again;
  stored.GetPublicKey(again);
  EXPECT_EQ(again, made);

  // Callers that come while a new pair is being made each get that pair.
  Tarsk::Storages::AppDataStorage second(platform::text::FromUtf8(dir_.File("second.dat")), KeyPath());
  second.Create(true);
  bl::DataCryptManager manager(second, KeyPath());
  manager.Init(true);
  // A worker's start does not wait: it gets nothing or the pair as made.
  const std::vector<std::uint8_t> early = manager.GetProtectedPrivateKeyIfMade();
  std::vector<std::uint8_t> publicKeys[4];
  std::vector<std::uint8_t> wrapped[4];
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      wrapped[i] = manager.GetProtectedPrivateKey();
      manager.GetPublicKey(publicKeys[i]);
    });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_FALSE(publicKeys[0].empty());
  EXPECT_NE(publicKeys[0], kept);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(publicKeys[i], publicKeys[0]);
    EXPECT_EQ(wrapped[i], wrapped[0]);
  }
  EXPECT_TRUE(early.empty() || early == wrapped[0]);
  EXPECT_EQ(manager.GetProtectedPrivateKeyIfMade(), wrapped[0]);
  std::vector<std::uint8_t> der = crypto::Unprotect(wrapped[0], KeyPath());
  crypto::RsaPrivateKey key(der);
  crypto::Cleanse(der);
  std::vector<std::uint8_t> plain;
  const std::vector<std::uint8_t> cipher = crypto::RsaEncrypt(publicKeys[0], Bytes("fits"));
  ASSERT_TRUE(key.Decrypt(cipher.data(), cipher.size(), plain));
  EXPECT_EQ(plain, Bytes("fits"));
}

TEST_F(DataCryptManagerTest, WithoutAStoreThereIsNoKeyAndNothingThrows) {
  // A store that cannot be written (a folder in its place): no pair is kept,
  // and none is given out.
  std::filesystem::create_directories(dir_.File("product.dat"));
  auto storage = Storage();
  bl::DataCryptManager manager(storage, KeyPath());
  manager.Init(true);
  std::vector<std::uint8_t> publicKey{1};
  EXPECT_EQ(manager.GetPublicKey(publicKey), 0);
  EXPECT_TRUE(publicKey.empty());
  EXPECT_TRUE(manager.GetProtectedPrivateKey().empty());
  const std::vector<std::uint8_t> cipher(384, 1);
  EXPECT_EQ(Decrypted(manager, cipher), "<failed>");
}

}  // namespace

namespace {

TEST(CalculateFileMd5, DigestOfAFileOrFalse) {
  platform::testing::TempDir dir("md5");
  std::ofstream(dir.File("module"), std::ios::binary) << "abc";
  std::array<std::uint8_t, 16> digest{};
  ASSERT_TRUE(bl::CalculateFileMd5(platform::text::FromUtf8(dir.File("module")), digest));
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  EXPECT_FALSE(bl::CalculateFileMd5(platform::text::FromUtf8(dir.File("missing")), digest));
}

}  // namespace
