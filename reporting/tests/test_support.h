// Helpers of the reporting tests: raw SQLite access to report files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "tarsk/reporting/report_database.h"

namespace rpt_test {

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
