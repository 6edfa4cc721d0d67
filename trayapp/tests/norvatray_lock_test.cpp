// norvatray without a session's runtime folder (no logind, no
// XDG_RUNTIME_DIR) against what another account put in /tmp where the
// tray's lock once was: a file, a link, a FIFO or a folder of its own. The
// tray takes its lock in a folder of its user's own and starts, for a user
// and for root; a tray that holds that lock still keeps a second one out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/testing/local_account.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::process::Account;

// The tray's exit codes: -1 when it does not start (another tray of the
// session, or no lock), -2 when it took its lock and found no display.
constexpr int kNotStarted = 255;
constexpr int kNoDisplay = 254;

Account AccountOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return Account{uid, pw ? pw->pw_gid : uid, {}};
}

class NorvatrayLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = platform::testing::LocalAccount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.made() && other_.made());
    fs::permissions(root_.path(), fs::perms(0755));
    // The program where every account may run it.
    fs::copy_file(NORVATRAY, tray_);
    fs::permissions(tray_, fs::perms(0755));
    // Folders of the other account's own, for what it plants elsewhere.
    fs::create_directory(others_);
    fs::permissions(others_, fs::perms(0777));
  }

  // Runs `command` with /bin/sh as the account `uid`, in the other
  // account's folder and with `path` as "$1"; its exit code.
  int Shell(uid_t uid, const std::string& command, const std::string& path = {}) {
    platform::process::SpawnOptions options;
    options.null_input = true;
    options.account = AccountOf(uid);
    options.working_folder = others_.string();
    platform::process::Process shell;
    if (platform::process::Spawn("/bin/sh", {"sh", "-c", command, "plant", path}, options, shell) != 0) return -1;
    platform::process::ExitStatus status;
    if (!shell.Wait(60000, &status)) return -1000;
    return status.exited ? status.code : -2000;
  }

  // Runs the tray as `uid` with `home`, no session folder and no display;
  // its exit code, and what it said in `said`.
  int Tray(uid_t uid, const std::string& home, std::string& said,
           const std::optional<std::string>& cache = std::nullopt,
           const std::optional<std::string>& config = std::nullopt) {
    const std::string output = root_.File("tray-" + std::to_string(++runs_) + ".out");
    platform::process::SpawnOptions options;
    options.null_input = true;
    options.account = AccountOf(uid);
    options.output_file = output;
    options.environment = {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache}, {"HOME", home},
                           {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                           {"NORVA_CONFIG_DIR", config},
                           // GTK keeps caches to the end of the process.
                           {"ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"}};
    platform::process::Process tray;
    std::string error;
    if (platform::process::Spawn(tray_, {"norvatray"}, options, tray, &error) != 0) {
      said = error;
      return -1;
    }
    platform::process::ExitStatus status;
    const bool ended = tray.Wait(120000, &status);
    std::ostringstream text;
    text << std::ifstream(output).rdbuf();
    said = text.str();
    if (!ended) {
      tray.Signal(SIGKILL);
      tray.Wait(0xFFFFFFFF);
      return -1000;
    }
    return status.exited ? status.code : -2000;
  }

  // A home folder of `uid`'s own.
  std::string Home(uid_t uid, const std::string& name) {
    const fs::path home = root_.path() / name;
    fs::create_directory(home);
    EXPECT_EQ(::chown(home.c_str(), uid, AccountOf(uid).gid), 0);
    fs::permissions(home, fs::perms(0755));
    return home.string();
  }

  platform::testing::LocalAccount user_{"trayu", "tray-user-1"};
  platform::testing::LocalAccount other_{"trayo", "tray-other-1"};
  platform::testing::TempDir root_{"norvatray-lock"};
  std::string tray_ = root_.File("norvatray");
  fs::path others_ = root_.path() / "others";
  int runs_ = 0;
};

TEST_F(NorvatrayLock, StartsWhateverAnotherAccountPutWhereTheLockOnceWas) {
  struct Plant {
    const char* what;
    const char* command;  // run by the other account; $1 is the path
  };
  const Plant plants[] = {
      {"a file open to all", "umask 0; : >\"$1\""},
      {"a file of its own", "umask 077; : >\"$1\""},
      {"a hard link to a file of its own", "umask 077; : >own && ln own \"$1\""},
      {"a symbolic link", "umask 077; : >target && ln -s \"$PWD/target\" \"$1\""},
      {"a FIFO", "mkfifo -m 0666 \"$1\""},
      {"a folder", "mkdir -m 0777 \"$1\""},
  };
  const uid_t other = other_.uid();
  struct Runner {
    const char* who;
    uid_t uid;
  };
  // Root's place in /tmp is shared by every copy of this test that runs now:
  // one at a time plants there (a lock in a folder only root may write).
  platform::UniqueFd serial(::open("/run/norvatray-lock-test.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  ASSERT_TRUE(serial);
  ASSERT_EQ(::flock(serial.get(), LOCK_EX), 0);
  for (const Runner& runner : {Runner{"a user", user_.uid()}, Runner{"root", 0}}) {
    const std::string home = Home(runner.uid, std::string("home-") + (runner.uid == 0 ? "root" : "user"));
    const std::string old = "/tmp/norvatray-" + std::to_string(runner.uid) + ".lock";
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(runner.who) + "'s tray, " + plant.what + " of another account at " + old);
      std::error_code ec;
      fs::remove_all(old, ec);
      fs::remove(others_ / "own", ec);
      fs::remove(others_ / "target", ec);
      ASSERT_EQ(Shell(other, plant.command, old), 0) << "planted";
      std::string said;
      EXPECT_EQ(Tray(runner.uid, home, said), kNoDisplay) << said;
      // Its lock: a regular file of its own, 0600, in a folder of its own, 0700.
      const std::string folder = home + "/.cache/norva";
      struct stat dir {}, file{};
      EXPECT_EQ(::lstat(folder.c_str(), &dir), 0) << folder;
      EXPECT_TRUE(S_ISDIR(dir.st_mode) && dir.st_uid == runner.uid && (dir.st_mode & 07777) == 0700u);
      EXPECT_EQ(::lstat((folder + "/norvatray.lock").c_str(), &file), 0);
      EXPECT_TRUE(S_ISREG(file.st_mode) && file.st_uid == runner.uid && (file.st_mode & 07777) == 0600u);
    }
    std::error_code ec;
    fs::remove_all(old, ec);
  }
}

TEST_F(NorvatrayLock, ATrayThatHoldsTheLockKeepsASecondOneOut) {
  const std::string home = Home(user_.uid(), "home");
  std::string said;
  ASSERT_EQ(Tray(user_.uid(), home, said), kNoDisplay) << said;
  // The lock held as a running tray holds it.
  platform::UniqueFd held(::open((home + "/.cache/norva/norvatray.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Tray(user_.uid(), home, said), kNotStarted);
  EXPECT_EQ(said.find("norvatray: "), std::string::npos) << "another tray is no failure: " << said;
  held.reset();
  EXPECT_EQ(Tray(user_.uid(), home, said), kNoDisplay) << said;
}

TEST_F(NorvatrayLock, RefusesALockFolderAnotherAccountCanReach) {
  // A cache folder named by XDG_CACHE_HOME that the other account made: it
  // could take the lock's name there first, so the tray does not start and
  // says why.
  const std::string home = Home(user_.uid(), "home");
  ASSERT_EQ(Shell(other_.uid(), "mkdir -m 0777 shared"), 0);
  std::string said;
  EXPECT_EQ(Tray(user_.uid(), home, said, (others_ / "shared").string()), kNotStarted);
  EXPECT_NE(said.find("norvatray: the folder of the tray's lock is not this user's alone: "), std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(others_ / "shared" / "norva"));
}

TEST_F(NorvatrayLock, NamesTheRegistryLineItCannotReadAndStartsWithoutItsTrace) {
  // A value written as .reg files write text: the reader refuses the line,
  // and the tray says which before it goes on without its trace settings.
  const fs::path config = root_.path() / "etc";
  fs::create_directory(config);
  fs::permissions(config, fs::perms(0755));
  const std::string registry = (config / "registry.txt").string();
  std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Management]\n"
                          << "\"RemoteAddress\"=\"127.0.0.1\"\n";
  fs::permissions(registry, fs::perms(0644));
  const std::string home = Home(user_.uid(), "home");
  std::string said;
  EXPECT_EQ(Tray(user_.uid(), home, said, std::nullopt, config.string()), kNoDisplay) << said;
  EXPECT_NE(said.find("norvatray: the trace settings are not read: " + registry + ": line 2: unknown value type"),
            std::string::npos)
      << said;
}

}  // namespace
