/*
 * Opens folders step by step, hashes and reads regular files, and replaces files through a
 * temporary one. OpenFolder yields a descriptor that FileDigest, ReplaceFile and CopyReplace take
 * together with a bare name, so they keep working in the folder that was opened even if its path
 * is renamed meanwhile. Both replacing functions go through Replace and differ only in the fill
 * that supplies the bytes. Failures come back as errno values, except that FileDigest returns an
 * empty string.
 */
#include "files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/durable_file.h"
#include "platform/identity.h"
#include "platform/io.h"
#include "platform/path.h"

namespace VRUPD::detail {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Writes through `fill` into a new temporary file of `folder`, then renames
// it over `name` and syncs the folder.
bool Replace(int folder, const std::string& name, int& error, const platform::io::DurableFill& fill) {
  platform::io::DurableOptions options;
  options.mode = 0644;
  options.umask_applies = true;
  const platform::io::DurableResult written = platform::io::WriteFileDurably(folder, name, fill, options);
  if (!written) error = written.error;
  return static_cast<bool>(written);
}

}  // namespace

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first: 0x4f gives "4f".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty parts are dropped, so "/a//b/" gives a and b.
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Folder OpenFolder(const std::string& root, const std::vector<std::string>& parts, bool create, int& error) {
  Folder dir;
  if (create) {
    // A folder the updater writes in passes the service's folder rule, so
    // nobody else can have it redirected or replaced; it is then opened
    // through the descriptor the check walked to, not by its name again.
    if (!platform::io::CheckServiceFolder(root, platform::identity::ProcessUid()).empty()) {
      error = EACCES;
      return dir;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
      std::filesystem::create_directories(root, ec);
      // The mode is set on root alone and only when it was not there before; an existing root
      // keeps its own.
      if (!ec) ::chmod(root.c_str(), 0700);
    }
    Folder checked;
    bool whole = false;
    // The check is repeated because the first one may have run before root existed. When whole is
    // false the error is ENOENT, whatever the check itself returned.
    if (!platform::io::CheckServiceFolder(root, platform::identity::ProcessUid(), &checked, &whole).empty() || !whole) {
      error = whole ? EACCES : ENOENT;
      return dir;
    }
    // Opening "." gives dir its own readable descriptor on the very folder that was checked, while
    // checked closes at the end of this block.
    dir = Folder(::openat(checked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    dir = Folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) {
    error = errno;
    return dir;
  }
  for (const std::string& part : parts) {
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process may have made the folder since the openat above. The
      // second openat applies the same flags, so a link put there is still refused.
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errno;
        return Folder();
      }
      fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      error = errno;
      return Folder();
    }
    dir = Folder(fd);
  }
  return dir;
}

std::string FileDigest(int folder, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // below then turns it away.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  Folder closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buf(kChunk);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
  return Hex(digest, size);
}

bool ReadSmallFile(const std::string& path, std::size_t maxSize, std::string& out, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  Folder closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    return false;
  }
  // Read into a local string first, so out keeps its old value when reading fails.
  std::string data;
  if (!platform::io::ReadToEnd(fd, data, maxSize)) {
    error = errno;
    return false;
  }
  out = std::move(data);
  return true;
}

bool ReplaceFile(int folder, const std::string& name, const std::string& data, int& error) {
  return Replace(folder, name, error, [&](int fd) { return platform::io::WriteAll(fd, data); });
}

bool CopyReplace(int fromFolder, const std::string& from, int folder, const std::string& name, int& error) {
  const int in = ::openat(fromFolder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    error = errno;
    return false;
  }
  Folder closer(in);
  // The lambda captures in by reference, which works because closer holds it open until Replace
  // has returned. Copying in chunks keeps memory use at kChunk, whatever the file's size.
  return Replace(folder, name, error, [&](int fd) {
    std::vector<char> buf(kChunk);
    while (true) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      if (!platform::io::WriteAll(fd, buf.data(), static_cast<std::size_t>(n))) return false;
    }
  });
}

}  // namespace VRUPD::detail
