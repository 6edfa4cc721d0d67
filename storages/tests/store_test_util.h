// Shared fixture of the store tests: a fresh data folder from the shared test
// folder helper, direct SQL on store files, file modes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_dir.h"

namespace storages_test {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "<folder>/<relative>" as a wide path.
  std::wstring Path(const std::string& relative) const;
  std::string NarrowPath(const std::string& relative) const { return dir_ + "/" + relative; }

  std::string dir_;

 private:
  std::optional<platform::testing::TempDir> folder_;
  std::optional<platform::testing::ScopedEnv> data_;
  std::optional<platform::testing::ScopedEnv> key_;
};

// Runs SQL on the file through a connection of its own.
void Exec(const std::wstring& path, const std::string& sql);
// The first column of the first row as an integer; -1000 when no row.
std::int64_t QueryInt(const std::wstring& path, const std::string& sql);
// The first column of every row as text.
std::vector<std::string> QueryTexts(const std::wstring& path, const std::string& sql);
// The table names in the file, sorted.
std::vector<std::string> Tables(const std::wstring& path);
// The permission bits of the file, or -1 when it does not exist.
int Mode(const std::wstring& path);
bool Exists(const std::wstring& path);
void WriteFile(const std::wstring& path, const std::string& bytes);
std::string ReadFile(const std::wstring& path);

}  // namespace storages_test
