// One tray per session, and finding the running copies of a program.
#include "trayapp/instances.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace Tarsk::TRAYAPP;

TEST(Instances, OneTrayPerSession) {
  platform::testing::TempDir first("tray-session"), second("tray-session");
  ::setenv("XDG_RUNTIME_DIR", first.str().c_str(), 1);
  EXPECT_EQ(SessionInstance::LockPath(), first.str() + "/norvatray.lock");
  std::string error;
  SessionInstance a;
  ASSERT_TRUE(a.Acquire(error)) << error;
  {
    SessionInstance again;
    EXPECT_FALSE(again.Acquire(error));
    EXPECT_EQ(error, "") << "held by another tray, no failure";
  }
  ::setenv("XDG_RUNTIME_DIR", second.str().c_str(), 1);
  SessionInstance other;
  EXPECT_TRUE(other.Acquire(error)) << "another session runs its own tray";

  // A link planted in the session folder is not followed.
  platform::testing::TempDir third("tray-session");
  std::filesystem::create_symlink(first.str() + "/norvatray.lock", third.str() + "/norvatray.lock");
  ::setenv("XDG_RUNTIME_DIR", third.str().c_str(), 1);
  SessionInstance linked;
  EXPECT_FALSE(linked.Acquire(error));
  EXPECT_NE(error, "");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(Instances, WithoutASessionFolderTheLockIsInAFolderOfTheUsersOwn) {
  // No logind: no XDG_RUNTIME_DIR. The lock goes below the user's home (or
  // XDG_CACHE_HOME), in a folder made 0700, never in a folder others share.
  platform::testing::TempDir home("tray-home"), cache("tray-cache");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", home.str().c_str(), 1);
  EXPECT_EQ(SessionInstance::LockPath(), home.str() + "/.cache/norva/norvatray.lock");
  std::string error;
  {
    SessionInstance a;
    ASSERT_TRUE(a.Acquire(error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat((home.str() + "/.cache/norva").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    SessionInstance again;
    EXPECT_FALSE(again.Acquire(error));
    EXPECT_EQ(error, "") << "held by another tray, no failure";
  }
  ::setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
  EXPECT_EQ(SessionInstance::LockPath(), cache.str() + "/norva/norvatray.lock");

  // A part of the path that others may write, or a link, is refused: another
  // account could put its own folder or file there first.
  std::filesystem::permissions(cache.path(), std::filesystem::perms(0777));
  SessionInstance shared;
  EXPECT_FALSE(shared.Acquire(error));
  EXPECT_NE(error.find("is writable by other users"), std::string::npos) << error;
  std::filesystem::permissions(cache.path(), std::filesystem::perms(0700));
  std::filesystem::create_directory_symlink(home.str(), cache.str() + "/norva");
  SessionInstance linked;
  EXPECT_FALSE(linked.Acquire(error));
  EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(Instances, FindsTheRunningCopiesOfAProgram) {
  const std::string sleepProgram = std::filesystem::canonical("/bin/sleep").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(sleepProgram.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Other processes may run the program too: wait for this child to show.
  const bool found = platform::testing::Eventually([&] {
    const std::vector<pid_t> running = FindRunningTrays(sleepProgram);
    return std::find(running.begin(), running.end(), child) != running.end();
  });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(found);
  const std::vector<pid_t> after = FindRunningTrays(sleepProgram);
  EXPECT_EQ(std::find(after.begin(), after.end(), child), after.end()) << "an ended process is not found";
}

}  // namespace
