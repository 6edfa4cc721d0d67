// The file filter: opening it, starting and stopping its threads.
#include "platform/fsfilter/filter.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filter_internal.h"

namespace platform::fsfilter {

std::unique_ptr<Filter> Filter::Open(const Options& options) {
  auto impl = std::make_unique<Impl>(options);
  impl->events = options.events;
  const unsigned base = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK;
  const unsigned event_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  if (options.take_over) impl->fan_fd = ReceiveGroup();
  if (impl->fan_fd) {
    // Nothing is read before the dead reader's accesses are answered: the
    // kernel would take this filter's descriptor numbers for theirs.
    impl->taken_over = true;
    impl->orphaned = DenyOrphanedRequests(impl->fan_fd.get());
  } else {
    impl->fan_fd.reset(::fanotify_init(base | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS, event_flags));
    if (!impl->fan_fd && errno == EPERM) impl->fan_fd.reset(::fanotify_init(base, event_flags));
  }
  if (!impl->fan_fd) {
    const int e = errno;
    const Status s = e == EPERM                     ? status::kAccessDenied
                     : (e == EINVAL || e == ENOSYS) ? status::kNotSupported
                                                    : StatusFromErrno(e);
    throw FilterError(s, std::string("fanotify_init: ") + std::strerror(e));
  }
  impl->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake_fd) throw FilterError(StatusFromErrno(errno), std::string("eventfd: ") + std::strerror(errno));
  impl->mounts_fd.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  impl->known_mounts = ReadMounts();
  return std::unique_ptr<Filter>(new Filter(std::move(impl)));
}

Filter::Filter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Filter::~Filter() {
  Stop();
  // A filter never started may have marked what it was to watch.
  if (!impl_->started) ForgetMarks(impl_->fan_fd.get());
}

void Filter::Start(Handler handler) {
  Impl& d = *impl_;
  if (d.started) return;
  d.started = true;
  d.handler = std::move(handler);
  d.housekeeper = std::thread([&d] { d.HousekeeperLoop(); });
  for (unsigned i = 0; i < std::max(1u, d.options.threads); ++i)
    d.workers.emplace_back([&d] { d.WorkerLoop(Impl::Role::kInterceptor); });
  for (unsigned i = 0; i < d.options.check_threads; ++i)
    d.workers.emplace_back([&d] { d.WorkerLoop(Impl::Role::kCheck); });
  d.reader = std::thread([&d] { d.ReaderLoop(); });
  // The dead filter's cached verdicts (ignore marks) go: its bases may not
  // be these.
  if (d.taken_over) FlushCache();
}

void Filter::Stop() {
  Impl& d = *impl_;
  if (!d.started || d.stopped) return;
  d.stopped = true;
  {
    // No new events; what the kernel already queued is still read and allowed.
    std::lock_guard guard(d.watch_lock);
    if (!d.suspended)
      for (const Impl::Watch& w : d.watches) d.MarkWatch(w, FAN_MARK_REMOVE, KernelMask(events::kAll));
    d.suspended = true;
    // The group may outlive this process, with the marks of a filter it was
    // taken over from too: none may stay without a reader.
    ForgetMarks(d.fan_fd.get());
  }
  {
    std::lock_guard guard(d.queue_lock);
    d.stopping = true;
  }
  d.queue_cv.notify_all();
  d.background_cv.notify_all();
  for (std::thread& t : d.workers) t.join();
  d.workers.clear();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(d.wake_fd.get(), &one, sizeof one);
  d.reader.join();
  // The group may outlive this process (another keeps it): what the kernel
  // queued before the marks went is allowed here, not left waiting.
  DrainGroup(d.fan_fd.get());
  {
    std::lock_guard guard(d.held_lock);
    d.housekeeper_stop = true;
  }
  d.housekeeper_cv.notify_all();
  d.housekeeper.join();
  // Whatever is still held (queued past the workers' end) is allowed.
  std::vector<std::shared_ptr<Request>> rest;
  {
    std::lock_guard guard(d.queue_lock);
    rest.assign(d.queue.begin(), d.queue.end());
    d.queue.clear();
    d.background.clear();
  }
  {
    std::lock_guard guard(d.held_lock);
    for (auto& [id, r] : d.held) rest.push_back(r);
  }
  for (auto& r : rest) d.AllowNow(*r);
}

}  // namespace platform::fsfilter
