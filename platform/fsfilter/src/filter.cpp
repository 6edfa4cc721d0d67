#include "platform/fsfilter/filter.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/logging.h"

#ifndef FAN_MARK_EVICTABLE
#define FAN_MARK_EVICTABLE 0x00000200
#endif

namespace platform::fsfilter {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPermissionMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

std::int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint64_t KernelMask(std::uint32_t events) {
  std::uint64_t mask = 0;
  if (events & events::kOpen) mask |= FAN_OPEN_PERM;
  if (events & events::kExecute) mask |= FAN_OPEN_EXEC_PERM;
  if (events & events::kCloseWrite) mask |= FAN_CLOSE_WRITE;
  return mask;
}

const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("fsfilter");
  return log;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request

Request::Request(RequestKind kind, std::uint64_t id, int fd, pid_t pid, Clock::time_point arrival,
                 Clock::time_point deadline)
    : kind_(kind), id_(id), fd_(fd), pid_(pid), arrival_(arrival), deadline_ns_(Ticks(deadline)) {}

Request::~Request() = default;

const std::string& Request::path() {
  if (!have_path_ && fd_) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
    if (n > 0) path_.assign(buffer.data(), static_cast<std::size_t>(n));
    have_path_ = true;
  }
  return path_;
}

bool Request::identity(FileIdentity& out) {
  if (identity_state_ == 0) identity_state_ = fd_ && IdentityOf(fd_.get(), identity_) ? 1 : -1;
  if (identity_state_ < 0) return false;
  out = identity_;
  return true;
}

bool Request::CurrentIdentity(FileIdentity& out) const { return fd_ && IdentityOf(fd_.get(), out); }

Clock::time_point Request::deadline() const {
  return Clock::time_point(std::chrono::nanoseconds(deadline_ns_.load()));
}

// ---------------------------------------------------------------------------
// Filter

struct Filter::Impl {
  struct Watch {
    std::string path;
    bool mount;
  };

  Options options;
  UniqueFd fan_fd;
  UniqueFd wake_fd;
  UniqueFd mounts_fd;
  pid_t self = ::getpid();

  mutable std::mutex watch_lock;
  std::vector<Watch> watches;
  std::uint32_t events = 0;
  bool suspended = false;
  std::vector<Mount> known_mounts;

  Handler handler;
  VerdictCache cache;
  std::atomic<bool> evictable{true};

  mutable std::shared_mutex exempt_lock;
  std::unordered_set<pid_t> exempt;
  std::unordered_set<pid_t> exempt_parents;
  std::atomic<std::uint64_t> exempt_parents_changes{0};
  // The reader's own memory of processes found not to be children of an
  // exempt parent, with when it looked (a program making many files asks
  // again and again). Such a process cannot become one: only a pid used
  // again could, which needs every pid used once in between, and then the
  // worst is a product process held like any other for that short while.
  // A process found to be a child is looked up every time.
  std::unordered_map<pid_t, std::int64_t> not_children;
  std::uint64_t not_children_changes = 0;
  static constexpr std::chrono::milliseconds kNotChildTime{250};
  static constexpr std::size_t kNotChildrenKept = 1024;

  mutable std::mutex queue_lock;
  std::condition_variable queue_cv;
  std::deque<std::shared_ptr<Request>> queue;       // accesses and new mounts
  std::deque<std::shared_ptr<Request>> background;  // close-after-write notices
  std::size_t background_running = 0;               // notices taken by an interceptor thread
  std::condition_variable background_cv;            // for the check threads
  bool stopping = false;

  // Who serves what: an interceptor thread takes accesses, and notices too
  // when there are no check threads; a check thread takes notices only.
  enum class Role { kInterceptor, kCheck };
  bool check_threads() const { return options.check_threads > 0; }
  // Until then the interceptor threads help the check threads (all but
  // one, at normal priority): an access had to be scanned while written
  // files waited for their check, so the checks, starved of idle
  // processors, fall behind the programs that read those files.
  std::atomic<std::int64_t> help_until_ns{0};
  static constexpr std::chrono::seconds kHelpTime{1};
  bool helping() const { return help_until_ns.load(std::memory_order_relaxed) > Ticks(Clock::now()); }

  // The files (device, inode) that threads check now: how many threads, how
  // many of them do a check that accesses wait for (an access's own check, or
  // a written file's check at normal priority) rather than scanning at once,
  // and the content the last of them checks.
  struct Checking {
    unsigned threads = 0;
    unsigned waited_for = 0;
    FileIdentity content;
  };
  mutable std::mutex checking_lock;
  std::condition_variable checking_cv;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Checking> checking;

  mutable std::mutex held_lock;
  std::condition_variable housekeeper_cv;
  std::unordered_map<std::uint64_t, std::shared_ptr<Request>> held;
  bool housekeeper_stop = false;
  bool mounts_changed = false;
  std::function<void(std::size_t)> watchdog_hook;  // tests only

  std::thread reader;
  std::thread housekeeper;
  std::vector<std::thread> workers;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> broken{false};

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::int64_t> deadline_ms{0};
  std::atomic<std::uint64_t> received{0}, from_cache{0}, overflow{0}, late{0}, exempted{0}, denied{0},
      notifications{0}, lost{0};

  explicit Impl(const Options& o) : options(o), cache(o.cache_limit), deadline_ms(o.deadline.count()) {}

  // Watches ----------------------------------------------------------------

  Status MarkWatch(const Watch& w, unsigned action, std::uint64_t mask) const {
    if (mask == 0) return status::kSuccess;
    unsigned flags = action | (w.mount ? FAN_MARK_MOUNT : 0u);
    if (!w.mount) mask |= FAN_EVENT_ON_CHILD;
    if (::fanotify_mark(fan_fd.get(), flags, mask, AT_FDCWD, w.path.c_str()) != 0) {
      if (action == FAN_MARK_REMOVE && errno == ENOENT) return status::kSuccess;
      return StatusFromErrno(errno);
    }
    return status::kSuccess;
  }

  Status AddWatch(Watch w) {
    std::lock_guard guard(watch_lock);
    for (const Watch& existing : watches)
      if (existing.path == w.path && existing.mount == w.mount) return status::kSuccess;
    if (!suspended) {
      const Status s = MarkWatch(w, FAN_MARK_ADD, KernelMask(events));
      if (s != status::kSuccess) return s;
    }
    watches.push_back(std::move(w));
    return status::kSuccess;
  }

  // Verdicts ---------------------------------------------------------------

  void Respond(const Request& r, Verdict verdict) const {
    struct fanotify_response response {};
    response.fd = r.fd();
    response.response = verdict == Verdict::kAllow ? FAN_ALLOW : FAN_DENY;
    // ENOENT: the kernel no longer waits for it (the opener was killed).
    [[maybe_unused]] ssize_t n = ::write(fan_fd.get(), &response, sizeof response);
  }

  void Release(const Request& r) {
    std::lock_guard guard(held_lock);
    held.erase(r.id());
  }

  // The kernel stops asking about the file until it is modified. The identity
  // is compared once more after the mark is set: a change during the scan
  // takes the mark away again, and so does a cache flush since `generation`
  // (one that came before the mark was set did not take it away).
  bool IgnoreUntilModified(Request& r, std::uint64_t generation) {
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

  void RemoveIgnore(int fd) const {
    ::fanotify_mark(fan_fd.get(), FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, kPermissionMask, fd, nullptr);
  }

  // Counters are counted before the answer goes out (see AllowNow).
  bool Answer(Request& r, Verdict verdict, bool cache_it, std::uint64_t generation,
              std::atomic<std::uint64_t>* counted = nullptr) {
    if (!r.needs_verdict() || r.answered_.exchange(true)) return false;
    if (cache_it && verdict == Verdict::kAllow && IgnoreUntilModified(r, generation)) {
      FileIdentity id;
      if (r.identity(id)) cache.Insert(id, generation);
    }
    if (verdict == Verdict::kDeny) denied.fetch_add(1, std::memory_order_relaxed);
    if (counted) counted->fetch_add(1, std::memory_order_relaxed);
    Respond(r, verdict);
    Release(r);
    return true;
  }

  // Allows without caching; used for overflow, deadlines and the stop.
  // `counted`, when given, is counted before the answer goes out, so whoever
  // sees the access allowed sees it counted too.
  bool AllowNow(Request& r, std::atomic<std::uint64_t>* counted = nullptr) {
    if (!r.needs_verdict() || r.answered_.exchange(true)) return false;
    if (counted) counted->fetch_add(1, std::memory_order_relaxed);
    Respond(r, Verdict::kAllow);
    Release(r);
    return true;
  }

  // On the reader only (the memory of non-children is its own).
  bool IsExempt(pid_t pid) {
    if (pid == self) return true;
    std::shared_lock guard(exempt_lock);
    if (exempt.count(pid) != 0) return true;
    if (exempt_parents.empty()) return false;
    const std::int64_t now = Ticks(Clock::now());
    const std::uint64_t changes = exempt_parents_changes.load();
    if (changes != not_children_changes) {
      not_children.clear();
      not_children_changes = changes;
    }
    const auto known = not_children.find(pid);
    if (known != not_children.end() &&
        now - known->second < std::chrono::duration_cast<std::chrono::nanoseconds>(kNotChildTime).count())
      return false;
    if (exempt_parents.count(ParentOf(pid)) != 0) {
      if (known != not_children.end()) not_children.erase(known);
      return true;
    }
    if (not_children.size() >= kNotChildrenKept) not_children.clear();
    not_children[pid] = now;
    return false;
  }

  // The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ...";
  // the name may hold spaces and parentheses), 0 when it cannot be read.
  static pid_t ParentOf(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* end = std::strrchr(text, ')');
    int parent = 0;
    if (!end || std::sscanf(end + 1, " %*c %d", &parent) != 1) return 0;
    return static_cast<pid_t>(parent);
  }

  // Reader -----------------------------------------------------------------

  void Enqueue(std::shared_ptr<Request> r) {
    const bool permission = r->needs_verdict();
    {
      std::lock_guard guard(queue_lock);
      auto& target = r->kind() == RequestKind::kCloseWrite ? background : queue;
      if (target.size() < options.queue_limit && !stopping) {
        if (permission) {
          std::lock_guard held_guard(held_lock);
          held.emplace(r->id(), r);
        }
        const bool notice = &target == &background;
        target.push_back(std::move(r));
        if (notice && check_threads()) background_cv.notify_one();
        else queue_cv.notify_one();
        return;
      }
    }
    if (permission) {
      r->answered_ = true;
      if (!stopping_now()) overflow.fetch_add(1, std::memory_order_relaxed);
      Respond(*r, Verdict::kAllow);
    } else if (r->kind() == RequestKind::kCloseWrite) {
      // Too many written files to check them all: this one is checked at
      // its next open; only what it was known as is forgotten here.
      Forget(*r);
    } else {
      lost.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A file written to: the kernel asks about it again, the cache forgets it.
  void Forget(Request& r) {
    RemoveIgnore(r.fd());
    FileIdentity id;
    if (r.identity(id)) cache.EraseChanged(id);
  }

  // Returns false when the queue cannot be read any more.
  bool HandleEvents(const char* buffer, ssize_t length) {
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      if (event->vers != FANOTIFY_METADATA_VERSION) return false;
      if (event->mask & FAN_Q_OVERFLOW) {
        lost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (event->fd < 0) continue;
      const bool permission = event->mask & kPermissionMask;
      const pid_t pid = event->pid;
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
      if (event->mask & FAN_OPEN_EXEC_PERM) kind = RequestKind::kExecute;
      else if (event->mask & FAN_OPEN_PERM) kind = RequestKind::kOpen;
      else if (!(event->mask & FAN_CLOSE_WRITE)) {
        ::close(event->fd);
        continue;
      }
      if (permission) received.fetch_add(1, std::memory_order_relaxed);
      auto r = std::shared_ptr<Request>(
          new Request(kind, next_id.fetch_add(1), event->fd, pid, now, now + std::chrono::milliseconds(deadline_ms.load())));
      if (permission && Quick(*r)) continue;
      Enqueue(std::move(r));
    }
    return true;
  }

  // The handler's answer on the reader; false when it leaves the access to
  // an interceptor thread.
  bool Quick(Request& r) {
    if (!handler.quick) return false;
    try {
      r.generation_ = cache.generation();
      return handler.quick(r) && r.answered();
    } catch (...) {
      return r.answered();
    }
  }

  void ReaderLoop() {
    alignas(fanotify_event_metadata) static thread_local char buffer[64 * 1024];
    pollfd fds[3] = {{fan_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}, {mounts_fd.get(), POLLPRI, 0}};
    const nfds_t count = mounts_fd ? 3 : 2;
    for (;;) {
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) return;
      if (count == 3 && (fds[2].revents & (POLLPRI | POLLERR))) {
        std::lock_guard guard(held_lock);
        mounts_changed = true;
        housekeeper_cv.notify_one();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::read(fan_fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0 || !HandleEvents(buffer, n)) {
          ReportBroken(n < 0 ? errno : EIO);
          return;
        }
      }
    }
  }

  void ReportBroken(int error) {
    if (broken.exchange(true)) return;
    // Told from a thread of its own: the reader must never wait for anyone.
    std::thread([this, error] {
      if (handler.broken) handler.broken(error);
    }).detach();
  }

  // Interceptor threads ----------------------------------------------------

  // An interceptor thread takes accesses first; without check threads, a
  // notice when no access waits, and on all threads but one, which stays
  // free for the next access. Notices left at the stop are dropped.
  std::shared_ptr<Request> Next(Role role) {
    std::unique_lock guard(queue_lock);
    if (role == Role::kCheck) {
      background_cv.wait(guard, [&] { return stopping || !background.empty(); });
      if (stopping) return nullptr;
      std::shared_ptr<Request> r = std::move(background.front());
      background.pop_front();
      return r;
    }
    const std::size_t all_but_one = std::max(1u, options.threads) - (options.threads > 1 ? 1 : 0);
    queue_cv.wait(guard, [&] {
      const std::size_t limit = !check_threads() || helping() ? all_but_one : 0;
      return stopping || !queue.empty() || (!background.empty() && background_running < limit);
    });
    if (queue.empty() && stopping) return nullptr;
    auto& source = !queue.empty() ? queue : background;
    if (&source == &background) ++background_running;
    std::shared_ptr<Request> r = std::move(source.front());
    source.pop_front();
    return r;
  }

  void BackgroundDone() {
    {
      std::lock_guard guard(queue_lock);
      --background_running;
    }
    queue_cv.notify_one();
  }

  // Marks the file as checked by this thread; false when another thread
  // checks it already. With `wait` (an access), first waits (up to `until`)
  // for a check that accesses wait for, and the file is then not marked; a
  // check that accesses do not wait for is joined instead: this thread checks
  // it too, and later accesses wait for this one. Without `wait` (a written
  // file), a check of other content (an access answered just before the
  // write, whose thread has not yet left) is joined too.
  bool BeginCheck(const FileIdentity& id, bool wait, bool waited_for, Clock::time_point until) {
    const auto key = std::make_pair(id.device, id.inode);
    std::unique_lock guard(checking_lock);
    auto it = checking.find(key);
    if (it == checking.end()) {
      checking.emplace(key, Checking{1, waited_for ? 1u : 0u, id});
      return true;
    }
    if (!wait) {
      if (it->second.content.SameContent(id)) return false;
      ++it->second.threads;
      if (waited_for) ++it->second.waited_for;
      it->second.content = id;
      return true;
    }
    if (it->second.waited_for == 0) {
      ++it->second.threads;
      it->second.waited_for = 1;
      it->second.content = id;
      return true;
    }
    checking_cv.wait_until(guard, until, [&] {
      const auto now = checking.find(key);
      return now == checking.end() || now->second.waited_for == 0;
    });
    return false;
  }

  void EndCheck(const FileIdentity& id, bool waited_for) {
    {
      std::lock_guard guard(checking_lock);
      const auto it = checking.find(std::make_pair(id.device, id.inode));
      if (it != checking.end()) {
        if (waited_for && it->second.waited_for > 0) --it->second.waited_for;
        if (--it->second.threads == 0) checking.erase(it);
      }
    }
    checking_cv.notify_all();
  }

  void CallHandler(Request& r) {
    if (!handler.request) return;
    try {
      handler.request(r);
    } catch (...) {
      // The handler's own failure never leaves the access waiting.
    }
  }

  // Interceptor threads help with written files for a while (see helping).
  void StartHelping() {
    if (!check_threads() || helping()) return;
    {
      std::lock_guard guard(queue_lock);
      if (background.empty()) return;
      help_until_ns = Ticks(Clock::now() + kHelpTime);
    }
    queue_cv.notify_all();
  }

  void Process(Request& r, Role role) {
    FileIdentity id;
    const bool known = r.kind() != RequestKind::kMount && r.identity(id);
    if (r.kind() == RequestKind::kCloseWrite) {
      Forget(r);
      r.generation_ = cache.generation();
      // Nothing to check when the file is known clean already or another
      // thread checks it (an access to it).
      // A check at normal priority is waited for by the accesses to it.
      const bool waited_for = role == Role::kInterceptor;
      if (known && !cache.Contains(id) && BeginCheck(id, false, waited_for, {})) {
        CallHandler(r);
        EndCheck(id, waited_for);
      }
      notifications.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (r.kind() == RequestKind::kMount) {
      CallHandler(r);
      notifications.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::uint64_t generation = cache.generation();
    if (known && cache.Contains(id)) {
      Answer(r, Verdict::kAllow, true, generation, &from_cache);
      return;
    }
    // A thread that checks the same file now (after its close, or for
    // another access) is waited for: its verdict may answer this one too.
    const bool mine = known && BeginCheck(id, true, true, r.deadline());
    if (known && !mine) {
      generation = cache.generation();
      if (cache.Contains(id)) {
        Answer(r, Verdict::kAllow, true, generation, &from_cache);
        return;
      }
    }
    r.generation_ = generation;
    StartHelping();
    CallHandler(r);
    if (mine) EndCheck(id, true);
    AllowNow(r);
  }

  void WorkerLoop(Role role) {
    if (role == Role::kCheck) {
      // Checks of written files wait for idle processors; nothing fails
      // without it.
      sched_param param{};
      [[maybe_unused]] const int rc = ::sched_setscheduler(0, SCHED_IDLE, &param);
    }
    if (handler.thread_started) handler.thread_started();
    while (std::shared_ptr<Request> r = Next(role)) {
      if (!stopping_now()) Process(*r, role);
      else AllowNow(*r);
      if (role == Role::kInterceptor && r->kind() == RequestKind::kCloseWrite) BackgroundDone();
    }
    if (handler.thread_stopped) handler.thread_stopped();
  }

  bool stopping_now() {
    std::lock_guard guard(queue_lock);
    return stopping;
  }

  // Housekeeper: deadlines, the log of allowed-without-scan answers, new mounts.

  // A request is taken for late only under the lock that Yield takes, with
  // its deadline looked at once more: a yield that came after the request
  // was found overdue keeps it held, one that comes after it was taken
  // finds it answered.
  void AnswerOverdue() {
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Request>> overdue;
    {
      std::lock_guard guard(held_lock);
      for (const auto& [id, r] : held)
        if (r->deadline() <= now) overdue.push_back(r);
    }
    if (watchdog_hook) watchdog_hook(overdue.size());
    for (const auto& r : overdue) {
      {
        std::lock_guard guard(held_lock);
        if (r->deadline() > now || r->answered_.exchange(true)) continue;
      }
      late.fetch_add(1, std::memory_order_relaxed);
      Respond(*r, Verdict::kAllow);
      Release(*r);
    }
  }

  bool Yield(Request& r, std::chrono::milliseconds time) {
    const std::int64_t wanted = Ticks(Clock::now() + time);
    std::lock_guard guard(held_lock);
    if (!r.needs_verdict() || r.answered()) return false;
    if (r.deadline_ns_.load() < wanted) r.deadline_ns_.store(wanted);
    return true;
  }

  void HandleMountChanges() {
    if (!mounts_fd) return;
    std::string text;
    char chunk[8192];
    ssize_t n;
    std::size_t offset = 0;
    while ((n = ::pread(mounts_fd.get(), chunk, sizeof chunk, static_cast<off_t>(offset))) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      offset += static_cast<std::size_t>(n);
    }
    std::vector<Mount> now = ParseMountInfo(text);
    std::vector<Mount> appeared;
    {
      std::lock_guard guard(watch_lock);
      for (const Mount& m : now) {
        const bool known = std::any_of(known_mounts.begin(), known_mounts.end(),
                                       [&](const Mount& k) { return k.id == m.id; });
        if (!known) appeared.push_back(m);
      }
      known_mounts = now;
    }
    for (const Mount& m : appeared) {
      if (!handler.watch_new_mount || !handler.watch_new_mount(m)) continue;
      if (AddWatch(Watch{m.mount_point, true}) != status::kSuccess) continue;
      auto r = std::shared_ptr<Request>(new Request(RequestKind::kMount, next_id.fetch_add(1), -1, 0, Clock::now(),
                                                    Clock::now()));
      r->path_ = m.mount_point;
      r->have_path_ = true;
      Enqueue(std::move(r));
    }
  }

  void HousekeeperLoop() {
    std::uint64_t logged_overflow = 0, logged_late = 0, logged_lost = 0;
    Clock::time_point last_log = Clock::now();
    std::unique_lock guard(held_lock);
    while (!housekeeper_stop) {
      housekeeper_cv.wait_for(guard, std::chrono::milliseconds(50));
      if (housekeeper_stop) break;
      const bool mounts = std::exchange(mounts_changed, false);
      guard.unlock();
      AnswerOverdue();
      if (mounts) HandleMountChanges();
      if (Clock::now() - last_log >= std::chrono::seconds(1)) {
        last_log = Clock::now();
        const std::uint64_t o = overflow.load(), l = late.load(), d = lost.load();
        if (o != logged_overflow)
          NORVA_LOG(Log(), logging::levels::warning, "Filter",
                    (o - logged_overflow) << " accesses allowed without a scan: the request queue was full");
        if (l != logged_late)
          NORVA_LOG(Log(), logging::levels::warning, "Filter",
                    (l - logged_late) << " accesses allowed without a verdict at their deadline");
        if (d != logged_lost)
          NORVA_LOG(Log(), logging::levels::warning, "Filter",
                    (d - logged_lost) << " notices lost: a queue was full");
        logged_overflow = o, logged_late = l, logged_lost = d;
      }
      guard.lock();
    }
  }
};

std::unique_ptr<Filter> Filter::Open(const Options& options) {
  auto impl = std::make_unique<Impl>(options);
  impl->events = options.events;
  const unsigned base = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK;
  const unsigned event_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  impl->fan_fd.reset(::fanotify_init(base | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS, event_flags));
  if (!impl->fan_fd && errno == EPERM) impl->fan_fd.reset(::fanotify_init(base, event_flags));
  if (!impl->fan_fd) {
    const int e = errno;
    const Status s = e == EPERM ? status::kAccessDenied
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

Filter::~Filter() { Stop(); }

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
  const std::uint64_t old_mask = KernelMask(impl_->events), new_mask = KernelMask(events);
  Status result = status::kSuccess;
  if (!impl_->suspended) {
    for (const Impl::Watch& w : impl_->watches) {
      const Status added = impl_->MarkWatch(w, FAN_MARK_ADD, new_mask & ~old_mask);
      const Status removed = impl_->MarkWatch(w, FAN_MARK_REMOVE, old_mask & ~new_mask);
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

void Filter::Start(Handler handler) {
  Impl& d = *impl_;
  if (d.started) return;
  d.started = true;
  d.handler = std::move(handler);
  d.housekeeper = std::thread([&d] { d.HousekeeperLoop(); });
  for (unsigned i = 0; i < std::max(1u, d.options.threads); ++i)
    d.workers.emplace_back([&d] { d.WorkerLoop(Impl::Role::kInterceptor); });
  for (unsigned i = 0; i < d.options.check_threads; ++i) d.workers.emplace_back([&d] { d.WorkerLoop(Impl::Role::kCheck); });
  d.reader = std::thread([&d] { d.ReaderLoop(); });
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

Status Filter::Suspend(bool suspend) {
  Impl& d = *impl_;
  std::lock_guard guard(d.watch_lock);
  if (d.suspended == suspend) return status::kSuccess;
  Status result = status::kSuccess;
  for (const Impl::Watch& w : d.watches) {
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

void Filter::SetDeadline(std::chrono::milliseconds deadline) { impl_->deadline_ms = deadline.count(); }

bool Filter::Yield(Request& request, std::chrono::milliseconds time) { return impl_->Yield(request, time); }

void Filter::SetWatchdogHookForTesting(std::function<void(std::size_t)> hook) {
  impl_->watchdog_hook = std::move(hook);
}

Status Filter::FlushCache() {
  Impl& d = *impl_;
  d.cache.Flush();
  std::lock_guard guard(d.watch_lock);
  // Flushing the inode marks takes the folder watches too: they come back.
  if (::fanotify_mark(d.fan_fd.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) return StatusFromErrno(errno);
  if (!d.suspended)
    for (const Impl::Watch& w : d.watches)
      if (!w.mount) d.MarkWatch(w, FAN_MARK_ADD, KernelMask(d.events));
  return status::kSuccess;
}

std::uint64_t Filter::cache_generation() const { return impl_->cache.generation(); }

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
  impl_->exempt.erase(pid);
}

Filter::Counters Filter::counters() const {
  const Impl& d = *impl_;
  Counters c;
  c.received = d.received.load();
  c.from_cache = d.from_cache.load();
  c.overflow = d.overflow.load();
  c.late = d.late.load();
  c.exempt = d.exempted.load();
  c.denied = d.denied.load();
  c.notifications = d.notifications.load();
  c.lost = d.lost.load();
  {
    std::lock_guard guard(d.queue_lock);
    c.queued = d.queue.size() + d.background.size();
  }
  {
    std::lock_guard guard(d.held_lock);
    c.held = d.held.size();
  }
  {
    std::lock_guard guard(d.checking_lock);
    c.checking = d.checking.size();
  }
  return c;
}

}  // namespace platform::fsfilter
