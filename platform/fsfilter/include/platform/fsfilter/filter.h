// The on-access file filter on Linux fanotify: the kernel stops an open (or
// the open of a program to run) until the filter answers with a verdict, and
// tells it when a file written to has been closed.
//
//   auto filter = platform::fsfilter::Filter::Open({});     // FilterError when the kernel refuses
//   filter->WatchMount("/srv");                               // every file of that mount
//   filter->Start({.request = [&](Request& r) {
//     filter->Answer(r, clean ? Verdict::kAllow : Verdict::kDeny, /*cache=*/clean);
//   }});
//
// Threads: one reader takes the kernel's events and hands them to a bounded
// queue served by the interceptor threads, which run the handler; a watchdog
// answers every request that is still held at its deadline. A request is
// answered exactly once; the answers that come later are dropped. Requests of
// exempt processes (this process always) are allowed by the reader at once, so
// the product never waits for itself. When the queue is full a request is
// allowed at once without a scan (the overflow verdict). Stopping the filter
// allows whatever is still held or queued; the end of this process lets the
// kernel allow it, unless another process keeps the kernel's group (below).
//
// Taking over: the main service keeps a duplicate of its worker's group
// (TakeGroupOf), so that when the worker dies the marks stay and the
// accesses the kernel holds in its queue wait for the next worker, whose
// filter takes the group over (Options::take_over, GroupOffer). The
// accesses the dead reader had already taken can no longer be scanned: the
// next filter denies them (Counters::taken_over) before it reads anything.
//
// A cached verdict: the file's identity (device, inode, change time, size)
// goes into the verdict cache under the current cache generation, and an
// ignore mark tells the kernel not to ask again until the file is modified.
// Close-after-write notices wait in a queue of their own, so that a handler
// may check a new file before anyone opens it and Remember it (when that
// queue is full, a written file is only forgotten, and checked at its next
// open). They are served by check threads of their own, which run at the
// lowest processor priority (SCHED_IDLE) so that no access and no other
// program waits for a processor behind them, and by the interceptor threads
// when no access waits, all but one of them: always without check threads,
// else for a second after an access had to be scanned while written files
// waited (the check threads, starved on a busy machine, fall behind the
// programs that read those files). An access to a file that an interceptor
// thread checks at that moment waits for that check instead of making
// another; a file that a check thread checks is scanned for the access at
// once (that check may wait long for a processor).
// An access the handler's `quick` answers is answered by the reader, without
// waiting for an interceptor thread.
// FlushCache forgets both (after a bases reload or a settings change). The
// reader and the watchdog never open a file and never log (the handler's
// `quick` aside, which must not wait either), so an access of this process
// can never wait for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/fd.h"
#include "platform/fsfilter/mounts.h"
#include "platform/fsfilter/verdict_cache.h"
#include "platform/types.h"

namespace platform::fsfilter {

// What the filter intercepts (bits).
namespace events {
inline constexpr std::uint32_t kOpen = 1;        // opens wait for a verdict
inline constexpr std::uint32_t kExecute = 2;     // opens of programs to run wait for a verdict
inline constexpr std::uint32_t kCloseWrite = 4;  // a file written to was closed (no verdict)
inline constexpr std::uint32_t kAll = kOpen | kExecute | kCloseWrite;
}  // namespace events

enum class RequestKind {
  kOpen,        // a verdict is awaited
  kExecute,     // a verdict is awaited
  kCloseWrite,  // notification only
  kMount,       // a watched mount appeared (path is its mount point)
};

enum class Verdict { kAllow, kDeny };

class FilterError : public std::runtime_error {
 public:
  FilterError(Status status, const std::string& what) : std::runtime_error(what), status_(status) {}
  Status status() const { return status_; }

 private:
  Status status_;
};

// One intercepted access. The descriptor is the kernel's: open for reading,
// and reading through it is never intercepted.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  RequestKind kind() const { return kind_; }
  bool needs_verdict() const { return kind_ == RequestKind::kOpen || kind_ == RequestKind::kExecute; }
  std::uint64_t id() const { return id_; }
  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }
  // The file's path as this process sees it (the mount point for kMount);
  // " (deleted)" ends the path of a file removed since.
  const std::string& path();
  // The file's identity when it was asked for first; false when fstat failed.
  bool identity(FileIdentity& out);
  // The identity as it is now.
  bool CurrentIdentity(FileIdentity& out) const;
  std::chrono::steady_clock::time_point arrival() const { return arrival_; }
  std::chrono::steady_clock::time_point deadline() const;
  bool answered() const { return answered_.load(); }

 private:
  friend class Filter;
  Request(RequestKind kind, std::uint64_t id, int fd, pid_t pid, std::chrono::steady_clock::time_point arrival,
          std::chrono::steady_clock::time_point deadline);

  RequestKind kind_;
  std::uint64_t id_;
  UniqueFd fd_;
  pid_t pid_;
  std::chrono::steady_clock::time_point arrival_;
  std::atomic<std::int64_t> deadline_ns_;
  std::atomic<bool> answered_{false};
  bool have_path_ = false;
  std::string path_;
  int identity_state_ = 0;  // 0 not asked, 1 known, -1 fstat failed
  std::uint64_t generation_ = 0;  // of the verdict cache when handed to the handler
  FileIdentity identity_{};
};

class Filter {
 public:
  struct Options {
    std::uint32_t events = events::kAll;
    unsigned threads = 4;                       // interceptor threads
    unsigned check_threads = 0;                 // threads for close-after-write notices only (see above)
    std::size_t queue_limit = 4096;             // requests (and, apart, notices) waiting for a thread
    std::chrono::milliseconds deadline{60000};  // a request still held then is allowed
    std::size_t cache_limit = VerdictCache::kDefaultLimit;
    // Cached verdicts also become ignore marks, so that the kernel stops
    // asking; without them the kernel asks at every open and the verdict
    // cache answers.
    bool ignore_marks = true;
    // The group the main service offers (GroupOffer) is taken over instead
    // of a new one being made.
    bool take_over = false;
  };

  struct Handler {
    // Runs on an interceptor thread for every request that the cache did not
    // answer. A request it leaves unanswered is allowed (not cached).
    std::function<void(Request&)> request = {};
    // Runs on the reader for every access before it is queued: it may
    // answer at once what needs no scan (and returns true then). It must
    // not wait: no scan, no open of a file, nothing that an access can hold.
    std::function<bool(Request&)> quick = {};
    // Called on each interceptor and check thread when it starts and before
    // it ends.
    std::function<void()> thread_started = {};
    std::function<void()> thread_stopped = {};
    // The kernel's event queue can no longer be read (errno); once.
    std::function<void(int)> broken = {};
    // Decides whether a mount that appeared is watched; none: not watched.
    std::function<bool(const Mount&)> watch_new_mount = {};
  };

  struct Counters {
    std::uint64_t received = 0;        // accesses that waited for a verdict
    std::uint64_t from_cache = 0;      // answered allow from the verdict cache
    std::uint64_t overflow = 0;        // allowed at once because the queue was full
    std::uint64_t late = 0;            // allowed by the watchdog at their deadline
    std::uint64_t exempt = 0;          // allowed at once: an exempt process
    std::uint64_t denied = 0;
    std::uint64_t notifications = 0;   // close-write and mount notices handled (counted once done)
    std::uint64_t lost = 0;            // notices dropped (the kernel's queue or the mounts' full)
    std::uint64_t queued = 0;          // waiting for an interceptor thread now
    std::uint64_t held = 0;            // received and not yet answered now
    std::uint64_t checking = 0;        // files being checked now (after their close or for an access)
    bool taken_over = false;           // the group was taken over from a filter that died
    std::uint64_t orphaned = 0;        // accesses that filter had taken, denied at the take-over
  };

  // Throws FilterError: kAccessDenied without the right to intercept
  // (CAP_SYS_ADMIN), kNotSupported when the kernel has no permission events.
  static std::unique_ptr<Filter> Open(const Options& options);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Watches every file of the mount that holds `path`.
  Status WatchMount(const std::string& path);
  // Watches the files directly inside `folder` (not those of its sub-folders).
  Status WatchFolder(const std::string& folder);
  // Forgets every watch.
  void UnwatchAll();
  // The intercepted events of every watch, now and later (events:: bits).
  Status SetEvents(std::uint32_t events);
  std::uint32_t events() const;

  // Starts the threads. Interception runs from here until Suspend or Stop.
  void Start(Handler handler);
  // Ends interception: every request still held is allowed, the threads are
  // joined (the handler is not called any more once Stop returns). Called by
  // the destructor.
  void Stop();
  // Suspends interception (the kernel stops asking; requests in processing
  // finish) or resumes it.
  Status Suspend(bool suspend);
  bool suspended() const;

  // The answer to a request that waits for a verdict. `cache`: remember the
  // verdict for the unchanged file (allow only). False when the request was
  // answered already (deadline, overflow, an earlier answer).
  bool Answer(Request& request, Verdict verdict, bool cache);
  // Remembers the file of a close-after-write notice as clean until it
  // changes, as a cached allow would (the handler checked it). False when the
  // file changed meanwhile or the cache was flushed since the notice came.
  bool Remember(Request& notice);
  // The deadline of requests that arrive from now on.
  void SetDeadline(std::chrono::milliseconds deadline);
  // Holds the request at least `time` longer than now. False when the
  // request was answered already (deadline, overflow, an earlier answer): a
  // yield that comes before the watchdog answers the request keeps it held.
  bool Yield(Request& request, std::chrono::milliseconds time);

  // Forgets every cached verdict, in the cache and in the kernel.
  Status FlushCache();
  std::uint64_t cache_generation() const;

  // Accesses by these processes are allowed at once (this process always is).
  void ExemptProcess(pid_t pid);
  void UnexemptProcess(pid_t pid);
  // Accesses by every child of `parent`, started before or after, are
  // allowed at once too (the main service's worker processes, which must
  // never wait for one another). A process found to be no such child is
  // taken for none for a quarter of a second before it is looked up again.
  void ExemptChildrenOf(pid_t parent);

  Counters counters() const;

  // Called on the watchdog at each of its rounds with how many requests it
  // found overdue, before it answers them; for tests. Set before Start.
  void SetWatchdogHookForTesting(std::function<void(std::size_t overdue)> hook);

 private:
  struct Impl;
  explicit Filter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A duplicate of the filter group that process `pid` holds (the first one);
// none when it holds none or may not be reached (root may).
UniqueFd TakeGroupOf(pid_t pid);
// True when process `pid` holds the same group as `group`.
bool HoldsGroup(pid_t pid, int group);
// True when process `pid` holds a group that marks something for permission
// events (opens or program starts wait for it): it intercepts. A group
// without such marks (a filter suspended, stopped, or of an instance that
// does not intercept) is none.
bool Intercepts(pid_t pid);

// Offers a kept group to the filters that take one over, through the socket
// "norvafilter" of the runtime folder (mode 0600): `group` is asked, on the
// offer's thread, with the kernel's pid and uid of each process that
// connects, and answers a duplicate of the group to hand it, or none.
class GroupOffer {
 public:
  explicit GroupOffer(std::function<UniqueFd(pid_t pid, uid_t uid)> group);
  ~GroupOffer();
  GroupOffer(const GroupOffer&) = delete;
  GroupOffer& operator=(const GroupOffer&) = delete;
  bool listening() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers the accesses of a kept group that no filter reads, from a thread
// of its own, until it is destroyed (nothing it read is left unanswered
// then): those of process `exempt_parent` and its children are allowed (the
// next worker may need them to start), and so are those of root's processes
// (root can stop protection anyway, and must be able to mend the machine
// meanwhile), and so are those of the files excluded inside the areas (as
// the worker recorded them, RecordExclusions); every other one is denied,
// since nothing scans here. The group marks only the protected areas
// (areas.h), so no access outside them comes here.
class GroupStandIn {
 public:
  GroupStandIn(int group, pid_t exempt_parent);
  ~GroupStandIn();
  GroupStandIn(const GroupStandIn&) = delete;
  GroupStandIn& operator=(const GroupStandIn&) = delete;
  std::uint64_t allowed() const;       // of the product's processes
  std::uint64_t allowed_root() const;  // of root's other processes
  std::uint64_t excluded() const;      // of files excluded inside the areas
  std::uint64_t denied() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::fsfilter
