#include "platform/sealed_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <utility>

#include "platform/io.h"

namespace platform::io {

namespace {
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
}  // namespace

UniqueFd CreateSealedMemory(const char* name, std::string_view data) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fd;
  if (!WriteAllAt(fd.get(), data.data(), data.size(), 0) || ::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

std::optional<SealedMemoryView> SealedMemoryView::Open(int fd, std::uint64_t expected_size, std::uint64_t max_size,
                                                       std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<SealedMemoryView> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // Only memory files answer for seals; every other file fails here.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return refuse("not a memory file");
  if ((seals & kSeals) != kSeals) return refuse("not sealed");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a memory file");
  // Only memory files of ordinary pages: the huge-page kind keeps no record
  // of its holes.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return refuse("not a memory file of ordinary pages");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != expected_size) return refuse("size differs from the one announced");
  if (size > max_size) return refuse("too large");
  if (size == 0) return SealedMemoryView(nullptr, 0);
  // Every page must be there already, paid for by whoever wrote it: a hole
  // would be filled by this process's reads, and stay filled, at its
  // expense, for as long as the sender keeps the file. Pages can no longer
  // be taken away (punching a hole needs write access, which the seals
  // forbid), so what is seen now holds.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 < size) return refuse("has pages that were never written");
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole < 0 || static_cast<std::uint64_t>(hole) < size) return refuse("has pages that were never written");
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return refuse("cannot be mapped");
  return SealedMemoryView(map, static_cast<std::size_t>(size));
}

SealedMemoryView::SealedMemoryView(SealedMemoryView&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SealedMemoryView& SealedMemoryView::operator=(SealedMemoryView&& other) noexcept {
  if (this != &other) {
    if (map_) ::munmap(const_cast<void*>(map_), size_);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SealedMemoryView::~SealedMemoryView() {
  if (map_) ::munmap(const_cast<void*>(map_), size_);
}

}  // namespace platform::io
