// The CAVA notifier with the agent's semaphores made as the agent makes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/testing/run_alone.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/cava_notifier.h"
#include "tarsk/bl/named_event.h"
#include "tarsk/events/task_events.h"

namespace {

namespace E = Tarsk::Events;
using Tarsk::BL::CavaNotifierImpl;

constexpr char kOas[] = "00000000-0000-0000-0000-000000000001";
constexpr char kUpdate[] = "00000000-0000-0000-0000-000000000005";
constexpr char kOther[] = "00000000-0000-0000-0000-000000000007";
const char* const kNames[] = {"StorageAVStart", "StorageAVStop", "StorageAVFlush"};

class CavaNotifier : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : kNames) ::sem_unlink(Name(name).c_str());
    events_.Stop();
  }
  std::string Name(const char* name) const { return "/" + prefix_ + name; }
  // What the agent does: makes the three semaphores, none posted.
  void MakeSemaphores(bool all = true) {
    for (const char* name : kNames) {
      if (!all && std::string(name) == "StorageAVFlush") continue;
      sem_t* sem = ::sem_open(Name(name).c_str(), O_CREAT | O_EXCL, 0600, 0);
      ASSERT_NE(sem, SEM_FAILED) << name;
      ::sem_close(sem);
    }
  }
  int Value(const char* name) const {
    sem_t* sem = ::sem_open(Name(name).c_str(), 0);
    if (sem == SEM_FAILED) return -1;
    int value = -1;
    ::sem_getvalue(sem, &value);
    ::sem_close(sem);
    return value;
  }
  // Posts a task state event and waits for the notifier to take it.
  void State(const char* task, Tarsk::TaskState state) {
    platform::Uuid id;
    ASSERT_TRUE(platform::text::UuidFromString(std::string(task), id));
    events_.PostEvent(
        std::make_shared<E::TaskStateEvent>(platform::Uuid{}, id, state, Tarsk::kTaskStateUnknown, L"", 0));
    // A marker event after it: once the marker went through, so did it.
    marker_.Wait(events_);
  }
  std::vector<std::int32_t> Alerts() {
    std::lock_guard guard(lock_);
    return alerts_;
  }

  // Waits until every event posted so far has reached the receivers.
  struct Marker : Tarsk::BL::EventReceiver {
    std::mutex lock;
    std::int64_t seen = 0;
    void ReceiveEvent(const E::EventPtr& e) override {
      std::lock_guard guard(lock);
      seen = e->GetId();
    }
    void Wait(Tarsk::BL::EventManager& events) {
      auto e =
          std::make_shared<E::TaskStateEvent>(platform::Uuid{}, Tarsk::kTaskStateUnknown, Tarsk::kTaskStateUnknown, 0);
      const std::int64_t id = e->GetId();
      events.PostEvent(e);
      for (int n = 0; n < 1000; ++n) {
        {
          std::lock_guard guard(lock);
          if (seen == id) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ADD_FAILURE() << "the event manager did not hand on the marker";
    }
  };

  std::string prefix_ = "norva-test-" + std::to_string(::getpid()) + ".";
  Tarsk::BL::EventManager events_{{}, {}};
  std::mutex lock_;
  std::vector<std::int32_t> alerts_;
  CavaNotifierImpl cava_{events_,
                         [this](std::int32_t v) {
                           std::lock_guard guard(lock_);
                           alerts_.push_back(v);
                         },
                         prefix_};
  Marker marker_;
};

TEST_F(CavaNotifier, FollowsRealTimeProtectionAndNewBases) {
  MakeSemaphores();
  cava_.Start();
  events_.Subscribe(marker_);
  events_.Start();
  EXPECT_EQ(Alerts(), (std::vector<std::int32_t>{2}));

  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 1);
  EXPECT_EQ(Value("StorageAVStop"), 0);
  // The same state again changes nothing and posts nothing.
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 1);
  State(kOas, Tarsk::kTaskStateSuspended);
  EXPECT_EQ(Value("StorageAVStart"), 0);
  EXPECT_EQ(Value("StorageAVStop"), 1);
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 1);
  EXPECT_EQ(Value("StorageAVStop"), 0);
  State(kOas, Tarsk::kTaskStateFailed);
  EXPECT_EQ(Value("StorageAVStop"), 1);
  EXPECT_EQ(Alerts(), (std::vector<std::int32_t>{2, 1, 2, 1, 2}));

  // Only the bases update task's completion asks the agent to flush.
  State(kOther, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(Value("StorageAVFlush"), 0);
  State(kUpdate, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVFlush"), 0);
  State(kUpdate, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(Value("StorageAVFlush"), 1);
  cava_.Stop();
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 0) << "after Stop nothing is signalled";
}

TEST_F(CavaNotifier, MissingSemaphoresAreAnErrorAndAreNeverCreated) {
  MakeSemaphores(false);
  cava_.Start();
  events_.Subscribe(marker_);
  events_.Start();
  EXPECT_EQ(Alerts(), (std::vector<std::int32_t>{3}));
  // Start and stop still work; the flush does not, and says so.
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Alerts().back(), 1);
  State(kUpdate, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(Alerts().back(), 3);
  EXPECT_EQ(Value("StorageAVFlush"), -1) << "the service never creates a semaphore";
  // Without the stop semaphore, start is not posted either.
  ::sem_unlink(Name("StorageAVStop").c_str());
  State(kOas, Tarsk::kTaskStateStopped);
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Alerts().back(), 3);
  EXPECT_EQ(Value("StorageAVStart"), 0);
  events_.Unsubscribe(marker_);
}

// A service that is not the installed one (its run-time folder is a test's)
// signals the semaphores of its own names: never the installed agent's.
TEST(CavaNotifierNames, AreThoseOfTheServiceInstance) {
  platform::testing::TempDir run("cava-run");
  const char* old = std::getenv("NORVA_RPC_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("NORVA_RPC_DIR", run.str().c_str(), 1);
  const std::string prefix = "/" + Tarsk::BL::InstanceEventPrefix();
  ASSERT_NE(prefix, "/norva.");
  for (const char* name : kNames) {
    sem_t* sem = ::sem_open((prefix + name).c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED) << name;
    ::sem_close(sem);
  }
  std::vector<std::int32_t> alerts;
  int started = -1;
  {
    Tarsk::BL::EventManager events{{}, {}};
    CavaNotifierImpl cava(events, [&](std::int32_t v) { alerts.push_back(v); });
    cava.Start();
    platform::Uuid oas;
    ASSERT_TRUE(platform::text::UuidFromString(std::string(kOas), oas));
    cava.ReceiveEvent(std::make_shared<E::TaskStateEvent>(platform::Uuid{}, oas, Tarsk::kTaskStateRunning,
                                                          Tarsk::kTaskStateUnknown, L"", 0));
    cava.Stop();
    sem_t* sem = ::sem_open((prefix + "StorageAVStart").c_str(), 0);
    if (sem != SEM_FAILED) {
      ::sem_getvalue(sem, &started);
      ::sem_close(sem);
    }
  }
  for (const char* name : kNames) ::sem_unlink((prefix + name).c_str());
  if (saved)
    ::setenv("NORVA_RPC_DIR", saved->c_str(), 1);
  else
    ::unsetenv("NORVA_RPC_DIR");
  EXPECT_EQ(alerts, (std::vector<std::int32_t>{2, 1})) << "the instance's semaphores were found and used";
  EXPECT_EQ(started, 1);
}

// What a local user can leave in /dev/shm under the agent's names. Each
// case runs in a child with its own mount namespace and an empty tmpfs on
// /dev/shm (as root there, or in a user namespace of its own otherwise), so
// the product's real names are used and nothing outside is touched.
namespace hostile {

constexpr uid_t kNobody = 65534;
constexpr int kSkip = 77;  // the child could not set up what the case needs

std::string Path(const char* name) { return "/dev/shm/sem." + Tarsk::BL::InstanceEventPrefix() + name; }

bool PrivateShm() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

// Runs `make` as the unprivileged user; false when no such user can be had.
bool AsNobody(const std::function<bool()>& make) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && make() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeSemaphore(const std::string& path, mode_t mode) {
  const std::string name = "/" + path.substr(std::strlen("/dev/shm/sem."));
  sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 0);
  if (sem == SEM_FAILED) return false;
  ::sem_close(sem);
  return ::chmod(path.c_str(), mode) == 0;
}

bool MakeEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
  return fd >= 0 && ::close(fd) == 0;
}

struct Case {
  const char* what;
  std::function<bool(const std::string&)> make;  // makes one of the three
  std::vector<std::int32_t> alerts;              // after Start and a protection start
};

}  // namespace hostile

TEST(CavaNotifierHostileFiles, OnlyTheAgentsOwnSemaphoresAreEverMapped) {
  // Each case runs in a fork that goes on running this program's code: the
  // test runs in a new copy of this program, without the threads (a
  // process-wide pool) that earlier tests leave, one of which may hold a
  // lock at the fork.
  if (!platform::testing::RunningAlone()) {
    std::string output;
    EXPECT_TRUE(platform::testing::RunAlone({}, output)) << output;
    return;
  }
  using namespace hostile;
  const std::vector<Case> cases = {
      {"the agent's semaphores", [](const std::string& p) { return MakeSemaphore(p, 0600); }, {2, 1}},
      {"an unprivileged user's empty files",
       [](const std::string& p) { return AsNobody([&] { return MakeEmpty(p); }); },
       {3, 3}},
      {"an unprivileged user's well-formed semaphores",
       [](const std::string& p) { return AsNobody([&] { return MakeSemaphore(p, 0600); }); },
       {3, 3}},
      {"empty files of the service's own user", MakeEmpty, {3, 3}},
      {"semaphores anyone may write (and truncate)",
       [](const std::string& p) { return MakeSemaphore(p, 0666); },
       {3, 3}},
      {"links to well-formed semaphores",
       [](const std::string& p) {
         const std::string target = p + ".target";
         return MakeSemaphore(target, 0600) && ::symlink(target.c_str(), p.c_str()) == 0;
       },
       {3, 3}},
      {"hard links to well-formed semaphores",
       [](const std::string& p) {
         const std::string target = p + ".target";
         return MakeSemaphore(target, 0600) && ::link(target.c_str(), p.c_str()) == 0;
       },
       {3, 3}},
      {"FIFOs (an open must not wait for a writer)",
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       {3, 3}},
      {"files one byte too long",
       [](const std::string& p) { return MakeSemaphore(p, 0600) && ::truncate(p.c_str(), sizeof(sem_t) + 1) == 0; },
       {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      if (!PrivateShm()) _exit(kSkip);
      for (const char* name : kNames)
        if (!c.make(Path(name))) _exit(kSkip);
      std::vector<std::int32_t> alerts;
      {
        Tarsk::BL::EventManager events{{}, {}};
        CavaNotifierImpl cava(events, [&](std::int32_t v) { alerts.push_back(v); });
        cava.Start();
        platform::Uuid oas;
        if (!platform::text::UuidFromString(std::string(kOas), oas)) _exit(1);
        cava.ReceiveEvent(std::make_shared<E::TaskStateEvent>(platform::Uuid{}, oas, Tarsk::kTaskStateRunning,
                                                              Tarsk::kTaskStateUnknown, L"", 0));
        cava.Stop();
      }
      std::string text;
      for (std::int32_t v : alerts) text += std::to_string(v) + " ";
      if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
      _exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
      continue;
    }
    if (WEXITSTATUS(status) == kSkip) {
      std::printf("skipped (no private /dev/shm or no second user here): %s\n", c.what);
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string expected;
    for (std::int32_t v : c.alerts) expected += std::to_string(v) + " ";
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
