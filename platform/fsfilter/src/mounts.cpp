/*
 * Turns the kernel's mountinfo text into Mount records and answers which mount holds a path and
 * what kind of mount it is. ReadMounts loads the file and ParseMountInfo takes it line by line,
 * dropping lines that do not parse and keeping the order of the rest, on which MountHolding
 * relies. ClassifyMount decides by file system type and mount point where it can and asks sysfs
 * about the device last. The only shared state is the table of devices already asked about, which
 * has its own lock and lasts as long as the process.
 */
#include "platform/fsfilter/mounts.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace platform::fsfilter {
namespace {

// Splits at blanks; mountinfo fields never hold a raw blank.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into `line` and live no longer than its text; ParseLine copies what it
  // keeps.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool ParseNumber(std::string_view text, std::uint32_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "12x", an empty text, a sign or a value beyond 32 bits is
  // refused.
  return ec == std::errc() && ptr == end;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Turns mountinfo's octal escapes back into bytes: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
        IsOctal(text[i + 3])) {
      const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits reach up to 511. What does not fit a byte is no escape and is copied as
      // it stands, backslash first.
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ParseLine(std::string_view line, Mount& mount) {
  const std::vector<std::string_view> f = Fields(line);
  // Six fixed fields, any optional ones, the separator, then three more.
  std::size_t separator = 6;
  while (separator < f.size() && f[separator] != "-") ++separator;
  // In "25 1 8:2 / /data rw shared:1 - ext4 /dev/sdb2 rw" the separator is field 7 of 11, and 7 +
  // 3 fits. Without a separator the search ends at f.size(), so the second test fails. The super
  // options may be absent.
  if (f.size() < 6 || separator + 3 > f.size()) return false;
  const std::string_view device = f[2];
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos) return false;
  // A failure from here on can leave `mount` partly filled, so the caller must drop it, as
  // ParseMountInfo does.
  if (!ParseNumber(f[0], mount.id) || !ParseNumber(f[1], mount.parent_id) ||
      !ParseNumber(device.substr(0, colon), mount.major) || !ParseNumber(device.substr(colon + 1), mount.minor))
    return false;
  // Only the mount point must be a path: the root of a namespace mount looks like "net:[...]".
  if (f[3].empty() || f[4].empty() || f[4][0] != '/') return false;
  mount.root = Unescape(f[3]);
  mount.mount_point = Unescape(f[4]);
  mount.options = std::string(f[5]);
  mount.fs_type = Unescape(f[separator + 1]);
  mount.source = Unescape(f[separator + 2]);
  mount.super_options = separator + 3 < f.size() ? std::string(f[separator + 3]) : std::string();
  return true;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline; `start` then ends up past the text and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    Mount mount;
    if (ParseLine(text.substr(start, end - start), mount)) mounts.push_back(std::move(mount));
    start = end + 1;
  }
  return mounts;
}

std::vector<Mount> ReadMounts(Status* error, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    // `error`, when given, is set on success too, so a caller can tell a failed open from a file
    // without usable lines.
    if (error) *error = StatusFromErrno(errno);
    return {};
  }
  std::stringstream text;
  text << in.rdbuf();
  if (error) *error = status::kSuccess;
  return ParseMountInfo(text.str());
}

// Compares text only and resolves neither links nor "..". "/mnt/" is treated as "/mnt", and a
// folder holds itself.
bool IsInside(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  // The match must end at a component: "/home" holds "/home/a" but not "/homework".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// The result points into `mounts` and is good only while that vector is unchanged; it is null when
// no mount point holds the path.
const Mount* MountHolding(const std::vector<Mount>& mounts, std::string_view path) {
  // A later mount on the same point hides an earlier one, so the last match
  // among the longest mount points wins.
  const Mount* best = nullptr;
  for (const Mount& m : mounts)
    if (IsInside(path, m.mount_point) && (!best || m.mount_point.size() >= best->mount_point.size())) best = &m;
  return best;
}

bool IsPseudoFileSystem(std::string_view t) {
  static constexpr std::string_view kPseudo[] = {
      "proc",       "sysfs",   "cgroup",     "cgroup2",  "devpts",    "devtmpfs",        "debugfs",
      "tracefs",    "securityfs", "pstore",  "bpf",      "mqueue",    "hugetlbfs",       "configfs",
      "fusectl",    "binfmt_misc", "autofs", "rpc_pipefs", "nsfs",    "efivarfs",        "selinuxfs",
      "nfsd",       "usbfs",   "fuse.gvfsd-fuse", "fuse.portal"};
  for (std::string_view p : kPseudo)
    if (t == p) return true;
  return false;
}

bool IsNetworkFileSystem(std::string_view t) {
  static constexpr std::string_view kNetwork[] = {
      "nfs",   "nfs4",   "cifs",  "smb3",   "smbfs",      "ncpfs",          "ceph",      "9p",
      "afs",   "glusterfs", "lustre", "davfs", "fuse.sshfs", "fuse.glusterfs", "fuse.s3fs", "fuse.rclone"};
  for (std::string_view n : kNetwork)
    if (t == n) return true;
  return false;
}

namespace {

// A removable block device: its sysfs entry (or its disk's, for a partition)
// says so. Asked once per device.
bool RemovableDevice(std::uint32_t major_no, std::uint32_t minor_no) {
  if (major_no == 0) return false;  // no block device behind it
  static std::mutex lock;
  static std::map<std::pair<std::uint32_t, std::uint32_t>, bool> known;
  // Held during the sysfs reads too, so two threads do not look up the same device at once.
  std::lock_guard guard(lock);
  const auto key = std::make_pair(major_no, minor_no);
  if (auto it = known.find(key); it != known.end()) return it->second;
  bool removable = false;
  const std::string base = "/sys/dev/block/" + std::to_string(major_no) + ":" + std::to_string(minor_no);
  // A partition has no such file of its own. Its sysfs entry is a link into the disk's directory,
  // so ".." leads to the disk's file. A file that is absent or holds no number makes the read fail
  // and the next one is tried.
  for (const char* file : {"/removable", "/../removable"}) {
    std::ifstream in(base + file);
    int value = 0;
    if (in >> value) {
      removable = value == 1;
      break;
    }
  }
  // A device for which neither file could be read is remembered as not removable.
  known[key] = removable;
  return removable;
}

}  // namespace

// The order of the tests decides: a network share mounted below /media counts as removable, not as
// network.
MountKind ClassifyMount(const Mount& m) {
  const std::string& path = m.mount_point;
  if (IsPseudoFileSystem(m.fs_type) || IsInside(path, "/proc") || IsInside(path, "/sys") || IsInside(path, "/dev"))
    return MountKind::kPseudo;
  // Must come before the test for /run, which would otherwise claim /run/media as pseudo.
  if (IsInside(path, "/media") || IsInside(path, "/run/media")) return MountKind::kRemovable;
  if (IsInside(path, "/run")) return MountKind::kPseudo;
  if (IsNetworkFileSystem(m.fs_type)) return MountKind::kNetwork;
  return RemovableDevice(m.major, m.minor) ? MountKind::kRemovable : MountKind::kFixed;
}

}  // namespace platform::fsfilter
