#include "area_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "norvademand/codes.h"
#include "platform/fsfilter/mounts.h"
#include "restore_context.h"

namespace ods {
namespace codes = component_codes;

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- mounts -----------------------------------------------------------------------

namespace {

// Magic numbers of pseudo file systems, for devices no mount names.
bool PseudoMagic(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x1cd1:      // devpts
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x73636673:  // securityfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0xcafe4a11:  // bpf
    case 0x6165676c:  // pstore
    case 0x62656570:  // configfs
    case 0xde5e81e4:  // efivarfs
    case 0xf97cff8c:  // selinuxfs
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
    case 0x958458f6:  // hugetlbfs
    case 0x42494e4d:  // binfmt_misc
    case 0x6e736673:  // nsfs
    case 0x0187:      // autofs
      return true;
    default:
      return false;
  }
}

MountPoint MountPointOf(const platform::fsfilter::Mount& m) {
  return MountPoint{m.mount_point, m.fs_type, m.source, m.root, makedev(m.major, m.minor)};
}

}  // namespace

std::vector<MountPoint> ParseMounts(const std::string& mountinfo) {
  std::vector<MountPoint> mounts;
  for (const platform::fsfilter::Mount& m : platform::fsfilter::ParseMountInfo(mountinfo))
    mounts.push_back(MountPointOf(m));
  return mounts;
}

std::vector<MountPoint> ReadMounts() {
  std::vector<MountPoint> mounts;
  for (const platform::fsfilter::Mount& m : platform::fsfilter::ReadMounts()) mounts.push_back(MountPointOf(m));
  return mounts;
}

MountKind ClassifyMount(const MountPoint& m) {
  using platform::fsfilter::IsInside;
  if (platform::fsfilter::IsPseudoFileSystem(m.type) || IsInside(m.path, "/proc") || IsInside(m.path, "/sys") ||
      IsInside(m.path, "/dev"))
    return MountKind::kPseudo;
  if (IsInside(m.path, "/media") || IsInside(m.path, "/run/media")) return MountKind::kRemovable;
  if (IsInside(m.path, "/run")) return MountKind::kPseudo;  // sockets, pid files, session folders
  if (platform::fsfilter::IsNetworkFileSystem(m.type)) return MountKind::kNetwork;
  return MountKind::kFixed;
}

MountTable::MountTable(const std::vector<MountPoint>& mounts) {
  // A device mounted in several places counts as pseudo only when all its
  // mounts are (a tmpfs at /run and one at /tmp stay apart: their devices differ).
  for (const MountPoint& m : mounts) {
    const MountKind kind = ClassifyMount(m);
    auto it = kinds_.find(m.device);
    if (it == kinds_.end()) kinds_.emplace(m.device, kind);
    else if (it->second == MountKind::kPseudo) it->second = kind;
  }
}

bool MountTable::Pseudo(dev_t device, int fd) const {
  if (auto it = kinds_.find(device); it != kinds_.end()) return it->second == MountKind::kPseudo;
  struct statfs fs {};
  return fd >= 0 && ::fstatfs(fd, &fs) == 0 && PseudoMagic(fs.f_type);
}

// ---- walking ----------------------------------------------------------------------

namespace {

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The sorted names of a folder's entries ("." and ".." left out).
bool ReadNames(int fd, std::vector<std::string>& names) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

struct Frame {
  std::shared_ptr<DirHandle> dir;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::vector<std::string> position;
  std::string path;
};

bool Stopped(const WalkOptions& o) { return o.stop && o.stop->load(std::memory_order_relaxed); }

Item Skipped(std::uint32_t reason, std::vector<std::string> position, std::string path) {
  Item item;
  item.kind = ItemKind::kSkipped;
  item.reason = reason;
  item.position = std::move(position);
  item.path = std::move(path);
  return item;
}

Item Excluded(std::vector<std::string> position, std::string path) {
  Item item = Skipped(0, std::move(position), std::move(path));
  item.kind = ItemKind::kExcluded;
  return item;
}

std::uint32_t OpenFailure(int err) {
  return err == EACCES || err == EPERM ? codes::kSkippedAccessDenied : codes::kErrorReadFailed;
}

}  // namespace

bool WalkRoot(const std::string& root, const WalkOptions& options, const std::vector<std::string>* resume,
              const std::function<bool(Item&&)>& emit) {
  auto done = [&](const std::vector<std::string>& position, bool folder) {
    if (!resume) return false;
    return folder ? FolderDone(position, *resume) : AtOrBefore(position, *resume);
  };
  const std::vector<std::string> rootPosition{root};
  if (options.excluded && options.excluded(root, true))
    return done(rootPosition, false) ? true : emit(Excluded(rootPosition, root));

  // The root itself: the area names it, so a link there is followed.
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return true;  // gone
    if (done(rootPosition, false)) return true;
    if (!S_ISREG(st.st_mode)) return emit(Skipped(codes::kSkippedNotSupported, rootPosition, root));
    const auto slash = root.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return emit(Skipped(OpenFailure(errno), rootPosition, root));
    Item item;
    item.position = rootPosition;
    item.path = root;
    item.parent = std::make_shared<DirHandle>(parent);
    item.name = slash == std::string::npos ? root : root.substr(slash + 1);
    item.device = st.st_dev;
    item.inode = st.st_ino;
    item.size = static_cast<std::uint64_t>(st.st_size);
    return emit(std::move(item));
  }
  if (rootFd < 0) {
    if (errno == ENOENT) return true;
    return done(rootPosition, false) ? true : emit(Skipped(OpenFailure(errno), rootPosition, root));
  }
  auto rootDir = std::make_shared<DirHandle>(rootFd);
  struct stat rootStat {};
  if (::fstat(rootFd, &rootStat) != 0) return true;
  if (options.mounts && options.mounts->Pseudo(rootStat.st_dev, rootFd)) return true;

  std::vector<Frame> stack;
  stack.push_back(Frame{rootDir, {}, 0, rootPosition, root});
  if (!ReadNames(rootFd, stack.back().names)) return emit(Skipped(codes::kErrorReadFailed, rootPosition, root));

  while (!stack.empty()) {
    if (Stopped(options)) return false;
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = frame.names[frame.next++];
    std::vector<std::string> position = frame.position;
    position.push_back(name);
    if (done(position, true)) continue;  // a file or folder wholly before the restore point
    const std::string path = Join(frame.path, name);
    const std::shared_ptr<DirHandle> parent = frame.dir;  // `frame` may move when the stack grows

    struct stat st {};
    if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      if (!done(position, false) && !emit(Skipped(OpenFailure(errno), position, path))) return false;
      continue;
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && done(position, false)) continue;
    if (options.excluded && options.excluded(path, folder)) {
      if (!done(position, false) && !emit(Excluded(std::move(position), path))) return false;
      continue;
    }

    if (S_ISREG(st.st_mode)) {
      Item item;
      item.position = std::move(position);
      item.path = path;
      item.parent = parent;
      item.name = name;
      item.device = st.st_dev;
      item.inode = st.st_ino;
      item.size = static_cast<std::uint64_t>(st.st_size);
      if (!emit(std::move(item))) return false;
    } else if (S_ISLNK(st.st_mode)) {
      if (!emit(Skipped(codes::kSkippedSymbolicLink, std::move(position), path))) return false;
    } else if (folder) {
      if (!options.recursive) continue;
      if (options.sameDevice && st.st_dev != rootStat.st_dev) continue;
      const int fd = ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        if (!done(position, false) && !emit(Skipped(OpenFailure(errno), position, path))) return false;
        continue;
      }
      auto dir = std::make_shared<DirHandle>(fd);
      struct stat opened {};
      // The folder must be the one looked at, and no pseudo file system.
      if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
      if (opened.st_dev != rootStat.st_dev && options.mounts && options.mounts->Pseudo(opened.st_dev, fd)) continue;
      Frame child{dir, {}, 0, std::move(position), path};
      if (!ReadNames(fd, child.names)) {
        if (!done(child.position, false) && !emit(Skipped(codes::kErrorReadFailed, child.position, path))) return false;
        continue;
      }
      stack.push_back(std::move(child));
    } else {
      // FIFOs, sockets and devices are never opened.
      if (!emit(Skipped(codes::kSkippedNotSupported, std::move(position), path))) return false;
    }
  }
  return true;
}

}  // namespace ods
