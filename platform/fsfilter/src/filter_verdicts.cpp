// The file filter's verdicts: the answer to the kernel, once per request, and cached verdicts with
// their ignore marks.
#include <unistd.h>

#include <cerrno>

#include "filter_internal.h"

#ifndef FAN_MARK_EVICTABLE
#define FAN_MARK_EVICTABLE 0x00000200
#endif

namespace platform::fsfilter {

void Filter::Impl::Respond(const Request& r, Verdict verdict) const {
  struct fanotify_response response {};
  response.fd = r.fd();
  response.response = verdict == Verdict::kAllow ? FAN_ALLOW : FAN_DENY;
  // ENOENT: the kernel no longer waits for it (the opener was killed).
  [[maybe_unused]] ssize_t n = ::write(fan_fd.get(), &response, sizeof response);
}

void Filter::Impl::Release(const Request& r) {
  std::lock_guard guard(held_lock);
  held.erase(r.id());
}

// The kernel stops asking about the file until it is modified. The identity
// is compared once more after the mark is set: a change during the scan
// takes the mark away again, and so does a cache flush since `generation`
// (one that came before the mark was set did not take it away).
bool Filter::Impl::IgnoreUntilModified(Request& r, std::uint64_t generation) {
  FileIdentity before, after;
  if (!r.identity(before) || cache.generation() != generation) return false;
  if (!options.ignore_marks) return r.CurrentIdentity(after) && after.SameContent(before);
  unsigned flags = FAN_MARK_ADD | FAN_MARK_IGNORED_MASK;
  if (evictable.load(std::memory_order_relaxed)) flags |= FAN_MARK_EVICTABLE;
  int rc = ::fanotify_mark(fan_fd.get(), flags, kPermissionMask, r.fd(), nullptr);
  if (rc != 0 && errno == EINVAL && (flags & FAN_MARK_EVICTABLE)) {
    evictable = false;  // an older kernel: marks that pin their inode
    rc = ::fanotify_mark(fan_fd.get(), flags & ~FAN_MARK_EVICTABLE, kPermissionMask, r.fd(), nullptr);
  }
  if (!r.CurrentIdentity(after) || !after.SameContent(before) || cache.generation() != generation) {
    if (rc == 0) RemoveIgnore(r.fd());
    return false;
  }
  return true;
}

void Filter::Impl::RemoveIgnore(int fd) const {
  ::fanotify_mark(fan_fd.get(), FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, kPermissionMask, fd, nullptr);
}

// Counters are counted, and the request leaves the held ones, before the
// answer goes out (see AllowNow).
bool Filter::Impl::Answer(Request& r, Verdict verdict, bool cache_it, std::uint64_t generation,
                          std::atomic<std::uint64_t>* counted) {
  if (!r.needs_verdict() || r.answered_.exchange(true)) return false;
  if (cache_it && verdict == Verdict::kAllow && IgnoreUntilModified(r, generation)) {
    FileIdentity id;
    if (r.identity(id)) cache.Insert(id, generation);
  }
  if (verdict == Verdict::kDeny) denied.fetch_add(1, std::memory_order_relaxed);
  if (counted) counted->fetch_add(1, std::memory_order_relaxed);
  Release(r);
  Respond(r, verdict);
  return true;
}

// Allows without caching; used for overflow, deadlines and the stop.
// `counted`, when given, is counted before the answer goes out, so whoever
// sees the access allowed sees it counted too.
bool Filter::Impl::AllowNow(Request& r, std::atomic<std::uint64_t>* counted) {
  if (!r.needs_verdict() || r.answered_.exchange(true)) return false;
  if (counted) counted->fetch_add(1, std::memory_order_relaxed);
  Release(r);
  Respond(r, Verdict::kAllow);
  return true;
}

// A file written to: the kernel asks about it again, the cache forgets it.
void Filter::Impl::Forget(Request& r) {
  RemoveIgnore(r.fd());
  FileIdentity id;
  if (r.identity(id)) cache.EraseChanged(id);
}

bool Filter::Answer(Request& request, Verdict verdict, bool cache) {
  return impl_->Answer(request, verdict, cache, request.generation_);
}

bool Filter::Remember(Request& notice) {
  FileIdentity id;
  if (notice.kind() != RequestKind::kCloseWrite || !notice.identity(id) ||
      !impl_->IgnoreUntilModified(notice, notice.generation_))
    return false;
  impl_->cache.Insert(id, notice.generation_);
  return true;
}

std::uint64_t Filter::cache_generation() const { return impl_->cache.generation(); }

}  // namespace platform::fsfilter
