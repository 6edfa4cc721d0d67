// The file filter's watches: the kernel's marks on mounts and folders, suspend and resume, and the
// flush of the cache's marks.
#include <fcntl.h>

#include <cerrno>

#include "filter_internal.h"

namespace platform::fsfilter {

Status Filter::Impl::MarkWatch(const Watch& w, unsigned action, std::uint64_t mask) const {
  // The kernel refuses an empty mask. SetEvents counts on this shortcut when it has nothing to add
  // or nothing to remove.
  if (mask == 0) return status::kSuccess;
  unsigned flags = action | (w.mount ? FAN_MARK_MOUNT : 0u);
  // Without this flag a mark on a folder reports the folder itself but not the files directly in
  // it. Deeper folders are not covered.
  if (!w.mount) mask |= FAN_EVENT_ON_CHILD;
  if (::fanotify_mark(fan_fd.get(), flags, mask, AT_FDCWD, w.path.c_str()) != 0) {
    // The mark or the path is gone already, which is what a removal is after.
    if (action == FAN_MARK_REMOVE && errno == ENOENT) return status::kSuccess;
    return StatusFromErrno(errno);
  }
  return status::kSuccess;
}

Status Filter::Impl::AddWatch(Watch w) {
  std::lock_guard guard(watch_lock);
  // Paths are compared as text, so "/data" and "/data/" are two watches.
  for (const Watch& existing : watches)
    if (existing.path == w.path && existing.mount == w.mount) return status::kSuccess;
  // While suspended the watch is only recorded, and a bad path first shows as an error at the
  // resume. Otherwise the mark comes first, so a watch the kernel refused is not kept.
  if (!suspended) {
    const Status s = MarkWatch(w, FAN_MARK_ADD, KernelMask(events));
    if (s != status::kSuccess) return s;
  }
  watches.push_back(std::move(w));
  return status::kSuccess;
}

Status Filter::WatchMount(const std::string& path) { return impl_->AddWatch(Impl::Watch{path, true}); }

Status Filter::WatchFolder(const std::string& folder) { return impl_->AddWatch(Impl::Watch{folder, false}); }

void Filter::UnwatchAll() {
  std::lock_guard guard(impl_->watch_lock);
  if (!impl_->suspended)
    for (const Impl::Watch& w : impl_->watches) impl_->MarkWatch(w, FAN_MARK_REMOVE, KernelMask(events::kAll));
  impl_->watches.clear();
}

Status Filter::SetEvents(std::uint32_t events) {
  std::lock_guard guard(impl_->watch_lock);
  // Only the difference goes to the kernel. From open to open plus close-write, FAN_CLOSE_WRITE is
  // added and the removal mask is 0.
  const std::uint64_t old_mask = KernelMask(impl_->events), new_mask = KernelMask(events);
  Status result = status::kSuccess;
  if (!impl_->suspended) {
    for (const Impl::Watch& w : impl_->watches) {
      const Status added = impl_->MarkWatch(w, FAN_MARK_ADD, new_mask & ~old_mask);
      const Status removed = impl_->MarkWatch(w, FAN_MARK_REMOVE, old_mask & ~new_mask);
      // The first failure is kept and the remaining watches are still brought up to date.
      if (result == status::kSuccess) result = added != status::kSuccess ? added : removed;
    }
  }
  impl_->events = events;
  return result;
}

std::uint32_t Filter::events() const {
  std::lock_guard guard(impl_->watch_lock);
  return impl_->events;
}

Status Filter::Suspend(bool suspend) {
  Impl& d = *impl_;
  std::lock_guard guard(d.watch_lock);
  if (d.suspended == suspend) return status::kSuccess;
  Status result = status::kSuccess;
  for (const Impl::Watch& w : d.watches) {
    // The removal names all events rather than the current ones, so no bit is left behind. The
    // resume uses the events as they are now, including changes made by SetEvents while suspended.
    const Status s = d.MarkWatch(w, suspend ? FAN_MARK_REMOVE : FAN_MARK_ADD,
                                 suspend ? KernelMask(events::kAll) : KernelMask(d.events));
    if (result == status::kSuccess) result = s;
  }
  d.suspended = suspend;
  return result;
}

bool Filter::suspended() const {
  std::lock_guard guard(impl_->watch_lock);
  return impl_->suspended;
}

Status Filter::FlushCache() {
  Impl& d = *impl_;
  // The cache goes first. A thread in IgnoreUntilModified that sets its mark after the kernel
  // flush below then sees the new generation and removes the mark itself; in the opposite order
  // such a mark could survive.
  d.cache.Flush();
  std::lock_guard guard(d.watch_lock);
  // Flushing the inode marks takes the folder watches too: they come back.
  if (::fanotify_mark(d.fan_fd.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) return StatusFromErrno(errno);
  // Marks on mounts are a separate kind that this flush leaves in place. While suspended there is
  // nothing to restore, as the resume sets the folder marks.
  if (!d.suspended)
    for (const Impl::Watch& w : d.watches)
      if (!w.mount) d.MarkWatch(w, FAN_MARK_ADD, KernelMask(d.events));
  return status::kSuccess;
}

}  // namespace platform::fsfilter
