// Lock files: what is at the path before a lock counts, and the wait for a
// lock that another process holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "platform/lock_file.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace io = platform::io;
using platform::UniqueFd;
using std::chrono::milliseconds;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file whose lock anyone who may open it can hold: only a file of ours,
// 0600, one name, counts; another is replaced (a descriptor kept of it holds
// nothing), a link is refused and followed nowhere.
TEST(LockFile, OnlyAFileNoOtherAccountCanOpenCounts) {
  platform::testing::TempDir dir("lock-file");
  const std::string path = dir.File("service.lock");
  const std::string target = dir.File("target");
  UniqueFd kept;  // a descriptor of what was at the path, locked
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool create;
    bool taken;
    int error;
  } cases[] = {
      {"nothing", [] {}, true, true, 0},
      {"a file of ours open to every reader, locked through a read-only descriptor",
       [&] {
         Write(path, "", 0644);
         kept.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(kept.get(), LOCK_SH | LOCK_NB), 0);
       },
       true, true, 0},
      {"a second name of another file", [&] { ASSERT_EQ(::link(target.c_str(), path.c_str()), 0); }, true, true, 0},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true, true, 0},
      {"a file of another user",
       [&] {
         Write(path, "", 0644);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
       },
       true, true, 0},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, true, false, ELOOP},
      {"a file open to every reader, not to be made", [&] { Write(path, "", 0644); }, false, false, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    kept.reset();
    Write(target, "the other file\n", 0600);
    c.plant();
    struct stat before {};
    ::lstat(path.c_str(), &before);
    UniqueFd lock;
    std::string error;
    const io::LockResult result = io::TakeLockFile(path, c.create, milliseconds(0), lock, &error);
    if (!c.taken) {
      EXPECT_EQ(result, io::LockResult::kFailed);
      EXPECT_EQ(errno, c.error);
      EXPECT_NE(error.find(path), std::string::npos) << error;
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "left as it was";
    } else {
      ASSERT_EQ(result, io::LockResult::kTaken) << error;
      struct stat st {};
      ASSERT_EQ(::fstat(lock.get(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_nlink, 1u);
      struct stat named {};
      ASSERT_EQ(::lstat(path.c_str(), &named), 0);
      EXPECT_EQ(named.st_ino, st.st_ino) << "the lock is on the file at the path";
    }
    EXPECT_EQ(Read(target), "the other file\n") << "the other file is untouched";
  }
}

// A lock that another process holds: waited for at most the bound, and the
// failure names the holder, the live process that carries it (a shell's
// `flock` helper takes it on the shell's descriptor and ends at once).
TEST(LockFile, AHeldLockIsWaitedForWithinItsBoundAndNamesItsHolder) {
  platform::testing::TempDir dir("lock-file");
  const std::string path = dir.File("registry.lock");
  UniqueFd first;
  ASSERT_EQ(io::TakeLockFile(path, true, milliseconds(0), first), io::LockResult::kTaken);
  first.reset();
  platform::testing::ChildProcess holder(
      "/bin/sh", {"-c", "exec 9>>\"$1\"; flock -n 9 || exit 1; echo taken; exec sleep 60", "holder", path});
  ASSERT_EQ(holder.Line(), "taken");
  for (const milliseconds wait : {milliseconds(0), milliseconds(300)}) {
    SCOPED_TRACE(wait.count());
    const auto asked = std::chrono::steady_clock::now();
    UniqueFd lock;
    std::string error;
    EXPECT_EQ(io::TakeLockFile(path, true, wait, lock, &error), io::LockResult::kHeld);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, wait);
    EXPECT_LT(waited, wait + std::chrono::seconds(10));
    EXPECT_NE(error.find(path + " is locked by pid " + std::to_string(holder.pid()) + " (sleep, user "),
              std::string::npos)
        << error;
  }
  holder.Kill();
  holder.Wait();
  UniqueFd lock;
  EXPECT_EQ(io::TakeLockFile(path, true, milliseconds(0), lock), io::LockResult::kTaken);
}

// A stop asked for while a program waits for a lock (SIGTERM blocked until
// its control thread takes it, as the product's programs start) ends the
// wait at once rather than at its bound.
TEST(LockFile, APendingStopEndsTheWait) {
  platform::testing::TempDir dir("lock-file");
  const std::string path = dir.File("registry.lock");
  UniqueFd held;
  ASSERT_EQ(io::TakeLockFile(path, true, milliseconds(0), held), io::LockResult::kTaken);
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  const auto asked = std::chrono::steady_clock::now();
  UniqueFd lock;
  std::string error;
  EXPECT_EQ(io::TakeLockFile(path, true, std::chrono::minutes(1), lock, &error), io::LockResult::kHeld);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_NE(error.find("pid " + std::to_string(::getpid())), std::string::npos) << error;
  EXPECT_NE(error.find("a stop was asked for"), std::string::npos) << error;
  const timespec none{0, 0};
  EXPECT_EQ(::sigtimedwait(&term, nullptr, &none), SIGTERM);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
