// Test support: a private temporary folder per test.
#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

// A fresh folder below $NORVA_TEST_ROOT (or /tmp), named "<prefix>-XXXXXX",
// removed with everything in it when the object goes (write bits are put back
// first, so tests may leave read-only folders behind).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The root below which tests make their folders: $NORVA_TEST_ROOT or /tmp.
std::filesystem::path TestRoot();

}  // namespace platform::testing
