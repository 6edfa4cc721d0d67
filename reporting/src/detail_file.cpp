#include "detail_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"
#include "platform/types.h"
#include "tarsk/error.h"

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
  fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DetailFileHold::~DetailFileHold() {
  if (fd_ >= 0) ::close(fd_);
}

void DeleteDetailFile(const std::wstring& path) {
  const std::string p = platform::text::ToUtf8(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) RaiseSystemError(errno, __LINE__);
  } else {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        throw Tarsk::Win32Error(static_cast<std::uint32_t>(platform::status::kSharingViolation),
                                "reporting/detailfile", __LINE__);
      }
      RaiseSystemError(err, __LINE__);
    }
    const int rc = ::unlink(p.c_str());
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != ENOENT) RaiseSystemError(err, __LINE__);
  }
  UnlinkSideFile(p + "-wal");
  UnlinkSideFile(p + "-shm");
}

}  // namespace Tarsk::Rpt::detail
