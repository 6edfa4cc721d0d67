/*
 * Tests the protection of data under a machine key file, the choice of that file's path, the RSA
 * functions and the digests. The CryptoTest cases share a fixture that supplies a temporary folder
 * and a key path in subfolders not yet made, so the first Protect has to create them. The RSA and
 * digest tests stand alone and generate or write what they need. One test changes environment
 * variables of the whole process and puts them back at its end.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace {

using platform::crypto::CryptoError;
using platform::crypto::Protect;
using platform::crypto::Unprotect;

// Each test gets a fresh fixture. The members build on one another, dir_ on tmp_ and key_ on dir_,
// so their order of declaration must stay.
class CryptoTest : public ::testing::Test {
 protected:
  platform::testing::TempDir tmp_{"crypto"};
  std::string dir_ = tmp_.str();
  std::string key_ = dir_ + "/conf/keys/machine.key";
};

TEST_F(CryptoTest, RoundTripCreatesPrivateKeyFileAndFolders) {
  // The cases cover no bytes at all, a single zero byte and a longer run.
  const std::vector<std::uint8_t> cases[] = {{}, {0x00}, std::vector<std::uint8_t>(1000, 0x5a)};
  for (const auto& plain : cases) {
    const auto blob = Protect(plain, key_);
    EXPECT_TRUE(platform::crypto::IsProtected(blob));
    // A blob is 32 bytes longer than its text: 0 becomes 32, 1 becomes 33 and 1000 becomes 1032.
    EXPECT_EQ(blob.size(), plain.size() + 32);
    EXPECT_EQ(Unprotect(blob, key_), plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ + "/conf/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CryptoTest, PlainTextDoesNotAppearAndNoncesDiffer) {
  const std::string secret = "-----PRIVATE KEY----- very secret";
  std::vector<std::uint8_t> plain(secret.begin(), secret.end());
  const auto a = Protect(plain, key_);
  const auto b = Protect(plain, key_);
  // Equal text under an equal key must still give different blobs.
  EXPECT_NE(a, b);
  EXPECT_EQ(std::search(a.begin(), a.end(), plain.begin(), plain.end()), a.end());
}

TEST_F(CryptoTest, DamagedOrForeignBlobsAreRefused) {
  const std::vector<std::uint8_t> plain{1, 2, 3, 4, 5};
  const auto blob = Protect(plain, key_);
  // Flips one bit in each byte in turn. Five bytes of text make a 37-byte blob, so 37 damaged
  // copies are tried, and no position may go unchecked by Unprotect.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto bad = blob;
    bad[i] ^= 0x01;
    EXPECT_THROW(Unprotect(bad, key_), CryptoError) << "byte " << i;
  }
  auto shortened = blob;
  shortened.pop_back();
  EXPECT_THROW(Unprotect(shortened, key_), CryptoError);
  EXPECT_THROW(Unprotect({}, key_), CryptoError);
  // Five raw bytes are shorter than the 32 that even an empty text's blob has.
  EXPECT_THROW(Unprotect(plain, key_), CryptoError);
  // Another machine key.
  EXPECT_THROW(Unprotect(blob, dir_ + "/other.key"), CryptoError);
  // Protect leaves a usable key at this path, so the next refusal comes from a key that differs,
  // not from one that is absent.
  Protect(plain, dir_ + "/other.key");
  EXPECT_THROW(Unprotect(blob, dir_ + "/other.key"), CryptoError);
}

TEST_F(CryptoTest, KeyFileThatOthersMayReadOrOfWrongSizeIsRefused) {
  Protect({1}, key_);
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  EXPECT_THROW(Protect({1}, key_), CryptoError);
  // Restoring the mode leaves the size, now 33 bytes instead of 32, as the only reason to refuse.
  ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
  { std::ofstream(key_, std::ios::app) << "x"; }
  EXPECT_THROW(Protect({1}, key_), CryptoError);
  const std::string link = dir_ + "/link.key";
  // The oversized file makes way for a new key that works by its own path, so the refusal below is
  // down to the symbolic link.
  std::filesystem::remove(key_);
  Protect({1}, key_);
  std::filesystem::create_symlink(key_, link);
  EXPECT_THROW(Protect({1}, link), CryptoError);
}

TEST_F(CryptoTest, RacingFirstUsesShareOneKey) {
  // The vector has its full size before the threads start, so each writes its own element and
  // needs no lock.
  std::vector<std::vector<std::uint8_t>> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    // The index is captured by copy because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { blobs[i] = Protect({static_cast<std::uint8_t>(i)}, key_); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    // Had two threads each kept a key of their own, the blobs made under the one that was lost
    // would fail to open here.
    EXPECT_EQ(Unprotect(blobs[i], key_), std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
}

TEST_F(CryptoTest, KeyPathFollowsEnvironment) {
  const char* saved_key = std::getenv("NORVA_MACHINE_KEY");
  const char* saved_dir = std::getenv("NORVA_CONFIG_DIR");
  // The values are copied because changing the environment may invalidate what getenv returned.
  // The old pointers serve afterwards only to tell a variable that was unset from one that was
  // empty.
  std::string k = saved_key ? saved_key : "", d = saved_dir ? saved_dir : "";
  ::unsetenv("NORVA_MACHINE_KEY");
  ::setenv("NORVA_CONFIG_DIR", "/x/conf", 1);
  EXPECT_EQ(platform::crypto::MachineKeyPath(), "/x/conf/machine.key");
  ::setenv("NORVA_MACHINE_KEY", "/y/k", 1);
  // The folder variable is still set here, so this shows that the key variable wins over it.
  EXPECT_EQ(platform::crypto::MachineKeyPath(), "/y/k");
  ::unsetenv("NORVA_MACHINE_KEY");
  ::unsetenv("NORVA_CONFIG_DIR");
  EXPECT_EQ(platform::crypto::MachineKeyPath(), "/etc/norva/machine.key");
  // The checks above are EXPECTs, which carry on after a mismatch, so the restoring is still
  // reached.
  if (saved_key) ::setenv("NORVA_MACHINE_KEY", k.c_str(), 1);
  if (saved_dir) ::setenv("NORVA_CONFIG_DIR", d.c_str(), 1);
}

}  // namespace

TEST(RsaKeyPair, ProtectedValuesDecryptOnlyWithTheirOwnKey) {
  using namespace platform::crypto;
  const RsaKeyPair pair = GenerateRsaKeyPair(2048);
  const RsaKeyPair other = GenerateRsaKeyPair(2048);
  // The zero byte and 0xff show that the text is handled by length, not as a C string.
  const std::vector<std::uint8_t> secret = {'p', '4', 's', 's', 0x00, 0xff};
  const std::vector<std::uint8_t> cipher = RsaEncrypt(pair.public_key, secret);
  EXPECT_EQ(std::search(cipher.begin(), cipher.end(), secret.begin(), secret.begin() + 4), cipher.end());
  // OAEP is randomised: the same text never encrypts twice alike.
  EXPECT_NE(RsaEncrypt(pair.public_key, secret), cipher);

  const RsaPrivateKey key(pair.private_key);
  // The old content shows that Decrypt replaces what it finds instead of appending to it.
  std::vector<std::uint8_t> plain = {1, 2, 3};
  ASSERT_TRUE(key.Decrypt(cipher.data(), cipher.size(), plain));
  EXPECT_EQ(plain, secret);
  // plain still holds the secret at this point, so finding it empty afterwards proves that a
  // failed call clears it.
  EXPECT_FALSE(key.Decrypt(nullptr, 0, plain));
  EXPECT_TRUE(plain.empty());

  // Another key's cipher text, a damaged one and a short one are refused.
  std::vector<std::uint8_t> damaged = cipher;
  damaged[damaged.size() / 2] ^= 1;
  const std::vector<std::uint8_t> foreign = RsaEncrypt(other.public_key, secret);
  // The foreign text has the right length but the wrong key, the damaged one differs in a single
  // bit, and the last keeps only 10 bytes.
  for (const auto& bad : {foreign, damaged, std::vector<std::uint8_t>(cipher.begin(), cipher.begin() + 10)}) {
    EXPECT_FALSE(key.Decrypt(bad.data(), bad.size(), plain));
    EXPECT_TRUE(plain.empty());
  }
}

TEST(RsaKeyPair, OnlyKeysOfTheRightKindImport) {
  using namespace platform::crypto;
  const RsaKeyPair pair = GenerateRsaKeyPair(2048);
  // This is well-formed DER, but of the public key structure instead of PKCS#8.
  EXPECT_THROW(RsaPrivateKey{pair.public_key}, CryptoError);
  EXPECT_THROW(RsaPrivateKey{std::vector<std::uint8_t>(64, 0x30)}, CryptoError);
  EXPECT_THROW(RsaPrivateKey{std::vector<std::uint8_t>{}}, CryptoError);
  EXPECT_THROW(RsaEncrypt(pair.private_key, {1}), CryptoError);
  // More than a 2048-bit key's OAEP block can carry.
  EXPECT_THROW(RsaEncrypt(pair.public_key, std::vector<std::uint8_t>(300, 1)), CryptoError);
}

// A generation is cancelled at once when asked before, and promptly when
// asked while it runs: a key this long takes minutes to make.
TEST(RsaKeyPair, AGenerationEndsWhenCancelled) {
  using namespace platform::crypto;
  // The flag is already set, so the progress callback ends the generation the first time it is
  // asked.
  std::atomic<bool> cancel{true};
  EXPECT_THROW(GenerateRsaKeyPair(2048, &cancel), CryptoError);

  cancel = false;
  // The async policy forces a thread of its own; a deferred task would not start until get. cancel
  // is declared before the future, whose destructor waits for the thread, so the flag outlives its
  // reader even if an ASSERT leaves the test early.
  auto making = std::async(std::launch::async, [&] { return GenerateRsaKeyPair(16384, &cancel); });
  // A timeout proves that the generation is still running when the flag is set next.
  ASSERT_EQ(making.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel = true;
  ASSERT_EQ(making.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // get rethrows the exception that was thrown on the other thread.
  EXPECT_THROW(making.get(), CryptoError);
  // Not cancelled, it makes its pair.
  cancel = false;
  EXPECT_FALSE(GenerateRsaKeyPair(2048, &cancel).public_key.empty());
}

TEST(FileMd5, DigestsWholeFilesOfAnySize) {
  using namespace platform::crypto;
  const platform::testing::TempDir dir("md5");
  struct Case {
    std::string content;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(200000, 'a') + "\n", "23db5122c88f876ab869e8ca1b470954"},  // more than one read
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("file");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is digested. Truncating removes the previous case's content, as the cases
    // share one path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const auto digest = FileMd5(path);
    std::string hex;
    for (std::uint8_t b : digest) {
      // The high half of the byte comes first: 0xd4 gives 'd', then '4'.
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    EXPECT_EQ(hex, c.hex) << c.content.size();
  }
  EXPECT_THROW(FileMd5(dir.File("missing")), CryptoError);
  EXPECT_THROW(FileMd5(dir.path().string()), CryptoError);  // a folder
}

TEST(FileSha256, DigestsWholeFiles) {
  using namespace platform::crypto;
  const platform::testing::TempDir dir("sha256");
  const std::string path = dir.File("file");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
  const auto digest = FileSha256(path);
  std::string hex;
  for (std::uint8_t b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(FileSha256(dir.File("missing")), CryptoError);
  // The same digest of the bytes in memory; nothing at all has one too.
  EXPECT_EQ(Sha256("abc", 3), digest);
  // A null pointer is acceptable when the size is 0.
  const auto empty = Sha256(nullptr, 0);
  // The first and last bytes of SHA-256 over empty input are enough to tell it from an array left
  // at zeros.
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
}
