// Helpers of the reporting tests: raw SQLite access to report files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "tarsk/reporting/report_database.h"

namespace rpt_test {

// A wide string of UTF-8 text.
inline std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

// The rows of one query of a file, each row its columns as text ("" for NULL).
inline std::vector<std::vector<std::string>> Rows(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.emplace_back(t != nullptr ? t : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The first column of the first row, or "" when there is none.
inline std::string Scalar(const std::string& path, const std::string& sql) {
  const auto rows = Rows(path, sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// Runs SQL on a file through a connection of its own; false on failure.
inline bool Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Inverts 200 bytes of the 4096-byte page `page` (from 0) of `path`, from
// the page's start on: a fault inside a file whose header stays whole.
inline void DamagePage(const std::string& path, std::uintmax_t page) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(200, '\0');
  f.seekg(static_cast<std::streamoff>(page * 4096));
  f.read(bytes.data(), 200);
  for (char& b : bytes) b = static_cast<char>(~b);
  f.seekp(static_cast<std::streamoff>(page * 4096));
  f.write(bytes.data(), 200);
}

// How many files of `folder` are `file` set aside as damaged.
inline std::size_t SetAsideCount(const std::string& folder, const std::string& file) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(file + ".damaged-", 0) == 0) ++n;
  return n;
}

// A connection that holds the write lock of a file until it goes.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db_, "begin immediate transaction;", nullptr, nullptr, nullptr);
  }
  ~WriteLockHolder() {
    sqlite3_exec(db_, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// A test with its own data folder (NORVAHALDEAPPDATA), so that the event
// log goes there too; the busy time-out is put back afterwards.
class DataFolderTest : public ::testing::Test {
 protected:
  explicit DataFolderTest(const char* prefix) : data_(prefix) {}
  void SetUp() override { setenv("NORVAHALDEAPPDATA", data_.str().c_str(), 1); }
  void TearDown() override {
    unsetenv("NORVAHALDEAPPDATA");
    Tarsk::Rpt::SetReportBusyTimeout(std::chrono::milliseconds(10000));
  }

  // The Reports folder, with its trailing separator.
  std::wstring Folder() const { return platform::text::FromUtf8(data_.File("Reports/")); }

  // The records of the product's event log after number `after`.
  std::vector<platform::eventlog::Record> LogRecords(std::int64_t after = 0) const {
    std::vector<platform::eventlog::Record> records;
    platform::eventlog::ReadLog(data_.path(), platform::eventlog::kProductLog, records, after);
    return records;
  }

  platform::testing::TempDir data_;
};

}  // namespace rpt_test
