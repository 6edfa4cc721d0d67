#include "area_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "norvademand/codes.h"
#include "platform/fsfilter/mounts.h"
#include "tarsk/events/scan_restore_point.h"

namespace norvademand::ods {
using namespace Tarsk::Events::ScanRestore;
namespace codes = norvademand::codes;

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
  platform::fsfilter::Mount mount;
  mount.mount_point = m.path;
  mount.fs_type = m.type;
  mount.source = m.source;
  mount.root = m.root;
  mount.major = major(m.device);
  mount.minor = minor(m.device);
  return platform::fsfilter::ClassifyMount(mount);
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
  platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return false;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy.get()), ::closedir);
  if (!dir) return false;
  copy.release();  // the stream's now
  ::rewinddir(dir.get());
  while (dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

// Folders below the root that keep their descriptor open while the walk is
// deeper down; the others are opened again when the walk comes back to them.
constexpr std::size_t kOpenLevels = 16;

// One folder of the walk's current chain. Its position and path are not
// kept here: the walk keeps one position and one path for the whole chain,
// so a frame costs the same at any depth.
struct Frame {
  std::shared_ptr<DirHandle> dir;  // null while closed
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::size_t pathLength = 0;  // of the folder's path in the walk's path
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
  return err == EACCES || err == EPERM ? codes::kAccessDenied : codes::kErrorReadFailed;
}

// Whether a root's name stands for no object: nothing by that name, a path
// through something that is no folder, or links that never end in an object
// (a link to itself, two that name each other).
bool NamesNothing(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Why a root named by the area was not opened. A root that is itself a
// symbolic link whose links never end in an object (a link to itself, two
// that name each other) exists: it is a link, not a missing object.
std::uint32_t RootNotOpened(const std::string& root, int err) {
  struct stat st {};
  if (err == ELOOP && ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return codes::kSkippedSymbolicLink;
  return NamesNothing(err) ? codes::kSkippedNotFound : OpenFailure(err);
}

// Opens `name` in `parent` as a folder, only when it is still the folder
// (device, inode) the walk met.
platform::UniqueFd OpenSame(int parent, const char* name, dev_t device, ino_t inode) {
  platform::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != device || st.st_ino != inode) return platform::UniqueFd();
  return fd;
}

// The chain of open folders from the root down to where the walk is.
class Chain {
 public:
  Chain(std::string root, std::shared_ptr<DirHandle> dir, dev_t device, ino_t inode) : position_{root}, path_(std::move(root)) {
    Frame frame;
    frame.dir = std::move(dir);
    frame.device = device;
    frame.inode = inode;
    frame.pathLength = path_.size();
    frames_.push_back(std::move(frame));
  }

  bool empty() const { return frames_.empty(); }
  Frame& top() { return frames_.back(); }
  std::size_t depth() const { return frames_.size() - 1; }  // of the top folder below the root
  const std::vector<std::string>& position() const { return position_; }
  const std::string& path() const { return path_; }

  // Position and path of the entry `name` of the top folder (undone by Leave).
  void Enter(const std::string& name) {
    position_.push_back(name);
    path_ = Join(path_, name);
  }
  void Leave() {
    position_.pop_back();
    path_.resize(frames_.back().pathLength);
  }

  // The entered entry becomes the top folder; a folder that falls out of
  // the open levels gives up its descriptor (items found in it keep theirs).
  void Push(Frame frame) {
    frame.pathLength = path_.size();
    frames_.push_back(std::move(frame));
    if (frames_.size() > kOpenLevels + 1) frames_[frames_.size() - 1 - kOpenLevels].dir.reset();
  }

  // Back to the folder above the top one, opened again when it was closed.
  // False when it is no longer where it was (the tree changed meanwhile).
  bool Pop() {
    Frame child = std::move(frames_.back());
    frames_.pop_back();
    if (frames_.empty()) return true;
    position_.pop_back();
    path_.resize(frames_.back().pathLength);
    if (frames_.back().dir) return true;
    Frame& parent = frames_.back();
    platform::UniqueFd fd;
    if (child.dir) fd = OpenSame(child.dir->fd(), "..", parent.device, parent.inode);
    if (!fd) fd = Reopen(frames_.size() - 1);
    if (!fd) return false;
    parent.dir = std::make_shared<DirHandle>(std::move(fd));
    return true;
  }

 private:
  // Opens folder `index` down from the nearest open folder above it.
  platform::UniqueFd Reopen(std::size_t index) {
    std::size_t open = index;
    while (open > 0 && !frames_[open].dir) --open;
    if (!frames_[open].dir) return platform::UniqueFd();
    platform::UniqueFd fd;
    for (std::size_t i = open + 1; i <= index; ++i) {
      const int from = i == open + 1 ? frames_[open].dir->fd() : fd.get();
      fd = OpenSame(from, position_[i].c_str(), frames_[i].device, frames_[i].inode);
      if (!fd) break;
    }
    return fd;
  }

  std::vector<Frame> frames_;
  std::vector<std::string> position_;  // the root, then one component per folder entered
  std::string path_;
};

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

  // The root itself: the area names it, so a link there is followed. A root
  // that is missing or cannot be opened is an object not processed.
  platform::UniqueFd rootOpened(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int rootFd = rootOpened.get();
  if (rootFd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      const int err = errno;
      if (NamesNothing(err) && !options.missingRootReported) return true;
      return done(rootPosition, false) ? true : emit(Skipped(RootNotOpened(root, err), rootPosition, root));
    }
    if (done(rootPosition, false)) return true;
    if (!S_ISREG(st.st_mode)) return emit(Skipped(codes::kSkippedNotSupported, rootPosition, root));
    // The item is opened by its name in its folder without following a
    // link: a root that is a link is opened where its target lives.
    std::string file = root;
    struct stat named {};
    if (::lstat(root.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
      const std::unique_ptr<char, void (*)(void*)> target(::realpath(root.c_str(), nullptr), ::free);
      if (!target) return emit(Skipped(RootNotOpened(root, errno), rootPosition, root));
      file = target.get();
    }
    const auto slash = file.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    platform::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return emit(Skipped(OpenFailure(errno), rootPosition, root));
    Item item;
    item.position = rootPosition;
    item.path = root;
    item.parent = std::make_shared<DirHandle>(std::move(parent));
    item.name = slash == std::string::npos ? file : file.substr(slash + 1);
    item.device = st.st_dev;
    item.inode = st.st_ino;
    item.size = static_cast<std::uint64_t>(st.st_size);
    return emit(std::move(item));
  }
  if (rootFd < 0) {
    const int err = errno;
    if (NamesNothing(err) && !options.missingRootReported) return true;
    return done(rootPosition, false) ? true : emit(Skipped(RootNotOpened(root, err), rootPosition, root));
  }
  auto rootDir = std::make_shared<DirHandle>(std::move(rootOpened));
  struct stat rootStat {};
  if (::fstat(rootFd, &rootStat) != 0)
    return done(rootPosition, false) ? true : emit(Skipped(codes::kErrorReadFailed, rootPosition, root));
  if (options.mounts && options.mounts->Pseudo(rootStat.st_dev, rootFd)) return true;

  Chain chain(root, rootDir, rootStat.st_dev, rootStat.st_ino);
  if (!ReadNames(rootFd, chain.top().names))
    return done(rootPosition, false) ? true : emit(Skipped(codes::kErrorReadFailed, rootPosition, root));

  // Emits a skipped item for the entry entered last, unless it is done.
  auto skip = [&](std::uint32_t reason) {
    return done(chain.position(), false) || emit(Skipped(reason, chain.position(), chain.path()));
  };

  while (!chain.empty()) {
    if (Stopped(options)) return false;
    Frame& frame = chain.top();
    if (frame.next == frame.names.size()) {
      if (!chain.Pop()) {
        // The folder above moved away while the walk was below it: what is
        // left of it cannot be reached safely.
        Frame& lost = chain.top();
        lost.next = lost.names.size();
        if (!done(chain.position(), false) && !emit(Skipped(codes::kErrorReadFailed, chain.position(), chain.path())))
          return false;
      }
      continue;
    }
    const std::string name = frame.names[frame.next++];
    const std::shared_ptr<DirHandle> parent = frame.dir;  // `frame` may move when the chain grows
    chain.Enter(name);
    struct Leave {
      Chain& chain;
      bool entered = true;
      ~Leave() {
        if (entered) chain.Leave();
      }
    } leave{chain};
    const std::vector<std::string>& position = chain.position();
    if (done(position, true)) continue;  // a file or folder wholly before the restore point
    const std::string& path = chain.path();

    struct stat st {};
    if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      if (!skip(OpenFailure(errno))) return false;
      continue;
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && done(position, false)) continue;
    if (options.excluded && options.excluded(path, folder)) {
      if (!done(position, false) && !emit(Excluded(position, path))) return false;
      continue;
    }

    if (S_ISREG(st.st_mode)) {
      Item item;
      item.position = position;
      item.path = path;
      item.parent = parent;
      item.name = name;
      item.device = st.st_dev;
      item.inode = st.st_ino;
      item.size = static_cast<std::uint64_t>(st.st_size);
      if (!emit(std::move(item))) return false;
    } else if (S_ISLNK(st.st_mode)) {
      // Not followed and not an object of the area: its target is scanned
      // where it lives, or lies outside the areas.
      continue;
    } else if (folder) {
      if (!options.recursive) continue;
      if (options.sameDevice && st.st_dev != rootStat.st_dev) continue;
      if (chain.depth() + 1 > options.maxDepth) {
        // Nested deeper than the walk goes: the folder is reported, not entered.
        if (!skip(codes::kSkippedDepthLimit)) return false;
        continue;
      }
      platform::UniqueFd opened_fd(
          ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const int fd = opened_fd.get();
      if (fd < 0) {
        if (errno == ENOENT) continue;
        if (!skip(OpenFailure(errno))) return false;
        continue;
      }
      auto dir = std::make_shared<DirHandle>(std::move(opened_fd));
      struct stat opened {};
      // The folder must be the one looked at, and no pseudo file system.
      if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
      if (opened.st_dev != rootStat.st_dev && options.mounts && options.mounts->Pseudo(opened.st_dev, fd)) continue;
      Frame child;
      child.dir = std::move(dir);
      child.device = opened.st_dev;
      child.inode = opened.st_ino;
      if (!ReadNames(fd, child.names)) {
        if (!skip(codes::kErrorReadFailed)) return false;
        continue;
      }
      leave.entered = false;  // the folder's entry stays in the position while it is walked
      chain.Push(std::move(child));
    } else {
      // FIFOs, sockets and devices are never opened.
      if (!emit(Skipped(codes::kSkippedNotSupported, position, path))) return false;
    }
  }
  return true;
}

}  // namespace norvademand::ods
