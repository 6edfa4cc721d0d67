/*
 * Creates object files and fills them with copied or scrambled bytes. A new file is opened
 * exclusively and locked, written through its descriptor, flushed with Sync, and unlinked on
 * destruction unless kept_ is set. Failed system calls surface as Tarsk::Win32Error carrying the
 * errno translated to a status.
 */
#include "objectfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/io.h"
#include "platform/text.h"
#include "platform/types.h"
#include "tool/error.h"
#include "tarsk/qb/qbapi.h"
#include "wp/logger.h"

namespace Tarsk::QB::wpqb {

namespace {
constexpr const char kSource[] = "qb\\qbapi";

[[noreturn]] void Raise(int err, std::uint32_t line) {
  throw Tarsk::Win32Error(platform::StatusFromErrno(err), kSource, line);
}
}  // namespace

// O_EXCL makes an existing name, even a dangling symbolic link, an error, so a file that was there
// before is not opened or removed. The lock lasts as long as fd_ stays open and shows others that
// a writer is at work.
LockedObjectFile::LockedObjectFile(const std::wstring& path) : path_(platform::text::ToUtf8(path)) {
  platform::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int err = fd.get() < 0 ? errno : 0;
  if (!err && ::flock(fd.get(), LOCK_EX) != 0) {
    err = errno;
    ::unlink(path_.c_str());
  }
  if (err) {
    NORVA_LOG(GetLogger_wp(), 200, "StoreFromEngineObject",
              "could not create Q&B file: win32 error 0x" << std::hex << platform::StatusFromErrno(err) << " '" << path
                                                          << "'");
    kept_ = true;  // nothing of ours to remove
    Raise(err, __LINE__);
  }
  fd_ = std::move(fd);
}

LockedObjectFile::~LockedObjectFile() {
  if (!kept_) ::unlink(path_.c_str());
  // Closing the descriptor releases the lock.
}

void LockedObjectFile::Sync() {
  if (::fsync(fd_.get()) != 0) Raise(errno, __LINE__);
}

void WriteOrRaise(int fd, const void* data, std::size_t size, const char* text) {
  if (!platform::io::WriteAll(fd, data, size)) {
    // Saved before logging, which may overwrite errno.
    const int err = errno;
    NORVA_LOG(GetLogger_wp(), 200, "qbapi", text << std::hex << platform::StatusFromErrno(err));
    Raise(err, __LINE__);
  }
}

void CopyContent(const std::wstring& from, int to) {
  platform::UniqueFd source(::open(platform::text::ToUtf8(from).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) {
    const int err = errno;
    NORVA_LOG(GetLogger_wp(), 200, "CopyQBFile",
              "could not open existing Q&B file: win32 error 0x" << std::hex << platform::StatusFromErrno(err) << " '"
                                                                 << from << "'");
    Raise(err, __LINE__);
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    // A short read is normal and is written as it is; 0 means the end of the file, and an
    // interrupted read is repeated.
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      NORVA_LOG(GetLogger_wp(), 200, "CopyQBFile",
                "could not read requested size of data: scan error 0x" << std::hex << platform::StatusFromErrno(err)
                                                                       << " '" << from << "'");
      Raise(err, __LINE__);
    }
    if (n == 0) return;
    WriteOrRaise(to, buffer.data(), static_cast<std::size_t>(n), "could not write backup file: win32 error 0x");
  }
}

// XOR makes a second call undo the first, provided offset is the same modulo 8. With offset 5,
// key[0] is byte 5 of kScrambleKey (a shift of 40), key[2] is byte 7 and key[3] wraps to byte 0.
void ScrambleAt(unsigned char* data, std::size_t size, std::uint64_t offset) {
  // The key's bytes in content order, starting at the byte `offset` falls on.
  unsigned char key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(kScrambleKey >> (8 * ((offset + i) % 8)));
  for (std::size_t i = 0; i < size; ++i) data[i] ^= key[i % 8];
}

}  // namespace Tarsk::QB::wpqb
