#include "tool/system/damaged_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class DamagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/norva-damaged-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
  // Whether another process would find a lock of this process on `path`
  // (the locks SQLite takes on a database it has open).
  static bool LockedByThisProcess(const std::string& path) {
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid == self;
      ::_exit(locked ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path dir_;
};

TEST_F(DamagedFile, TellsADatabaseFromOtherFiles) {
  const struct {
    const char* name;
    std::string content;
    bool damaged;
  } cases[] = {
      {"empty", "", false},
      {"short", "SQLite", true},
      {"text", "this is no database, only some text", true},
      {"header", std::string("SQLite format 3\0", 16) + std::string(100, '\0'), false},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / c.name;
    std::ofstream(file, std::ios::binary) << c.content;
    EXPECT_EQ(Tarsk::NotADatabase(file.string()), c.damaged) << c.name;
  }
  EXPECT_FALSE(Tarsk::NotADatabase((dir_ / "missing").string()));
}

// Looking at a database that this process has open must leave SQLite's
// locks on it alone: were they dropped, another process closing its last
// connection could take the file for unused and remove its write-ahead log
// while this process still writes there.
TEST_F(DamagedFile, CheckingAnOpenDatabaseKeepsThisProcesssLocks) {
  const std::string path = (dir_ / "report.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Exec(db, "pragma journal_mode=WAL; create table t(x); insert into t values(1);");
  ASSERT_TRUE(LockedByThisProcess(path));

  EXPECT_FALSE(Tarsk::NotADatabase(path));
  EXPECT_TRUE(LockedByThisProcess(path));
  Exec(db, "insert into t values(2);");
  sqlite3_close(db);
}

}  // namespace
