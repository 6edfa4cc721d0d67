// The file filter's reader: takes the kernel's events, allows exempt processes at once, lets the
// handler's `quick` answer, and queues the rest.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter_internal.h"

namespace platform::fsfilter {

// On the reader only (the memory of non-children is its own).
bool Filter::Impl::IsExempt(pid_t pid) {
  // Looking up a parent opens a file under /proc from this very process. If that open were held
  // for a verdict, the reader would wait for an answer it has to give itself.
  if (pid == self) return true;
  std::shared_lock guard(exempt_lock);
  if (exempt.count(pid) != 0) return true;
  if (exempt_parents.empty()) return false;
  const std::int64_t now = Ticks(Clock::now());
  // The count goes up under the exclusive lock together with the set, so under the shared lock the
  // two agree. A new exempt parent may already have children remembered here as non-children, so
  // the whole memory is dropped.
  const std::uint64_t changes = exempt_parents_changes.load();
  if (changes != not_children_changes) {
    not_children.clear();
    not_children_changes = changes;
  }
  // The age runs from the last look at /proc and a hit does not renew it. A pid looked up at 0 ms
  // is answered from memory at 200 ms and read again at 300 ms.
  const auto known = not_children.find(pid);
  if (known != not_children.end() &&
      now - known->second < std::chrono::duration_cast<std::chrono::nanoseconds>(kNotChildTime).count())
    return false;
  if (exempt_parents.count(ParentOf(pid)) != 0) {
    if (known != not_children.end()) not_children.erase(known);
    return true;
  }
  // Clearing invalidates `known`, so the entry is written by key. The price of a full memory is
  // only that the pids are looked up again.
  if (not_children.size() >= kNotChildrenKept) not_children.clear();
  not_children[pid] = now;
  return false;
}

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ...";
// the name may hold spaces and parentheses), 0 when it cannot be read.
pid_t Filter::Impl::ParentOf(pid_t pid) { return ParentOfProcess(pid); }

pid_t ParentOfProcess(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Only the first four fields matter, so a line cut off at 511 bytes still gives the parent.
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The search is for the last parenthesis, because the name may hold some itself. In "42 (a) b) S
  // 7 1" the rest is " S 7 1": the state is skipped and 7 is the parent.
  const char* end = std::strrchr(text, ')');
  int parent = 0;
  if (!end || std::sscanf(end + 1, " %*c %d", &parent) != 1) return 0;
  return static_cast<pid_t>(parent);
}

// Returns false when the queue cannot be read any more.
bool Filter::Impl::HandleEvents(const char* buffer, ssize_t length) {
  const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  // FAN_EVENT_NEXT also takes the event's size off `length`, which is what ends the loop.
  for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
    // With another version the layout of the records is unknown, so the rest of the buffer is left
    // alone and ReaderLoop reports EIO.
    if (event->vers != FANOTIFY_METADATA_VERSION) return false;
    // The kernel's overflow record carries no file descriptor and does not say how many events
    // were dropped, so `lost` goes up by one per record.
    if (event->mask & FAN_Q_OVERFLOW) {
      lost.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (event->fd < 0) continue;
    const bool permission = event->mask & kPermissionMask;
    const pid_t pid = event->pid;
    // Answered without a Request: nothing enters `held` or the queues, so the descriptor has to be
    // closed here.
    if (permission && IsExempt(pid)) {
      struct fanotify_response response {};
      response.fd = event->fd;
      response.response = FAN_ALLOW;
      exempted.fetch_add(1, std::memory_order_relaxed);
      [[maybe_unused]] ssize_t n = ::write(fan_fd.get(), &response, sizeof response);
      ::close(event->fd);
      continue;
    }
    const Clock::time_point now = Clock::now();
    RequestKind kind = RequestKind::kCloseWrite;
    // Execute is tested first, so an event with both permission bits counts as an execute.
    if (event->mask & FAN_OPEN_EXEC_PERM)
      kind = RequestKind::kExecute;
    else if (event->mask & FAN_OPEN_PERM)
      kind = RequestKind::kOpen;
    else if (!(event->mask & FAN_CLOSE_WRITE)) {
      ::close(event->fd);
      continue;
    }
    if (permission) received.fetch_add(1, std::memory_order_relaxed);
    // From here on the descriptor belongs to the request and the loop no longer closes it. The
    // deadline is read for each event, so a changed setting applies to later requests only.
    auto r = std::shared_ptr<Request>(new Request(kind, next_id.fetch_add(1), event->fd, pid, now,
                                                  now + std::chrono::milliseconds(deadline_ms.load())));
    if (permission && Quick(*r)) continue;
    Enqueue(std::move(r));
  }
  return true;
}

// The handler's answer on the reader; false when it leaves the access to
// an interceptor thread.
bool Filter::Impl::Quick(Request& r) {
  if (!handler.quick) return false;
  try {
    // Filter::Answer hands this generation on to the cache. It is taken before the handler looks
    // at the file, so a flush in between keeps the verdict from being cached.
    r.generation_ = cache.generation();
    // A handler that returns true without having answered does not lose the access: it is still
    // queued.
    return handler.quick(r) && r.answered();
  } catch (...) {
    // If the handler threw after answering, the access is done; if before, an interceptor thread
    // takes it.
    return r.answered();
  }
}

void Filter::Impl::ReaderLoop() {
  // The records are read in place through a cast pointer, hence the alignment. Static storage
  // keeps the 64 KiB off the thread's stack.
  alignas(fanotify_event_metadata) static thread_local char buffer[64 * 1024];
  // The kernel signals a changed mount table as priority data or an error, not as readable input.
  pollfd fds[3] = {{fan_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}, {mounts_fd.get(), POLLPRI, 0}};
  const nfds_t count = mounts_fd ? 3 : 2;
  for (;;) {
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake-up ends the loop before any further events are read; those stay in the group's queue.
    if (fds[1].revents) return;
    if (count == 3 && (fds[2].revents & (POLLPRI | POLLERR))) {
      std::lock_guard guard(held_lock);
      mounts_changed = true;
      housekeeper_cv.notify_one();
    }
    if (!(fds[0].revents & POLLIN)) continue;
    // Reads until the queue is empty (EAGAIN), which needs a non-blocking group: otherwise the
    // last read would hang and neither a wake-up nor a mount change would be seen.
    for (;;) {
      const ssize_t n = ::read(fan_fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0 || !HandleEvents(buffer, n)) {
        // `errno` still belongs to the read here, as HandleEvents does not run when the read
        // failed. An end of file or an unknown version has no error of its own and becomes EIO.
        ReportBroken(n < 0 ? errno : EIO);
        return;
      }
    }
  }
}

void Filter::Impl::ReportBroken(int error) {
  // The exchange lets only the first caller through, so the handler is told once.
  if (broken.exchange(true)) return;
  // Told from a thread of its own: the reader must never wait for anyone.
  std::thread([this, error] {
    if (handler.broken) handler.broken(error);
  }).detach();
}

void Filter::ExemptProcess(pid_t pid) {
  std::unique_lock guard(impl_->exempt_lock);
  impl_->exempt.insert(pid);
}

void Filter::ExemptChildrenOf(pid_t parent) {
  std::unique_lock guard(impl_->exempt_lock);
  impl_->exempt_parents.insert(parent);
  ++impl_->exempt_parents_changes;
}

void Filter::UnexemptProcess(pid_t pid) {
  std::unique_lock guard(impl_->exempt_lock);
  // Takes away the exemption by pid only; a child of an exempt parent stays exempt through
  // IsExempt's parent lookup.
  impl_->exempt.erase(pid);
}

}  // namespace platform::fsfilter
