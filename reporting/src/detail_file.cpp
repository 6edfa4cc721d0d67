/*
 * Guards a detail file with advisory locks, so that deletion fails while a writer holds it. The
 * writer's side waits for its shared lock, whereas deletion tries for the exclusive one once and
 * gives up at once if refused. The lock lives as long as the descriptor.
 */
#include "detail_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/text.h"
#include "platform/types.h"
#include "tool/error.h"

namespace Tarsk::Rpt::detail {

namespace {

[[noreturn]] void RaiseSystemError(int err, std::uint32_t line) {
  throw Tarsk::Win32Error(static_cast<std::uint32_t>(platform::StatusFromErrno(err)), "reporting/detailfile", line);
}

void UnlinkSideFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) RaiseSystemError(errno, __LINE__);
}

}  // namespace

DetailFileHold::DetailFileHold(const std::wstring& path) {
  const std::string p = platform::text::ToUtf8(path);
  fd_.reset(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Failing to open or lock is not reported: the object just holds no lock.
  if (!fd_) return;
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fd_.reset();
}

void DeleteDetailFile(const std::wstring& path) {
  const std::string p = platform::text::ToUtf8(path);
  // O_NONBLOCK keeps the open from hanging on something like a FIFO.
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) RaiseSystemError(errno, __LINE__);
  } else {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Saved because closing the descriptor may change errno.
      const int err = errno;
      fd.reset();
      if (err == EWOULDBLOCK) {
        throw Tarsk::Win32Error(static_cast<std::uint32_t>(platform::status::kSharingViolation),
                                "reporting/detailfile", __LINE__);
      }
      RaiseSystemError(err, __LINE__);
    }
    const int rc = ::unlink(p.c_str());
    const int err = errno;
    fd.reset();  // the lock goes once the file is gone
    if (rc != 0 && err != ENOENT) RaiseSystemError(err, __LINE__);
  }
  // Reached also when the main file was already missing, so leftover side files still go.
  UnlinkSideFile(p + "-wal");
  UnlinkSideFile(p + "-shm");
}

}  // namespace Tarsk::Rpt::detail
