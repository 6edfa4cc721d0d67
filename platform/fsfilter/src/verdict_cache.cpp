/*
 * Keeps a limited set of file identities by device and inode, each good for one generation.
 * IdentityOf reads an identity from an open descriptor, and Contains compares it with the stored
 * one. Flush starts a new generation, so an Insert still carrying the earlier number is ignored.
 * One lock guards the entries and the generation together.
 */
#include "platform/fsfilter/verdict_cache.h"

#include <sys/stat.h>

namespace platform::fsfilter {

bool IdentityOf(int fd, FileIdentity& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.ctime_sec = st.st_ctim.tv_sec;
  out.ctime_nsec = st.st_ctim.tv_nsec;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mode = st.st_mode;
  return true;
}

bool VerdictCache::Contains(const FileIdentity& file) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(Key{file.device, file.inode});
  // The same device and inode are not enough, because the file may have changed since it was
  // inserted.
  return it != entries_.end() && it->second.generation == generation_ && it->second.file.SameContent(file);
}

void VerdictCache::Insert(const FileIdentity& file, std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (generation != generation_) return;
  // At the limit the whole map is dropped instead of choosing a victim. Replacing a known key adds
  // nothing, so it spares the rest.
  if (entries_.size() >= limit_ && !entries_.count(Key{file.device, file.inode})) entries_.clear();
  entries_[Key{file.device, file.inode}] = Entry{file, generation};
}

void VerdictCache::EraseChanged(const FileIdentity& file) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(Key{file.device, file.inode});
  if (it != entries_.end() && !it->second.file.SameContent(file)) entries_.erase(it);
}

std::uint64_t VerdictCache::Flush() {
  std::lock_guard guard(lock_);
  entries_.clear();
  return ++generation_;
}

std::uint64_t VerdictCache::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

std::size_t VerdictCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace platform::fsfilter
