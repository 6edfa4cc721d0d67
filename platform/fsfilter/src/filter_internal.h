// What the parts of the file filter share: its state and the helpers of its
// threads. Private to platform_fsfilter.
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fsfilter/filter.h"

namespace platform::fsfilter {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kPermissionMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

inline std::int64_t Ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline std::uint64_t KernelMask(std::uint32_t events) {
  std::uint64_t mask = 0;
  if (events & events::kOpen) mask |= FAN_OPEN_PERM;
  if (events & events::kExecute) mask |= FAN_OPEN_EXEC_PERM;
  if (events & events::kCloseWrite) mask |= FAN_CLOSE_WRITE;
  return mask;
}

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

  bool taken_over = false;
  std::uint64_t orphaned = 0;

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::int64_t> deadline_ms{0};
  std::atomic<std::uint64_t> received{0}, from_cache{0}, overflow{0}, late{0}, exempted{0}, denied{0}, notifications{0},
      lost{0};

  explicit Impl(const Options& o) : options(o), cache(o.cache_limit), deadline_ms(o.deadline.count()) {}

  // Watches and their marks (filter_watches.cpp).
  Status MarkWatch(const Watch& w, unsigned action, std::uint64_t mask) const;
  Status AddWatch(Watch w);

  // Verdicts and the verdict cache's marks (filter_verdicts.cpp).
  void Respond(const Request& r, Verdict verdict) const;
  void Release(const Request& r);
  bool IgnoreUntilModified(Request& r, std::uint64_t generation);
  void RemoveIgnore(int fd) const;
  bool Answer(Request& r, Verdict verdict, bool cache_it, std::uint64_t generation,
              std::atomic<std::uint64_t>* counted = nullptr);
  bool AllowNow(Request& r, std::atomic<std::uint64_t>* counted = nullptr);
  void Forget(Request& r);

  // The reader and exempt processes (filter_reader.cpp).
  bool IsExempt(pid_t pid);
  static pid_t ParentOf(pid_t pid);
  bool HandleEvents(const char* buffer, ssize_t length);
  bool Quick(Request& r);
  void ReaderLoop();
  void ReportBroken(int error);

  // The queues, the interceptor and check threads (filter_threads.cpp).
  void Enqueue(std::shared_ptr<Request> r);
  std::shared_ptr<Request> Next(Role role);
  void BackgroundDone();
  bool BeginCheck(const FileIdentity& id, bool wait, bool waited_for, Clock::time_point until);
  void EndCheck(const FileIdentity& id, bool waited_for);
  void CallHandler(Request& r);
  void StartHelping();
  void Process(Request& r, Role role);
  void WorkerLoop(Role role);
  bool stopping_now();

  // The watchdog: deadlines, the log of answers without a scan, new mounts
  // (filter_housekeeper.cpp).
  void AnswerOverdue();
  bool Yield(Request& r, std::chrono::milliseconds time);
  void HandleMountChanges();
  void HousekeeperLoop();
};

// Taking a group over (filter_handover.cpp): the group the service offers
// (none when it offers none); the accesses a dead reader took, denied; what
// is still queued, allowed.
UniqueFd ReceiveGroup();
// The parent of process `pid`; 0 when it cannot be read (filter_reader.cpp).
pid_t ParentOfProcess(pid_t pid);
std::uint64_t DenyOrphanedRequests(int group);
void DrainGroup(int group);
// Removes every mark of the group: of mounts, file systems and inodes.
void ForgetMarks(int group);

}  // namespace platform::fsfilter
