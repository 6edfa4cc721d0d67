#include "tool/system/damaged_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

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
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  char header[16] = {};
  file.read(header, sizeof header);
  const std::streamsize got = file.gcount();
  return got > 0 && (got < static_cast<std::streamsize>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0);
}

}  // namespace Tarsk
