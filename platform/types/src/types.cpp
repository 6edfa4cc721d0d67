/*
 * Turns errno values into the shared status codes and draws kernel random bytes, from which
 * version 4 UUIDs are built.
 */
#include "platform/types.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <stdexcept>

#include "platform/random.h"

namespace platform {

// Several errno values share one status, so the mapping cannot be reversed. An unlisted value
// becomes kGenFailure, the same as EIO.
Status StatusFromErrno(int err) {
  switch (err) {
    case 0: return status::kSuccess;
    case ENOENT: return status::kFileNotFound;
    case ENOTDIR: return status::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return status::kAccessDenied;
    case EBADF: return status::kInvalidHandle;
    case ENOMEM: return status::kNotEnoughMemory;
    case EMFILE:
    case ENFILE: return status::kTooManyOpenFiles;
    case EEXIST: return status::kAlreadyExists;
    case EINVAL: return status::kInvalidParameter;
    case ENOSPC:
    case EDQUOT: return status::kDiskFull;
    case ENAMETOOLONG: return status::kFilenameExceedRange;
    case ENOTEMPTY: return status::kDirNotEmpty;
    case EBUSY: return status::kBusy;
    case ETXTBSY: return status::kSharingViolation;
    // On Linux EWOULDBLOCK has the same value, so a case of its own would not compile.
    case EAGAIN: return status::kLockViolation;
    case EPIPE: return status::kBrokenPipe;
    case ETIMEDOUT: return status::kTimeout;
    case ECANCELED: return status::kOperationAborted;
    case ENOTSUP: return status::kNotSupported;
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN: return status::kRpcServerUnavailable;
    case EIO: return status::kGenFailure;
    case ESRCH: return status::kNotFound;
    default: return status::kGenFailure;
  }
}

// Loops because getrandom may return fewer bytes than asked. A size of 0 succeeds without a call;
// after false, out may be partly filled.
bool KernelRandomBytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n <= 0) {
      // A signal interrupted the call before it gave any bytes, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One getrandom(2) call per identifier: the kernel's pool, without a file.
Uuid Uuid::Create() {
  unsigned char b[16];
  if (!KernelRandomBytes(b, sizeof b)) {
    std::random_device rd;
    // Overwrites all 16 bytes, including those a failed call had already filled.
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // For example, 0xAB becomes 0x4B here, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  Uuid u;
  // The fields are put together high byte first, so the version digit ends up on top of Data3:
  // 0x4B and 0x12 give 0x4B12.
  u.Data1 = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  u.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  u.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) u.Data4[i] = b[8 + i];
  return u;
}

}  // namespace platform
