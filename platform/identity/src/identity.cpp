#include "platform/identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::identity {

namespace {

// The kernel's NGROUPS_MAX.
constexpr std::size_t kMaxGroups = 65536;

// The process's groups as last recorded. `sequence` is odd while the writer
// changes them: a child reads the record without a lock (its copy of the
// memory may have been made mid-write, which the sequence tells), the
// process's own readers under the writer's lock.
struct GroupRecord {
  std::atomic<std::uint32_t> sequence{0};
  std::uint32_t count = 0;
  gid_t groups[kMaxGroups] = {};
};
constinit GroupRecord g_record;
constinit std::mutex g_writer;
// The thread's own groups, read in a child only (where this memory is the
// child's own copy).
gid_t g_scratch[kMaxGroups];

// The raw calls throughout: the C library's set*id calls change every thread
// of the process (and rely on its thread list, stale in a raw clone).
struct Ids {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  uid_t fsuid = 0;
  gid_t fsgid = 0;
};

bool ReadIds(Ids& ids) {
  if (::syscall(SYS_getresuid, &ids.ruid, &ids.euid, &ids.suid) != 0 ||
      ::syscall(SYS_getresgid, &ids.rgid, &ids.egid, &ids.sgid) != 0) {
    return false;
  }
  // An id no one has fails and reports the current one.
  ids.fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
  ids.fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
  return true;
}

bool AllAre(const Ids& ids, uid_t uid, gid_t gid) {
  return ids.ruid == uid && ids.euid == uid && ids.suid == uid && ids.fsuid == uid && ids.rgid == gid &&
         ids.egid == gid && ids.sgid == gid && ids.fsgid == gid;
}

// At load, before main and before any thread of the program can act for
// anyone.
[[gnu::constructor]] void RecordAtLoad() { RecordProcessGroups(); }

}  // namespace

std::uint32_t ProcessUid() noexcept {
  uid_t r = 0, e = 0, s = 0;
  ::syscall(SYS_getresuid, &r, &e, &s);
  return s;
}

std::uint32_t ProcessGid() noexcept {
  gid_t r = 0, e = 0, s = 0;
  ::syscall(SYS_getresgid, &r, &e, &s);
  return s;
}

void RecordProcessGroups() noexcept {
  std::lock_guard lock(g_writer);
  g_record.sequence.fetch_add(1, std::memory_order_acq_rel);
  const long n = ::syscall(SYS_getgroups, kMaxGroups, g_record.groups);
  g_record.count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  g_record.sequence.fetch_add(1, std::memory_order_release);
}

std::vector<std::uint32_t> ProcessGroups() {
  std::lock_guard lock(g_writer);
  return std::vector<std::uint32_t>(g_record.groups, g_record.groups + g_record.count);
}

bool ThreadActsAsProcess() {
  Ids ids;
  if (!ReadIds(ids) || !AllAre(ids, ids.suid, ids.sgid)) return false;
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> own(static_cast<std::size_t>(n));
  if (n > 0 && ::syscall(SYS_getgroups, own.size(), own.data()) != n) return false;
  std::lock_guard lock(g_writer);
  return own.size() == g_record.count && std::equal(own.begin(), own.end(), g_record.groups);
}

int TakeProcessIdentity() noexcept {
  Ids ids;
  if (!ReadIds(ids)) return errno;
  const uid_t uid = ids.suid;
  const gid_t gid = ids.sgid;
  // The user first: back at the process's effective user, a thread of root
  // has its capabilities again, which setting the groups needs. A call that
  // changes no id leaves the file-system id as it is: that is set apart.
  if (::syscall(SYS_setresuid, uid, uid, uid) != 0) return errno;
  if (::syscall(SYS_setresgid, gid, gid, gid) != 0) return errno;
  ::syscall(SYS_setfsuid, uid);
  ::syscall(SYS_setfsgid, gid);

  const std::uint32_t sequence = g_record.sequence.load(std::memory_order_acquire);
  if (sequence & 1u) return EAGAIN;
  const std::uint32_t count = g_record.count;
  if (::syscall(SYS_setgroups, count, g_record.groups) != 0) {
    const int refused = errno;
    // Without the right to set them, the thread's groups must be the
    // process's already (a thread that could not take the right could not
    // have changed them).
    const long n = ::syscall(SYS_getgroups, kMaxGroups, g_scratch);
    if (n != static_cast<long>(count) || std::memcmp(g_scratch, g_record.groups, count * sizeof(gid_t)) != 0) {
      return refused;
    }
  }
  if (!ReadIds(ids)) return errno;
  return AllAre(ids, uid, gid) ? 0 : EPERM;
}

}  // namespace platform::identity
