#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/fsfilter/areas.h"
#include "platform/fsfilter/filter.h"
#include "platform/fsfilter/testing.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fsf = platform::fsfilter;
using fsf::Filter;
using fsf::Request;
using fsf::RequestKind;
using fsf::Verdict;
using fsf::testing::ExecInChild;
using fsf::testing::OpenInChild;
using fsf::testing::WriteFile;
using fsf::testing::WriteInChild;
using namespace std::chrono_literals;

// Denies files whose content starts with "BAD" and programs named "blocked";
// allows the rest and caches it. Records every request it sees.
class Recorder {
 public:
  void operator()(Filter& filter, Request& r) {
    {
      std::lock_guard guard(lock_);
      seen_.push_back({r.kind(), r.path()});
    }
    if (!r.needs_verdict()) return;
    char head[3] = {};
    const bool bad = ::pread(r.fd(), head, 3, 0) == 3 && std::string(head, 3) == "BAD";
    const bool blocked = r.kind() == RequestKind::kExecute && r.path().ends_with("/blocked");
    filter.Answer(r, bad || blocked ? Verdict::kDeny : Verdict::kAllow, !(bad || blocked));
  }
  int Count(const std::string& path, RequestKind kind = RequestKind::kOpen) {
    std::lock_guard guard(lock_);
    int n = 0;
    for (const auto& [k, p] : seen_) n += k == kind && p == path;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<RequestKind, std::string>> seen_;
};

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = fsf::testing::WhyNoInterception();
    if (!why.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << why;
    mount_ = std::make_unique<fsf::testing::TmpfsMount>(dir_.str());
    if (!mount_->mounted()) GTEST_SKIP() << "no test mount: " << mount_->why();
  }

  std::unique_ptr<Filter> Open(Filter::Options options = {}) {
    auto filter = Filter::Open(options);
    EXPECT_EQ(filter->WatchMount(mount_->path()), 0);
    return filter;
  }

  void StartRecording(Filter& filter) {
    filter.Start({.request = [this, &filter](Request& r) { recorder_(filter, r); }});
  }

  std::string File(const std::string& name) const { return mount_->File(name); }

  platform::testing::TempDir dir_{"fsfilter"};
  std::unique_ptr<fsf::testing::TmpfsMount> mount_;
  Recorder recorder_;
};

TEST_F(FilterTest, DeniedOpenFailsWithEpermAndCleanOpenSucceeds) {
  auto filter = Open();
  StartRecording(*filter);
  WriteFile(File("bad.txt"), "BAD content");
  WriteFile(File("good.txt"), "good content");

  EXPECT_EQ(OpenInChild(File("bad.txt")), EPERM);
  EXPECT_EQ(OpenInChild(File("good.txt")), 0);
  EXPECT_EQ(recorder_.Count(File("bad.txt")), 1);
  EXPECT_EQ(recorder_.Count(File("good.txt")), 1);
  // This process's own opens are never held.
  EXPECT_EQ(::access(File("bad.txt").c_str(), R_OK), 0);
  std::ifstream own(File("bad.txt"));
  EXPECT_TRUE(own.good());
  EXPECT_EQ(recorder_.Count(File("bad.txt")), 1);

  const Filter::Counters c = filter->counters();
  EXPECT_EQ(c.received, 2u);
  EXPECT_EQ(c.denied, 1u);
  EXPECT_GE(c.exempt, 1u);
  EXPECT_EQ(c.held, 0u);
}

// The children of an exempt parent (the service's workers) are let through,
// those started after the exemption too; their own children are not.
TEST_F(FilterTest, ChildrenOfAnExemptParentAreLetThroughAndTheirChildrenAreNot) {
  auto filter = Open();
  StartRecording(*filter);
  WriteFile(File("bad.txt"), "BAD content");
  EXPECT_EQ(OpenInChild(File("bad.txt")), EPERM);
  filter->ExemptChildrenOf(::getpid());
  EXPECT_EQ(OpenInChild(File("bad.txt")), 0);
  // A grandchild: the child opens through a child of its own, twice (the
  // second open, when the reader already knows the grandchild for no child,
  // is held as well).
  const std::string bad = File("bad.txt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int denied = 0;
      for (int i = 0; i < 2; ++i) {
        const int fd = ::open(bad.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        else if (errno == EPERM) ++denied;
      }
      ::_exit(denied);
    }
    int status = 0;
    ::_exit(::waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "opens of the grandchild denied";
  EXPECT_GE(filter->counters().exempt, 1u);
}

// A group kept by another holder outlives its filter. Taken over by the
// next filter: an access the dead reader had taken (and can no longer
// answer) is denied, one still queued is handled by the new filter.
TEST_F(FilterTest, AKeptGroupIsTakenOverAndTheDeadReadersAccessIsDenied) {
  WriteFile(File("taken.txt"), "clean");
  WriteFile(File("queued.txt"), "clean");
  // Never started, it reads nothing: a filter whose process died.
  auto dead = Open();
  platform::UniqueFd group = fsf::TakeGroupOf(::getpid());
  ASSERT_TRUE(group);
  EXPECT_TRUE(fsf::HoldsGroup(::getpid(), group.get()));
  // The dead reader's one access: read and never answered.
  auto taken = std::async(std::launch::async, [&] { return OpenInChild(File("taken.txt")); });
  pollfd ready{group.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  alignas(fanotify_event_metadata) char buffer[4096];
  const ssize_t n = ::read(group.get(), buffer, sizeof buffer);
  ASSERT_GE(n, static_cast<ssize_t>(sizeof(fanotify_event_metadata)));
  const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  ASSERT_EQ(n, static_cast<ssize_t>(event->event_len)) << "one access only";
  ::close(event->fd);
  auto queued = std::async(std::launch::async, [&] { return OpenInChild(File("queued.txt")); });

  ::setenv("NORVA_RPC_DIR", dir_.str().c_str(), 1);
  fsf::GroupOffer offer([&](pid_t pid, uid_t) {
    return pid == ::getpid() ? platform::UniqueFd(::fcntl(group.get(), F_DUPFD_CLOEXEC, 0)) : platform::UniqueFd();
  });
  ASSERT_TRUE(offer.listening());
  Filter::Options options;
  options.take_over = true;
  auto filter = Open(options);
  ::unsetenv("NORVA_RPC_DIR");
  EXPECT_TRUE(filter->counters().taken_over);
  EXPECT_EQ(filter->counters().orphaned, 1u);
  StartRecording(*filter);
  EXPECT_EQ(taken.get(), EPERM);
  EXPECT_EQ(queued.get(), 0);
  EXPECT_EQ(recorder_.Count(File("queued.txt")), 1);
  EXPECT_EQ(recorder_.Count(File("taken.txt")), 0);
}

// A kept group that no filter reads is answered by a stand-in: this
// process and its children are let through, root's other processes, and
// every process in what the worker recorded as excluded; any other access
// is denied.
TEST_F(FilterTest, AStandInLetsTheProductRootAndExclusionsThroughAndDeniesTheOthers) {
  platform::testing::TempDir run("fsfilter-run");
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  std::filesystem::create_directories(File("excluded"));
  fsf::RecordExclusions({File("excluded")});
  WriteFile(File("any.txt"), "clean");
  WriteFile(File("excluded/x.txt"), "clean");
  // Reachable by nobody too.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  auto dead = Open();  // never started: nobody reads its group
  platform::UniqueFd group = fsf::TakeGroupOf(::getpid());
  ASSERT_TRUE(group);
  EXPECT_TRUE(fsf::Intercepts(::getpid()));
  {
    fsf::GroupStandIn standIn(group.get(), ::getpid());
    EXPECT_EQ(OpenInChild(File("any.txt")), 0);
    // A grandchild (no process of the product) opens as root, or as nobody,
    // or as a setuid-root program that nobody started (real user nobody).
    const struct {
      const char* who;
      uid_t uid;
      uid_t effective;
      std::string file;
      int expected;
    } cases[] = {{"root", 0, 0, File("any.txt"), 0},
                 {"nobody", 65534, 65534, File("any.txt"), EPERM},
                 {"nobody, effective user root", 65534, 0, File("any.txt"), EPERM},
                 {"nobody in the exclusion", 65534, 65534, File("excluded/x.txt"), 0}};
    for (const auto& c : cases) {
      const std::string& any = c.file;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
          if (c.uid != 0 &&
              (::setresgid(c.uid, c.effective, c.effective) != 0 || ::setresuid(c.uid, c.effective, c.effective) != 0))
            ::_exit(98);
          const int fd = ::open(any.c_str(), O_RDONLY | O_CLOEXEC);
          ::_exit(fd >= 0 ? 0 : errno);
        }
        int status = 0;
        ::_exit(::waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) ? WEXITSTATUS(status) : 99);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.expected) << "the open of " << c.who;
    }
    EXPECT_EQ(standIn.allowed(), 1u);
    EXPECT_EQ(standIn.allowed_root(), 1u);
    EXPECT_EQ(standIn.excluded(), 1u);
    EXPECT_EQ(standIn.denied(), 2u);
  }
  fsf::ReleaseAreaMounts();
  EXPECT_TRUE(fsf::RecordedExclusions().empty());
  ::unsetenv("NORVA_RPC_DIR");
  dead.reset();  // its marks go with it, kept group or not
  EXPECT_FALSE(fsf::Intercepts(::getpid())) << "a group without marks intercepts nothing";
  EXPECT_EQ(OpenInChild(File("any.txt")), 0);
}

// A protected folder made a mount of its own and marked: the kernel asks
// about what lies inside it, a folder made there a moment ago included, and
// never about the files beside it on the same mount, also while nothing
// answers the group. The mount is found again by the next start and taken
// down at the end.
TEST_F(FilterTest, AnAreaMountTakesItsFolderAndNothingBesideIt) {
  platform::testing::TempDir run("fsfilter-run");
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  const std::string area = File("protected");
  std::filesystem::create_directories(area);
  std::filesystem::create_directories(File("outside"));
  const auto made = fsf::PrepareAreaMounts({area});
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0].status, 0);
  EXPECT_TRUE(made[0].made);
  EXPECT_EQ(fsf::RecordedAreaMounts(), std::vector<std::string>{area});
  // Found, not made again.
  const auto again = fsf::PrepareAreaMounts({area});
  EXPECT_FALSE(again[0].made);
  EXPECT_EQ(again[0].status, 0);

  auto filter = Filter::Open({});
  ASSERT_EQ(filter->WatchMount(area), 0);
  StartRecording(*filter);
  const struct {
    const char* name;
    bool asked;
  } cases[] = {
      {"protected/in.txt", true},     {"outside/bad.txt", false},     {"top-bad.txt", false},
      {"protected/new/sub/in.txt", true},  // a folder made after the mark: no window
  };
  for (const auto& c : cases) {
    const std::string path = File(c.name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_EQ(WriteInChild(path, c.asked ? "clean" : "BAD but outside"), 0) << c.name;
    EXPECT_EQ(OpenInChild(path), 0) << c.name;
    EXPECT_EQ(recorder_.Count(path) > 0, c.asked) << c.name;
  }
  WriteFile(File("protected/bad.txt"), "BAD inside");
  EXPECT_EQ(OpenInChild(File("protected/bad.txt")), EPERM);

  // Nothing reads the group: what lies outside is still never held.
  filter->Stop();
  platform::UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
  ASSERT_TRUE(group);
  ASSERT_EQ(::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, area.c_str()), 0);
  for (const char* name : {"outside/bad.txt", "top-bad.txt"}) EXPECT_EQ(OpenInChild(File(name)), 0) << name;
  group.reset();

  fsf::ReleaseAreaMounts();
  EXPECT_TRUE(fsf::RecordedAreaMounts().empty());
  const auto mounts = fsf::ReadMounts();
  EXPECT_FALSE(std::any_of(mounts.begin(), mounts.end(), [&](const fsf::Mount& m) { return m.mount_point == area; }));
  EXPECT_TRUE(std::filesystem::exists(File("protected/new/sub/in.txt")));
  ::unsetenv("NORVA_RPC_DIR");
}

// A folder that is no longer an area loses its mount; one that was a mount
// point before is never taken down; what is no canonical folder is refused.
TEST_F(FilterTest, AreaMountsFollowTheAreas) {
  platform::testing::TempDir run("fsfilter-run");
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  for (const char* name : {"a", "b", "a/inner"}) std::filesystem::create_directories(File(name));
  WriteFile(File("file.txt"), "x");
  const auto first = fsf::PrepareAreaMounts({File("a"), File("a/inner"), mount_->path(), File("file.txt"),
                                             File("a/../b"), File("missing")});
  ASSERT_EQ(first.size(), 6u);
  EXPECT_TRUE(first[0].made && first[1].made);
  EXPECT_FALSE(first[2].made);  // the test's own tmpfs: a mount point already
  EXPECT_EQ(first[2].status, 0);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_NE(first[i].status, 0) << first[i].folder;
  // Taking "a" down takes the mount inside it along: it is made again.
  const auto second = fsf::PrepareAreaMounts({File("a/inner"), File("b")});
  EXPECT_EQ(second[0].status, 0);
  EXPECT_TRUE(second[1].made);
  const auto mounts = fsf::ReadMounts();
  auto mounted = [&](const std::string& p) {
    return std::any_of(mounts.begin(), mounts.end(), [&](const fsf::Mount& m) { return m.mount_point == p; });
  };
  EXPECT_FALSE(mounted(File("a")));
  EXPECT_TRUE(mounted(File("a/inner")));
  EXPECT_TRUE(mounted(File("b")));
  EXPECT_TRUE(mounted(mount_->path()));
  fsf::ReleaseAreaMounts();
  const auto after = fsf::ReadMounts();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const fsf::Mount& m) { return fsf::IsInside(m.mount_point, mount_->path()); }), 1);
  ::unsetenv("NORVA_RPC_DIR");
}

TEST_F(FilterTest, ACleanFileIsAskedAboutOnceUntilItChangesOrTheCacheIsFlushed) {
  auto filter = Open();
  StartRecording(*filter);
  const std::string f = File("doc.txt");
  WriteFile(f, "clean text");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(OpenInChild(f), 0);
  EXPECT_EQ(recorder_.Count(f), 1) << "an unchanged clean file was asked about again";

  // Written and closed by another process: asked again, and found bad now.
  EXPECT_EQ(WriteInChild(f, "BAD now"), 0);
  EXPECT_EQ(OpenInChild(f), EPERM);
  const int after_write = recorder_.Count(f);
  EXPECT_GE(after_write, 2);
  // The close is a notice, handled on a check thread at idle priority: it
  // may come after the open was answered.
  EXPECT_TRUE(platform::testing::Eventually([&] { return recorder_.Count(f, RequestKind::kCloseWrite) >= 1; }));

  WriteFile(f, "clean again");  // by this process: still not cached as clean
  EXPECT_EQ(OpenInChild(f), 0);
  EXPECT_EQ(OpenInChild(f), 0);
  const int cached = recorder_.Count(f);
  EXPECT_EQ(cached, after_write + 1);

  const std::uint64_t generation = filter->cache_generation();
  EXPECT_EQ(filter->FlushCache(), 0);
  EXPECT_NE(filter->cache_generation(), generation);
  EXPECT_EQ(OpenInChild(f), 0);
  EXPECT_EQ(recorder_.Count(f), cached + 1) << "a flushed verdict was still used";
}

// A file checked after its close and remembered is not asked about at its
// next open; an open that comes while the file is checked waits for that
// check and takes its verdict.
TEST_F(FilterTest, AFileRememberedAfterItsWriteSparesItsOpenWhichWaitsForTheCheck) {
  auto filter = Open();
  std::promise<void> checking;
  std::atomic<int> opens{0}, remembered{0};
  filter->Start({.request = [&](Request& r) {
    if (r.kind() == RequestKind::kCloseWrite) {
      if (r.path().ends_with("/slow.txt")) {
        // The check ends only once the open reached the filter (a loaded
        // machine may start the opener late): that open must wait for it.
        const std::uint64_t received = filter->counters().received;
        checking.set_value();
        platform::testing::Eventually([&] { return filter->counters().received > received; });
      }
      remembered += filter->Remember(r);
      return;
    }
    ++opens;
    filter->Answer(r, Verdict::kAllow, true);
  }});
  EXPECT_EQ(WriteInChild(File("new.txt"), "new content"), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return remembered == 1; }));
  opens = 0;  // the writer's own open of the new file
  EXPECT_EQ(OpenInChild(File("new.txt")), 0);
  EXPECT_EQ(opens, 0) << "a remembered file was asked about";

  EXPECT_EQ(WriteInChild(File("slow.txt"), "slow content"), 0);
  ASSERT_EQ(checking.get_future().wait_for(10s), std::future_status::ready);
  opens = 0;
  EXPECT_EQ(OpenInChild(File("slow.txt")), 0);
  EXPECT_EQ(opens, 0) << "the open did not wait for the check";
  EXPECT_GE(filter->counters().from_cache, 1u);

  // A flush forgets what was remembered.
  EXPECT_EQ(filter->FlushCache(), 0);
  EXPECT_EQ(OpenInChild(File("new.txt")), 0);
  EXPECT_EQ(opens, 1);
}

class Gate {
 public:
  void Wait() {
    std::unique_lock guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// With check threads, written files are checked there, at idle priority;
// an open that comes while such a check runs is scanned at once rather than
// waiting for it, and one that had to be scanned while written files waited
// makes the interceptor thread check them too.
TEST_F(FilterTest, CheckThreadsTakeWrittenFilesAtIdlePriorityAndAnOpenDoesNotWaitForThem) {
  Filter::Options options;
  options.threads = 1;
  options.check_threads = 1;
  for (const char* name : {"other.txt", "third.txt"}) WriteFile(File(name), "content");
  Gate gate;
  std::atomic<int> opens{0}, notice_policy{-1}, open_policy{-1}, queued_checked_by{-1};
  auto filter = Open(options);
  filter->Start({.request = [&](Request& r) {
    if (r.kind() == RequestKind::kCloseWrite) {
      const int policy = ::sched_getscheduler(0);
      if (r.path().ends_with("/slow.txt")) gate.Wait();
      filter->Remember(r);
      if (r.path().ends_with("/queued.txt")) queued_checked_by = policy;
      notice_policy = policy;
      return;
    }
    open_policy = ::sched_getscheduler(0);
    ++opens;
    filter->Answer(r, Verdict::kAllow, true);
  }});
  EXPECT_EQ(WriteInChild(File("new.txt"), "new content"), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return filter->counters().notifications >= 1; }));
  // At idle priority the check waits for a free processor.
  EXPECT_TRUE(platform::testing::Eventually([&] { return notice_policy != -1; }, 60s));
  EXPECT_EQ(notice_policy, SCHED_IDLE);
  opens = 0;
  EXPECT_EQ(OpenInChild(File("new.txt")), 0);
  EXPECT_EQ(opens, 0) << "a remembered file was asked about";

  // The check of slow.txt holds the only check thread; its open and the
  // open of another file are answered by the interceptor thread meanwhile.
  EXPECT_EQ(WriteInChild(File("slow.txt"), "slow content"), 0);
  gate.WaitForWaiters(1);
  EXPECT_EQ(filter->counters().checking, 1u);
  opens = 0;
  EXPECT_EQ(OpenInChild(File("slow.txt")), 0);
  EXPECT_EQ(OpenInChild(File("other.txt")), 0);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(open_policy, SCHED_OTHER);

  // queued.txt waits behind slow.txt's check until an open must be scanned.
  EXPECT_EQ(WriteInChild(File("queued.txt"), "queued content"), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return filter->counters().queued == 1; }));
  EXPECT_EQ(queued_checked_by, -1);
  EXPECT_EQ(OpenInChild(File("third.txt")), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return queued_checked_by != -1; }));
  EXPECT_EQ(queued_checked_by, SCHED_OTHER);
  opens = 0;
  EXPECT_EQ(OpenInChild(File("queued.txt")), 0);
  EXPECT_EQ(opens, 0);
  gate.Open();
  // Once its check is over (an open before would join it).
  EXPECT_TRUE(platform::testing::Eventually([&] { return filter->counters().checking == 0; }, 60s));
  opens = 0;
  EXPECT_EQ(OpenInChild(File("slow.txt")), 0);
  EXPECT_EQ(opens, 0);
}

// An open answered just before its file is written, whose thread has not
// left its check yet, does not take the place of the check of what was
// written.
TEST_F(FilterTest, AFileWrittenRightAfterAnAnsweredOpenIsStillChecked) {
  Filter::Options options;
  options.threads = 2;
  // The gate and the count outlive the filter, whose threads may still be
  // in the gate, or take another request, until the filter is gone.
  Gate gate;
  std::atomic<int> checked{0};
  auto filter = Open(options);
  filter->Start({.request = [&](Request& r) {
    if (r.kind() == RequestKind::kCloseWrite) {
      checked += filter->Remember(r);
      return;
    }
    if (!r.needs_verdict()) return;
    filter->Answer(r, Verdict::kAllow, true);
    gate.Wait();
  }});
  EXPECT_EQ(WriteInChild(File("written.txt"), "new content"), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return checked == 1; }, 60s));
  gate.Open();
}

// What `quick` answers is answered by the reader and never reaches the
// interceptor threads; what it declines (or fails on) goes to them.
TEST_F(FilterTest, TheQuickHandlerAnswersOnTheReaderOrPassesTheAccessOn) {
  for (const char* name : {"deny-now", "pass", "throws"}) WriteFile(File(name), "content");
  auto filter = Open();
  filter->Start({
      .request = [&](Request& r) { recorder_(*filter, r); },
      .quick =
          [&](Request& r) {
            if (r.path().ends_with("/throws")) throw std::runtime_error("failed");
            if (!r.path().ends_with("/deny-now")) return false;
            filter->Answer(r, Verdict::kDeny, false);
            return true;
          },
  });
  EXPECT_EQ(OpenInChild(File("deny-now")), EPERM);
  EXPECT_EQ(OpenInChild(File("pass")), 0);
  EXPECT_EQ(OpenInChild(File("throws")), 0);
  EXPECT_EQ(recorder_.Count(File("deny-now")), 0);
  EXPECT_EQ(recorder_.Count(File("pass")), 1);
  EXPECT_EQ(recorder_.Count(File("throws")), 1);
  const Filter::Counters c = filter->counters();
  EXPECT_EQ(c.received, 3u);
  EXPECT_EQ(c.denied, 1u);
}

TEST_F(FilterTest, TheVerdictCacheAnswersWhenTheKernelAsksAgain) {
  // Without ignore marks the kernel asks at every open; the filter's own
  // cache answers for the unchanged file.
  Filter::Options options;
  options.ignore_marks = false;
  auto filter = Open(options);
  StartRecording(*filter);
  const std::string f = File("cached.txt");
  WriteFile(f, "clean");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OpenInChild(f), 0);
  EXPECT_EQ(recorder_.Count(f), 1);
  EXPECT_EQ(filter->counters().from_cache, 2u);
  EXPECT_EQ(filter->counters().received, 3u);
  // A change of size or change time is a miss.
  WriteFile(f, "clean, and longer");
  EXPECT_EQ(OpenInChild(f), 0);
  EXPECT_EQ(recorder_.Count(f), 2);
}

TEST_F(FilterTest, ExecutingADeniedProgramFails) {
  auto filter = Open(Filter::Options{.events = fsf::events::kExecute});
  StartRecording(*filter);
  std::filesystem::copy_file("/bin/true", File("blocked"));
  std::filesystem::copy_file("/bin/true", File("allowed"));
  EXPECT_EQ(ExecInChild(File("blocked")), EPERM);
  EXPECT_EQ(ExecInChild(File("allowed")), 0);
  EXPECT_EQ(recorder_.Count(File("blocked"), RequestKind::kExecute), 1);
  // Only program starts are intercepted: reading the program is not.
  EXPECT_EQ(OpenInChild(File("blocked")), 0);
  EXPECT_EQ(recorder_.Count(File("blocked")), 0);
}

// A handler that holds every request until released.
TEST_F(FilterTest, AFullQueueAllowsAtOnceInsteadOfHolding) {
  Filter::Options options;
  options.threads = 1;
  options.queue_limit = 1;
  for (const char* name : {"a", "b", "c", "d"}) WriteFile(File(name), "BAD");
  Gate gate;
  std::atomic<bool> late_answer_taken{true};
  auto filter = Open(options);
  filter->Start({.request = [&](Request& r) {
    if (!r.needs_verdict()) return;
    gate.Wait();
    late_answer_taken = filter->Answer(r, Verdict::kDeny, false);
  }});

  // "a" occupies the only thread and "b" the only queue place: "c" and "d"
  // are allowed without a scan.
  auto a = std::async(std::launch::async, [&] { return OpenInChild(File("a")); });
  gate.WaitForWaiters(1);
  auto b = std::async(std::launch::async, [&] { return OpenInChild(File("b")); });
  while (filter->counters().queued < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(OpenInChild(File("c")), 0);
  EXPECT_EQ(OpenInChild(File("d")), 0);
  EXPECT_EQ(filter->counters().overflow, 2u);
  gate.Open();
  EXPECT_EQ(a.get(), EPERM);
  EXPECT_EQ(b.get(), EPERM);
  EXPECT_TRUE(late_answer_taken);
}

TEST_F(FilterTest, ARequestStillHeldAtItsDeadlineIsAllowedAndTheLateVerdictDropped) {
  Filter::Options options;
  options.deadline = 200ms;
  Gate gate;
  std::promise<bool> late_yield, late_answer;
  auto filter = Open(options);
  filter->Start({.request = [&](Request& r) {
    if (!r.needs_verdict()) return;
    gate.Wait();
    late_yield.set_value(filter->Yield(r, 5000ms));
    late_answer.set_value(filter->Answer(r, Verdict::kDeny, false));
  }});
  WriteFile(File("slow"), "BAD");
  EXPECT_EQ(OpenInChild(File("slow")), 0);
  EXPECT_EQ(filter->counters().late, 1u);
  gate.Open();
  EXPECT_FALSE(late_yield.get_future().get());
  EXPECT_FALSE(late_answer.get_future().get());
  EXPECT_EQ(filter->counters().denied, 0u);
}

TEST_F(FilterTest, AYieldKeepsTheRequestHeldPastTheDeadline) {
  Filter::Options options;
  options.deadline = 100ms;
  auto filter = Open(options);
  // A loaded machine may run the handler only after the watchdog took the
  // request (the yield says so): that try shows nothing and is made again
  // with another file.
  std::mutex lock;
  std::set<std::string> held_in_time;
  filter->Start({.request = [&](Request& r) {
    if (!r.needs_verdict()) return;
    if (!filter->Yield(r, 5000ms)) return;
    {
      std::lock_guard guard(lock);
      held_in_time.insert(r.path());
    }
    std::this_thread::sleep_for(400ms);
    filter->Answer(r, Verdict::kDeny, false);
  }});
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string file = File("long" + std::to_string(attempt));
    WriteFile(file, "BAD");
    const std::uint64_t late = filter->counters().late;
    const int result = OpenInChild(file);
    {
      std::lock_guard guard(lock);
      if (held_in_time.count(file) == 0) continue;
    }
    EXPECT_EQ(result, EPERM);
    EXPECT_EQ(filter->counters().late, late);
    return;
  }
  FAIL() << "the handler never ran before the deadline";
}

// The watchdog found the request overdue, and the handler yields before the
// watchdog answers it: the request stays held for the handler's verdict,
// which comes once that round of the watchdog is over.
TEST_F(FilterTest, AYieldAfterTheWatchdogFoundTheRequestOverdueStillKeepsItHeld) {
  Filter::Options options;
  options.deadline = 100ms;
  std::mutex lock;
  std::condition_variable changed;
  int rounds = 0, found_in_round = 0;
  bool yielded = false, yield_result = false;
  auto filter = Open(options);  // stopped before what its watchdog uses goes
  filter->SetWatchdogHookForTesting([&](std::size_t overdue) {
    std::unique_lock guard(lock);
    ++rounds;
    if (overdue > 0 && found_in_round == 0) {
      found_in_round = rounds;
      changed.notify_all();
      changed.wait(guard, [&] { return yielded; });
    }
    changed.notify_all();
  });
  filter->Start({.request = [&](Request& r) {
    if (!r.needs_verdict()) return;
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return found_in_round > 0; });
    yield_result = filter->Yield(r, 5000ms);
    yielded = true;
    changed.notify_all();
    changed.wait(guard, [&] { return rounds > found_in_round; });
    guard.unlock();
    filter->Answer(r, Verdict::kDeny, false);
  }});
  WriteFile(File("window"), "BAD");
  EXPECT_EQ(OpenInChild(File("window")), EPERM);
  std::lock_guard guard(lock);
  EXPECT_TRUE(yield_result);
  EXPECT_EQ(filter->counters().late, 0u);
  EXPECT_EQ(filter->counters().denied, 1u);
}

TEST_F(FilterTest, FailuresOfTheHandlerAllowTheAccess) {
  auto filter = Open();
  std::atomic<int> calls{0};
  filter->Start({.request = [&](Request& r) {
    if (!r.needs_verdict()) return;
    ++calls;
    if (r.path().ends_with("/throws")) throw std::runtime_error("scan failed");
    // "silent": returns without a verdict
  }});
  WriteFile(File("throws"), "BAD");
  WriteFile(File("silent"), "BAD");
  EXPECT_EQ(OpenInChild(File("throws")), 0);
  EXPECT_EQ(OpenInChild(File("silent")), 0);
  EXPECT_EQ(calls, 2);
  // Neither was cached: both are asked about again.
  EXPECT_EQ(OpenInChild(File("throws")), 0);
  EXPECT_EQ(calls, 3);
}

TEST_F(FilterTest, SuspendStopsInterceptionAndResumeBringsItBack) {
  auto filter = Open();
  StartRecording(*filter);
  WriteFile(File("bad"), "BAD");
  ASSERT_EQ(filter->Suspend(true), 0);
  EXPECT_TRUE(filter->suspended());
  EXPECT_EQ(OpenInChild(File("bad")), 0);
  ASSERT_EQ(filter->Suspend(false), 0);
  EXPECT_EQ(OpenInChild(File("bad")), EPERM);
  EXPECT_EQ(recorder_.Count(File("bad")), 1);
}

TEST_F(FilterTest, StopAllowsWhatIsHeldAndJoinsTheThreads) {
  Filter::Options options;
  options.threads = 1;
  Gate gate;
  std::atomic<int> started{0}, stopped{0};
  auto filter = Open(options);
  filter->Start({.request = [&](Request& r) {
                   if (r.needs_verdict()) gate.Wait();
                 },
                 .thread_started = [&] { ++started; },
                 .thread_stopped = [&] { ++stopped; }});
  WriteFile(File("x"), "BAD");
  WriteFile(File("y"), "BAD");
  auto x = std::async(std::launch::async, [&] { return OpenInChild(File("x")); });
  gate.WaitForWaiters(1);
  auto y = std::async(std::launch::async, [&] { return OpenInChild(File("y")); });
  while (filter->counters().queued < 1) std::this_thread::sleep_for(1ms);
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  filter->Stop();
  opener.join();
  EXPECT_EQ(x.get(), 0);
  EXPECT_EQ(y.get(), 0);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(OpenInChild(File("x")), 0);  // nothing intercepts any more
}

TEST_F(FilterTest, ANewMountIsReportedAndWatchedWhenThePolicySaysSo) {
  auto filter = Open();
  std::promise<std::string> mounted;
  std::atomic<bool> reported{false};
  filter->Start({.request =
                     [&](Request& r) {
                       if (r.kind() == RequestKind::kMount && !reported.exchange(true)) mounted.set_value(r.path());
                       else if (r.needs_verdict()) recorder_(*filter, r);
                     },
                 .watch_new_mount = [&](const fsf::Mount& m) { return m.fs_type == "tmpfs" && fsf::IsInside(m.mount_point, dir_.str()); }});
  fsf::testing::TmpfsMount second(dir_.str());
  ASSERT_TRUE(second.mounted()) << second.why();
  auto future = mounted.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), second.path());
  WriteFile(second.File("bad"), "BAD");
  EXPECT_EQ(OpenInChild(second.File("bad")), EPERM);
}

TEST_F(FilterTest, AFolderWatchCoversItsFilesButNotItsSubFolders) {
  auto filter = Filter::Open({});
  std::filesystem::create_directories(File("share/sub"));
  ASSERT_EQ(filter->WatchFolder(File("share")), 0);
  StartRecording(*filter);
  WriteFile(File("share/bad"), "BAD");
  WriteFile(File("share/sub/bad"), "BAD");
  WriteFile(File("outside"), "BAD");
  EXPECT_EQ(OpenInChild(File("share/bad")), EPERM);
  EXPECT_EQ(OpenInChild(File("share/sub/bad")), 0);
  EXPECT_EQ(OpenInChild(File("outside")), 0);
  // A flush takes the kernel's inode marks, the watch comes back.
  EXPECT_EQ(filter->FlushCache(), 0);
  EXPECT_EQ(OpenInChild(File("share/bad")), EPERM);
}

}  // namespace
