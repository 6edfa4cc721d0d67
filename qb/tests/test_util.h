// A fresh temporary folder for each test of the quarantine and backup code.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qb_test {

class TempDir {
 public:
  TempDir() {
    const char* root = getenv("NORVA_TEST_ROOT");
    if (root == nullptr || *root == '\0') root = "/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = std::string(root) + "/qb-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Reachable by the unprivileged identities some tests take.
    chmod(pattern.c_str(), 0755);
    path_ = pattern + "/";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // With a final '/'.
  const std::string& path() const { return path_; }
  std::wstring wpath() const { return std::wstring(path_.begin(), path_.end()); }

 private:
  std::string path_;
};

}  // namespace qb_test
