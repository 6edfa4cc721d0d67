// Clean verdicts remembered per file: a file counts as unchanged while its
// device, inode, change time and size are what they were when it was found
// clean, and while the cache generation (bumped by every bases reload or
// settings change) is the one of the verdict.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform::fsfilter {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // type and permission bits (not part of the key)

  bool SameContent(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec &&
           size == o.size;
  }
};

// The identity of an open file; false when fstat fails.
bool IdentityOf(int fd, FileIdentity& out);

class VerdictCache {
 public:
  static constexpr std::size_t kDefaultLimit = 1u << 18;

  explicit VerdictCache(std::size_t limit = kDefaultLimit) : limit_(limit ? limit : 1) {}

  // True when the file was found clean in its present state under the
  // present generation.
  bool Contains(const FileIdentity& file) const;
  // Remembers the file as clean under `generation`; nothing when that is no
  // longer the present generation (a flush came while the file was scanned).
  // A full cache starts again empty.
  void Insert(const FileIdentity& file, std::uint64_t generation);
  // Forgets one file's verdict (by device and inode) unless it was taken on
  // the content `file` has now: a write seen late (its notification handled
  // after a later open was scanned) must not drop the newer verdict.
  void EraseChanged(const FileIdentity& file);
  // Forgets everything; returns the new generation.
  std::uint64_t Flush();
  std::uint64_t generation() const;
  std::size_t size() const;

 private:
  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.device); }
  };
  struct Entry {
    FileIdentity file;
    std::uint64_t generation;
  };

  mutable std::mutex lock_;
  std::size_t limit_;
  std::uint64_t generation_ = 1;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace platform::fsfilter
