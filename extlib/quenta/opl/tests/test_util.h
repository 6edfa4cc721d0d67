// Helpers shared by the persistence tests: a fresh temporary folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/testing/temp_dir.h"

namespace opl_test {

// The shared test folder, with file names in the wide form the connections take.
class TempDir : public platform::testing::TempDir {
 public:
  TempDir() : platform::testing::TempDir("opl") {}

  std::wstring file(const std::string& name) const {
    const std::string p = File(name);
    return std::wstring(p.begin(), p.end());
  }
};

}  // namespace opl_test
