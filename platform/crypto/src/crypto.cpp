/*
 * Wraps and unwraps secrets with AES-256-GCM under a key read from a file on each call. Both
 * directions go through LoadKey, but only wrapping may create a missing key; unwrapping fails
 * instead, since a fresh key could not open an old blob. The key stays in a Key object that clears
 * itself on every way out, exceptions included. Failures surface as CryptoError, and unwrapped
 * data is handed back only once its tag has been verified.
 */
#include "platform/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/io.h"

namespace platform::crypto {

namespace {

constexpr char kMagic[4] = {'N', 'V', 'P', '1'};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The key, cleared when it goes.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { Cleanse(bytes.data(), bytes.size()); }
};

[[noreturn]] void Fail(const std::string& what) { throw CryptoError(what); }
[[noreturn]] void FailErrno(const std::string& what, const std::string& path) {
  Fail(what + " " + path + ": " + std::strerror(errno));
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Creates the missing parents of `path`, outermost first, by recursion. With only /a present,
// /a/b/c/key first makes /a/b and then /a/b/c. EEXIST from mkdir is accepted because another
// process may create the folder after the stat.
void MakeFolders(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  MakeFolders(folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) FailErrno("cannot create folder", folder);
}

// Returns false only when the file does not exist, which LoadKey takes as leave to create it; any
// other trouble throws, so an unreadable or refused key is never replaced by a new one.
bool ReadKey(const std::string& path, Key& key) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return false;
    FailErrno("cannot open machine key", path);
  }
  struct stat st {};
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) FailErrno("cannot read machine key", path);
  // The mask 077 covers all group and other bits: mode 0600 or 0400 passes, 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != identity::ProcessUid()) {
    Fail("machine key " + path + " is not a private file of this user");
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) Fail("machine key " + path + " has a wrong size");
  if (io::ReadAll(fd.get(), key.bytes.data(), kKeySize) != static_cast<ssize_t>(kKeySize)) {
    Fail("cannot read machine key " + path);
  }
  return true;
}

// Writes a new key to a private temporary file and links it into place, so
// a reader never sees a partly written key and a racing creator loses to
// the first one.
void CreateKey(const std::string& path) {
  MakeFolders(path);
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) Fail("no random bytes for the machine key");
  io::DurableOptions options;
  options.mode = 0600;
  options.replace = false;
  const io::DurableResult written =
      io::WriteFileDurably(path, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeySize), options);
  switch (written.step) {
    case io::DurableStep::kNone:
      return;
    case io::DurableStep::kFolder:
    case io::DurableStep::kCreate:
      // FailErrno takes its message from errno, so the stored error is put back first.
      errno = written.error;
      FailErrno("cannot create machine key", path);
    case io::DurableStep::kPlace:
    case io::DurableStep::kSyncFolder:
      // Another process placed its key first. That counts as success: LoadKey then reads the
      // winner's key.
      if (written.error == EEXIST) return;
      errno = written.error;
      FailErrno("cannot store machine key", path);
    default:
      Fail("cannot write machine key " + path);
  }
}

void LoadKey(const std::string& path, bool create, Key& key) {
  if (path.empty()) Fail("no machine key path");
  if (ReadKey(path, key)) return;
  if (!create) Fail("machine key " + path + " does not exist");
  CreateKey(path);
  // Reads the key back from the file instead of using the one just generated, so racing creators
  // all work with the key that was stored.
  if (!ReadKey(path, key)) Fail("machine key " + path + " vanished");
}

}  // namespace

std::string MachineKeyPath() {
  if (const char* p = std::getenv("NORVA_MACHINE_KEY"); p && *p) return p;
  const char* dir = std::getenv("NORVA_CONFIG_DIR");
  std::string folder = dir && *dir ? dir : "/etc/norva";
  if (folder.back() != '/') folder += '/';
  return folder + "machine.key";
}

// Checks form only, not authenticity. The least size is 4 + 12 + 16 = 32 bytes, the blob of an
// empty secret; Unprotect relies on it so that its size subtraction cannot wrap.
bool IsProtected(const std::vector<std::uint8_t>& blob) {
  return blob.size() >= sizeof kMagic + kNonceSize + kTagSize && std::memcmp(blob.data(), kMagic, sizeof kMagic) == 0;
}

std::vector<std::uint8_t> Protect(const std::vector<std::uint8_t>& plain, const std::string& key_path) {
  // The EVP calls take lengths as int.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX)) Fail("data too large to protect");
  Key key;
  LoadKey(key_path, true, key);
  // A secret of 10 bytes gives a blob of 4 + 12 + 10 + 16 = 42 bytes.
  std::vector<std::uint8_t> out(sizeof kMagic + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  unsigned char* nonce = out.data() + sizeof kMagic;
  // GCM needs a new nonce for each message under one key; a repeat would undermine both secrecy
  // and the tag.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) Fail("no random bytes for the nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char* body = nonce + kNonceSize;
  // The order matters: the magic goes in first, with a null output, as data authenticated but not
  // encrypted, then the secret, and the tag can be fetched only after the final step. An empty
  // secret skips its update.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic), sizeof kMagic) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    Fail("encryption failed");
  }
  return out;
}

std::vector<std::uint8_t> Unprotect(const std::vector<std::uint8_t>& blob, const std::string& key_path) {
  if (!IsProtected(blob)) Fail("not a protected blob");
  Key key;
  LoadKey(key_path, false, key);
  const unsigned char* nonce = blob.data() + sizeof kMagic;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t size = blob.size() - sizeof kMagic - kNonceSize - kTagSize;
  // Copied because the control call takes a non-const pointer and the blob is const.
  std::vector<unsigned char> tag(body + size, body + size + kTagSize);
  std::vector<std::uint8_t> out(size);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Mirrors the steps of Protect; the tag must be set before the final call, which compares it and
  // fails on a mismatch.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic),
                              sizeof kMagic) == 1 &&
            (size == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + size, &len) == 1;
  if (!ok) {
    // Decryption writes plain text before the tag is checked, so the unverified output is wiped
    // before the throw.
    Cleanse(out);
    Fail("protected blob is damaged or was made under another key");
  }
  return out;
}

void Cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace platform::crypto
