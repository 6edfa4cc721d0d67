#include "platform/io.h"

#include <errno.h>
#include <unistd.h>

#include "platform/fd.h"

namespace platform {

int UniqueFd::Close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux frees the descriptor even when close(2) fails, EINTR included: it
  // is never closed twice.
  return ::close(fd) == 0 ? 0 : errno;
}

namespace io {

namespace {

// Loops `step` (a write or read of `left` bytes at `done`) over short counts
// and interruptions. For writes, a step that moves nothing is a failure.
template <class Step>
ssize_t Loop(std::size_t size, bool writing, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      if (!writing) break;  // the end of the file
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  return Loop(size, true, [&](std::size_t done, std::size_t left) { return ::write(fd, p + done, left); }) >= 0;
}

bool WriteAllAt(int fd, const void* data, std::size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  return Loop(size, true, [&](std::size_t done, std::size_t left) {
           return ::pwrite(fd, p + done, left, offset + static_cast<off_t>(done));
         }) >= 0;
}

ssize_t ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  return Loop(size, false, [&](std::size_t done, std::size_t left) { return ::read(fd, p + done, left); });
}

ssize_t ReadAllAt(int fd, void* data, std::size_t size, off_t offset) {
  char* p = static_cast<char*>(data);
  return Loop(size, false, [&](std::size_t done, std::size_t left) {
    return ::pread(fd, p + done, left, offset + static_cast<off_t>(done));
  });
}

bool ReadToEnd(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<std::size_t>(n) > limit - out.size()) {
      const int err = n < 0 ? errno : EFBIG;
      out.clear();
      errno = err;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace io
}  // namespace platform
