// Helpers shared by the persistence tests: a fresh temporary folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace opl_test {

class TempDir {
 public:
  TempDir() {
    const char* root = getenv("NORVA_TEST_ROOT");
    if (root == nullptr || *root == '\0') root = getenv("NORVA_TEST_TMPDIR");
    if (root == nullptr || *root == '\0') root = "/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = std::string(root) + "/opl-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::wstring file(const std::string& name) const {
    const std::string p = path_ + "/" + name;
    return std::wstring(p.begin(), p.end());
  }

 private:
  std::string path_;
};

}  // namespace opl_test
