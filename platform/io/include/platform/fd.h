// The owner of a file descriptor.
//
// UniqueFd closes the descriptor it holds when it goes, so that no early
// return or exception leaks one. It moves, never copies. Close() closes at
// once and reports what close(2) said, for files whose last data a failed
// close may have lost.
#pragma once

#include <unistd.h>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const noexcept { return fd_; }
  // True while a descriptor is held (a failed open(2) holds none).
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now: 0, or the errno of close(2) (the descriptor
  // is gone either way). Holding none is success.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace platform
