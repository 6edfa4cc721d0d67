// How the report layer opens and writes its database files.
//
// Every report file (the task report "tasks.rpt", the detail file of one run,
// the audit report "audit.rpt") is an SQLite database with 4096-byte pages in
// write-ahead-log mode with synchronous NORMAL: readers never wait for the
// writer, and a commit costs no sync of the main file. A writer that meets
// another writer waits at most ReportBusyTimeout() and then fails with
// SQLite's busy result (5) instead of waiting without end; every write runs
// inside WriteTransaction, which is what lets the wait end in an error.
//
// Files are private (0600 in folders 0700). Reads never create a file: a
// missing file reads as empty.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "quenta/marl/marl.h"
#include "quenta/opl/query.h"
#include "quenta/opl/report_schemas.h"
#include "storages/store_common.h"

namespace Tarsk::Rpt {

// How long a writer waits for another writer's lock: 10 seconds unless set.
// A connection takes the value when it opens.
std::chrono::milliseconds ReportBusyTimeout();
void SetReportBusyTimeout(std::chrono::milliseconds timeout);

// A report file opened for writing: the file and its folders are created
// when missing, the pragmas above are set and the schema's missing tables
// created.
template <class S>
using ReportDatabase = Quenta::opl::schema_database<S>;

namespace detail {
void ConfigureWriter(Quenta::marl::basic_connection& connection);

template <class S>
std::unique_ptr<ReportDatabase<S>> OpenConfigured(const std::wstring& path) {
  Tarsk::Storages::PrepareStoreFile(path);
  auto db = std::make_unique<ReportDatabase<S>>();
  db->open(path, /*no_create=*/true);
  ConfigureWriter(db->connection());
  db->create_missing_tables();
  return db;
}

// For an open that failed with SQLite's `code`: when it says the file is
// damaged (not a database, corrupt), moves the file and its "-wal" and
// "-shm" files aside (kept, never deleted, named "<file>.damaged-<UTC time>")
// and records that in the log and the event log; true when it did.
bool MoveDamagedAside(const std::wstring& path, std::uint32_t code);
// The same, before SQLite opens it (and may drop its log), for a file that
// is not empty and does not begin with SQLite's header.
void MoveAsideUnlessDatabase(const std::wstring& path);
// True for SQLite's corrupt and not-a-database results.
bool IsDamage(std::uint32_t code);
// Runs SQLite's quick check over the whole file: true when it finds faults
// or the file cannot be read as a database.
bool QuickCheckFails(Quenta::marl::basic_connection& connection);
bool FileIsDamaged(const std::wstring& path);
}  // namespace detail

// A damaged file (one that SQLite says is no database or corrupt) does not
// stop the writer: it is moved aside and a new, empty file takes its place.
// With `verify`, the whole file is checked first (a fault in a page that the
// open does not read shows only there), as the service does at start.
template <class S>
std::unique_ptr<ReportDatabase<S>> OpenReportFile(const std::wstring& path, bool verify = false) {
  detail::MoveAsideUnlessDatabase(path);
  try {
    auto db = detail::OpenConfigured<S>(path);
    if (!verify || !detail::QuickCheckFails(db->connection())) return db;
    db.reset();
    if (!detail::MoveDamagedAside(path, Quenta::marl::result::corrupt)) throw std::runtime_error("damaged report file");
  } catch (const Quenta::marl::marl_error& e) {
    if (!detail::MoveDamagedAside(path, e.code())) throw;
  }
  return detail::OpenConfigured<S>(path);
}

// Runs `write` on the report file `db` holds. When SQLite finds the file
// damaged at any statement, the file is moved aside as at open (event 6070),
// a new one is started, `refill` writes to it what the writer keeps (the
// run's rows), and `write` runs once more. Another writer may have replaced
// the file already: a file at `path` that checks whole is kept and reopened.
template <class S, class Write, class Refill>
void WriteReportFile(std::unique_ptr<ReportDatabase<S>>& db, const std::wstring& path, Write&& write, Refill&& refill) {
  try {
    write(*db);
    return;
  } catch (const Quenta::marl::marl_error& e) {
    if (!detail::IsDamage(e.code())) throw;
    db.reset();
    if (detail::FileIsDamaged(path) && !detail::MoveDamagedAside(path, e.code())) throw;
  }
  db = detail::OpenConfigured<S>(path);
  refill(*db);
  write(*db);
}

// Declares the three report schemas (once), so that their records can be
// queried before any file was opened for writing.
void DeclareReportSchemas();

// A write transaction that begins deferred, so that a lock conflict fails
// after the busy time-out instead of being retried. Rolls back unless
// committed; a failing rollback is swallowed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Quenta::marl::basic_connection& connection);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void Commit();

 private:
  Quenta::marl::basic_connection& connection_;
  bool active_ = false;
};

// The folder part of a path, with its trailing separator ("" when none).
std::wstring FolderOf(const std::wstring& path);

// Raises ReportError 402 unless `rtid` can name a detail file in the
// Reports folder: not empty, no path separator or NUL, not "." or "..".
void CheckRunId(const std::wstring& rtid, const char* file, std::uint32_t line);

}  // namespace Tarsk::Rpt
