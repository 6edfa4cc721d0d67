#include "tool/system/damaged_file.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace Tarsk {

std::string MoveDamagedFileAside(const std::string& path) {
  namespace fs = std::filesystem;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  static const char* const kCompanions[] = {"-wal", "-shm", "-journal"};
  auto taken = [](const std::string& name) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(name, ec))) return true;
    for (const char* suffix : kCompanions)
      if (fs::exists(fs::symlink_status(name + suffix, ec))) return true;
    return false;
  };
  std::string aside = path + ".damaged-" + stamp;
  for (int n = 2; taken(aside); ++n) aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) return std::string();
  for (const char* suffix : kCompanions) std::rename((path + suffix).c_str(), (aside + suffix).c_str());
  return aside;
}

bool NotADatabase(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return false;
  // The header is read through SQLite's own file layer. A plain open and
  // close of a database that this process has open through SQLite would
  // drop SQLite's locks on it (POSIX locks belong to the process, and any
  // close releases them): another process could then take the file for
  // unused and check its write-ahead log away while this one still writes
  // there. SQLite keeps such a descriptor open until its locks are gone.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  bool damaged = false;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr &&
      file->pMethods != nullptr) {
    char header[16] = {};
    const int rc = file->pMethods->xRead(file, header, sizeof header, 0);
    // A short read fills the rest with zeros: a file of fewer bytes than
    // the header is damaged all the same.
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) damaged = std::memcmp(header, "SQLite format 3", 16) != 0;
  }
  sqlite3_close(db);
  return damaged;
}

}  // namespace Tarsk
