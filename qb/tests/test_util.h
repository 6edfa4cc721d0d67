// A fresh temporary folder for each test of the quarantine and backup code.
#pragma once

#include <sys/stat.h>

#include <string>

#include "norva/testing/temp_dir.h"

namespace qb_test {

// The shared test folder, reachable by the unprivileged identities some tests
// take, with its path given with a final '/'.
class TempDir : public norva::testing::TempDir {
 public:
  TempDir() : norva::testing::TempDir("qb"), path_(str() + "/") { ::chmod(str().c_str(), 0755); }

  // With a final '/'.
  const std::string& path() const { return path_; }
  std::wstring wpath() const { return std::wstring(path_.begin(), path_.end()); }

 private:
  std::string path_;
};

}  // namespace qb_test
