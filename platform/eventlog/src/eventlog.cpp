/*
 * Stores event records in one SQLite database per log and mirrors them to syslog. Report sends the
 * syslog line first, then turns the log name into a path, makes the folders, opens the database
 * and, in a single transaction, inserts the record with its strings and trims the log to its
 * limits. ReadLog uses the same path and open helpers without creating the log, and joins the two
 * tables back into records. No connection outlives a call, so callers share just the file, guarded
 * by SQLite's locks, and two process-wide mutexes, one for creating files and one for syslog.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform::eventlog {

namespace {

// Zero cannot serve as a version: user_version reads 0 in a database that was never set up, and
// OpenLog takes that as the sign to create the tables.
constexpr int kSchemaVersion = 1;
// The wait applies to each lock, not to a whole call, so a Report on a busy log can block its
// caller for ten seconds or longer before it fails with kBusy.
constexpr int kBusyTimeoutMs = 10000;

// AUTOINCREMENT keeps the number of a deleted record from being given out again, so a number that
// a reader kept as its `after` stays valid while old records are trimmed. No foreign key ties
// strings to records: whoever deletes a record must delete its strings too.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records("
    " number INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " data BLOB);"
    "CREATE TABLE IF NOT EXISTS strings("
    " record INTEGER NOT NULL,"
    " position INTEGER NOT NULL,"
    " text TEXT NOT NULL,"
    " PRIMARY KEY(record, position));";

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// sqlite3_errmsg tells of the latest call on the connection, so the text has to be fetched before
// a ROLLBACK or a close. The handle is null when sqlite3_open_v2 could not allocate one.
std::string DbError(sqlite3* db, const std::string& what) {
  return what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Extended result codes carry the primary code in their low byte, hence the mask:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Codes not listed, such as a plain
// SQL error, become kGenFailure.
Status StatusFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN: return status::kAccessDenied;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return status::kBusy;
    case SQLITE_NOMEM: return status::kNotEnoughMemory;
    case SQLITE_FULL: return status::kDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return status::kBadDb;
    default: return status::kGenFailure;
  }
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Texts travel as UTF-16 units into a UTF-16 database, so that any wide text
// (a lone surrogate too) comes back as it was written.
void BindText(sqlite3_stmt* s, int i, const std::u16string& units) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so `units` must live unchanged
  // until the statement has been stepped. data() is not null even for an empty string, which
  // therefore goes in as empty text and not as NULL, which the NOT NULL columns would refuse.
  sqlite3_bind_text16(s, i, units.data(), static_cast<int>(units.size() * sizeof(char16_t)), SQLITE_STATIC);
}

std::wstring column_text(sqlite3_stmt* s, int i) {
  // The text is fetched before its length, because this call may convert the value and the byte
  // count must refer to the converted form. The pointer lasts only until the next step or
  // finalize, so the units are turned into a wstring at once.
  const auto* p = static_cast<const char16_t*>(sqlite3_column_text16(s, i));
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(s, i));
  return p ? text::FromUtf16(std::u16string_view(p, bytes / sizeof(char16_t))) : std::wstring();
}

int Prepare(sqlite3* db, const char* sql, Statement& out) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  // After a failed prepare the handle is null, so `out` ends up empty and the result code is the
  // one thing left to check.
  out.reset(s);
  return rc;
}

// Makes every missing folder of `folder`, each 0700.
Status MakeFolders(const std::filesystem::path& folder, std::string* error) {
  // Grows the path one part at a time: for /data/EventLog it tries "/", "/data" and
  // "/data/EventLog". Folders that exist keep the mode they have.
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // Saved at once, since building the message may change errno.
    const int err = errno;
    SetError(error, "cannot create folder " + current.string() + ": " + std::strerror(err));
    return StatusFromErrno(err);
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the last part still has to
  // prove itself a folder. A plain file further up makes the next mkdir fail instead.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetError(error, folder.string() + " is not a folder");
    return status::kPathNotFound;
  }
  return status::kSuccess;
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::kSuccess: return "success";
    case Type::kError: return "error";
    case Type::kWarning: return "warning";
    case Type::kInformation: return "information";
    case Type::kAuditSuccess: return "audit success";
    case Type::kAuditFailure: return "audit failure";
  }
  // Reached by a number that is no enumerator, such as 3: ReadLog casts the stored integer to Type
  // without checking it.
  return "type";
}

// Success, information and audit success share LOG_INFO; an audit failure ranks above them but
// below a warning.
int SyslogPriority(Type type) {
  switch (type) {
    case Type::kError: return LOG_ERR;
    case Type::kWarning: return LOG_WARNING;
    case Type::kAuditFailure: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// UTF-8 with control characters written as \xNN.
void AppendEscaped(std::string& out, std::wstring_view text) {
  std::string utf8;
  try {
    utf8 = text::ToUtf8(text);
  } catch (const text::ConversionError&) {
    // One character that cannot be converted costs the whole text, but the rest of the syslog line
    // is still written.
    utf8 = "?";
  }
  // The bytes are taken as unsigned so that those of multi-byte characters, 0x80 and up, do not
  // compare as negative and pass through unescaped. A newline becomes the four characters \x0a.
  for (const unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// syslog keeps the ident pointer until closelog, and openlog is process-wide:
// one lock around the three calls keeps sources from taking each other's name.
std::mutex& SyslogLock() {
  static std::mutex lock;
  return lock;
}

void WriteSyslog(const Record& record) {
  // This string must outlive closelog, as syslog holds on to its pointer. It and the line are
  // built before the lock is taken, which keeps the locked part short.
  std::string ident;
  AppendEscaped(ident, record.source);
  const std::string line = SyslogLine(record);
  std::lock_guard guard(SyslogLock());
  ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  ::syslog(SyslogPriority(record.type), "%s", line.c_str());
  ::closelog();
}

using Database = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// Opens (creating when asked) a log file and checks its schema.
Status OpenLog(const std::filesystem::path& file, bool create, sqlite3*& out, std::string* error) {
  // `out` stays null unless the call succeeds; from then on the caller owns the connection and
  // must close it. The failing paths below close it themselves.
  out = nullptr;
  if (create) {
    // The file is made here, 0600, so that SQLite never creates it with the
    // umask's mode; its journals take the same mode. Only a file that does
    // not exist yet is opened and closed: closing a descriptor of a log that
    // another thread has open through SQLite would drop that thread's
    // locks (POSIX locks belong to the process). The lock keeps a thread of
    // this process from opening the new file before it is closed here.
    static std::mutex creating;
    std::lock_guard guard(creating);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // EEXIST is the usual case, a log that is already there, and falls through to SQLite.
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      const int err = errno;
      SetError(error, "cannot open event log " + file.string() + ": " + std::strerror(err));
      return StatusFromErrno(err);
    }
  }
  // A reader opens for writing where it may, so that the journal of a
  // writer that died mid-write is rolled back instead of failing the read;
  // SQLite opens a file the caller may not write read-only.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  // SQLite usually hands back a connection even when opening fails; it holds the message and must
  // still be closed.
  if (rc != SQLITE_OK) {
    SetError(error, DbError(db, "cannot open event log " + file.string()));
    sqlite3_close_v2(db);
    return StatusFromSqlite(rc);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);

  // The first real read of the file. A file that is no database shows up here as SQLITE_NOTADB and
  // so as kBadDb, and a dead writer's journal is rolled back here.
  Statement version;
  rc = Prepare(db, "PRAGMA user_version", version);
  int stored = -1;
  if (rc == SQLITE_OK && (rc = sqlite3_step(version.get())) == SQLITE_ROW) {
    stored = sqlite3_column_int(version.get(), 0);
    rc = SQLITE_OK;
  }
  // The statement still stands on its row; finalizing it ends the read before the schema is set up
  // or the connection closed.
  version.reset();
  if (rc != SQLITE_OK) {
    SetError(error, DbError(db, "cannot read event log " + file.string()));
    sqlite3_close_v2(db);
    return StatusFromSqlite(rc);
  }
  if (stored != 0 && stored != kSchemaVersion) {
    SetError(error, "event log " + file.string() + " has schema version " + std::to_string(stored));
    sqlite3_close_v2(db);
    return status::kBadDb;
  }
  // Two processes may both read version 0. The second waits at BEGIN IMMEDIATE, then finds the
  // tables there, which IF NOT EXISTS allows, and sets the same version again. Tables and version
  // commit together, so neither is seen without the other. The encoding comes first because SQLite
  // fixes it once the database has content.
  if (stored == 0 && create) {
    const std::string sql = std::string("PRAGMA encoding='UTF-16le';BEGIN IMMEDIATE;") + kSchema + "PRAGMA user_version=" +
                            std::to_string(kSchemaVersion) + ";COMMIT;";
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      SetError(error, DbError(db, "cannot set up event log " + file.string()));
      // sqlite3_exec stops at the statement that failed and may leave the transaction open. If
      // BEGIN itself failed, this ROLLBACK fails too, and its result is ignored.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
      return StatusFromSqlite(rc);
    }
  }
  out = db;
  return status::kSuccess;
}

bool ValidLogName(std::wstring_view log) {
  if (log.empty() || log == L"." || log == L"..") return false;
  for (const wchar_t c : log) {
    if (c == L'/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Status QueryInt(sqlite3* db, const char* sql, std::int64_t& out) {
  Statement q;
  int rc = Prepare(db, sql, q);
  if (rc == SQLITE_OK && (rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    out = sqlite3_column_int64(q.get(), 0);
    return status::kSuccess;
  }
  // The queries passed here yield a row in a sound database, so ending without one counts as
  // corruption and gives kBadDb.
  return StatusFromSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
}

// Bytes the log's records take (pages in use; freed pages are reused).
Status UsedBytes(sqlite3* db, std::int64_t& out) {
  // Read inside the writing transaction, the counts include its own uncommitted changes. With 30
  // pages, 10 of them free, at 4096 bytes each, 20 * 4096 = 81920 bytes are in use.
  std::int64_t pages = 0, free_pages = 0, page_size = 0;
  if (const Status s = QueryInt(db, "PRAGMA page_count", pages)) return s;
  if (const Status s = QueryInt(db, "PRAGMA freelist_count", free_pages)) return s;
  if (const Status s = QueryInt(db, "PRAGMA page_size", page_size)) return s;
  out = (pages - free_pages) * page_size;
  return status::kSuccess;
}

// Within the writing transaction, after record `newest` went in: removes the
// oldest records the limits let go until the log fits. kLogFull when it does
// not fit and nothing more may go; a record larger than the whole log stays
// alone.
Status KeepWithinLimits(sqlite3* db, const LogLimits& limits, std::int64_t newest, std::int64_t now,
                        std::string* error) {
  // Each round measures, then removes one record. A deletion lowers the figure only when it
  // empties a page, so small records may take several rounds per page.
  for (;;) {
    std::int64_t used = 0;
    if (const Status s = UsedBytes(db, used)) {
      SetError(error, DbError(db, "cannot measure the event log"));
      return s;
    }
    if (used <= static_cast<std::int64_t>(limits.max_size)) return status::kSuccess;
    Statement oldest;
    int rc = Prepare(db, "SELECT number, time FROM records WHERE number < ?1 ORDER BY number LIMIT 1", oldest);
    if (rc != SQLITE_OK) return StatusFromSqlite(rc);
    sqlite3_bind_int64(oldest.get(), 1, newest);
    rc = sqlite3_step(oldest.get());
    // Only the new record is left, and it is kept even if it alone exceeds the limit.
    if (rc == SQLITE_DONE) return status::kSuccess;
    if (rc != SQLITE_ROW) return StatusFromSqlite(rc);
    const std::int64_t number = sqlite3_column_int64(oldest.get(), 0);
    const std::int64_t time = sqlite3_column_int64(oldest.get(), 1);
    oldest.reset();
    // With a retention of 86400, a record aged exactly 86400 seconds may go and one of 86399 may
    // not. The subtraction is signed, so a record stamped in the future, after the clock was set
    // back, has a negative age and stays. Only the oldest record is asked: if it must stay, later
    // ones are not tried.
    const bool may_go = limits.retention == 0 ||
                        (limits.retention != LogLimits::kNeverOverwrite && now - time >= limits.retention);
    if (!may_go) {
      // Records removed in earlier rounds are not lost by this refusal, since the caller rolls the
      // whole transaction back.
      SetError(error, "the event log is full (" + std::to_string(limits.max_size) +
                          " bytes) and holds no record it may overwrite");
      return kLogFull;
    }
    for (const char* sql : {"DELETE FROM strings WHERE record = ?1", "DELETE FROM records WHERE number = ?1"}) {
      Statement remove;
      rc = Prepare(db, sql, remove);
      if (rc == SQLITE_OK) {
        sqlite3_bind_int64(remove.get(), 1, number);
        rc = sqlite3_step(remove.get());
      }
      if (rc != SQLITE_DONE && rc != SQLITE_OK) return StatusFromSqlite(rc);
    }
  }
}

}  // namespace

LogLimits ReadLogLimits(std::wstring_view log) {
  LogLimits limits;
  const registry::Registry reg;
  const std::wstring key = std::wstring(kEventLogKey) + L"\\" + std::wstring(log);
  std::uint32_t value = 0;
  // `value` counts only when the read succeeded, so a failed read leaves the default in place. A
  // MaxSize of 1000 becomes 65536.
  if (reg.GetDword(key, L"MaxSize", value).ok()) limits.max_size = std::max(value, LogLimits::kMinimumMaxSize);
  if (reg.GetDword(key, L"Retention", value).ok()) limits.retention = value;
  return limits;
}

// Works out the path without touching the disk, so a refused name leaves no folder behind.
Status LogFile(const std::filesystem::path& data_folder, std::wstring_view log, std::filesystem::path& out) {
  if (!ValidLogName(log)) return status::kInvalidName;
  try {
    out = data_folder / "EventLog" / (text::ToUtf8(log) + ".db");
  } catch (const text::ConversionError&) {
    return status::kInvalidName;
  }
  return status::kSuccess;
}

// Nothing is opened or checked here; an unusable log name or folder shows up at the first Report.
EventSource::EventSource(std::filesystem::path data_folder, std::wstring log, std::wstring source)
    : data_folder_(std::move(data_folder)), log_(std::move(log)), source_(std::move(source)) {}

Status EventSource::Report(Type type, std::uint16_t category, std::uint32_t event_id,
                           const std::vector<std::wstring>& strings, const std::vector<std::uint8_t>& data,
                           std::string* error) {
  Record record;
  record.time = static_cast<std::int64_t>(std::time(nullptr));
  record.log = log_;
  record.source = source_;
  record.type = type;
  record.category = category;
  record.event_id = event_id;
  record.strings = strings;
  record.data = data;
  // Comes before the first step that can fail, so the early returns below have the syslog line
  // behind them.
  WriteSyslog(record);

  std::filesystem::path file;
  if (const Status s = LogFile(data_folder_, log_, file); s != status::kSuccess) {
    SetError(error, "the log name cannot name a file");
    return s;
  }
  // Converted before any folder or file is made, so a text that cannot be stored leaves the disk
  // as it was. The buffers also have to outlive the statements below, which bind them without
  // copying.
  std::u16string source_units;
  std::vector<std::u16string> string_units;
  try {
    source_units = text::ToUtf16(source_);
    for (const auto& s : strings) string_units.push_back(text::ToUtf16(s));
  } catch (const text::ConversionError& e) {
    SetError(error, std::string("a text cannot be stored: ") + e.what());
    return status::kInvalidParameter;
  }

  if (const Status s = MakeFolders(file.parent_path(), error); s != status::kSuccess) return s;
  sqlite3* raw = nullptr;
  if (const Status s = OpenLog(file, true, raw, error); s != status::kSuccess) return s;
  // Declared before the statements, so they are finalized before the connection closes.
  const Database database(raw, sqlite3_close_v2);
  sqlite3* db = raw;
  // Takes the message first, because the ROLLBACK would replace it.
  auto fail = [&](int rc, const char* what) {
    SetError(error, DbError(db, std::string(what) + " " + file.string()));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return StatusFromSqlite(rc);
  };

  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the inserts.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc, "cannot write event log");
  Statement insert;
  rc = Prepare(db,
               "INSERT INTO records(time, source, type, category, event_id, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
               insert);
  if (rc != SQLITE_OK) return fail(rc, "cannot write event log");
  sqlite3_bind_int64(insert.get(), 1, record.time);
  BindText(insert.get(), 2, source_units);
  sqlite3_bind_int(insert.get(), 3, static_cast<int>(type));
  sqlite3_bind_int(insert.get(), 4, category);
  // Bound as 64 bits: an id above 0x7FFFFFFF would turn negative as an int.
  sqlite3_bind_int64(insert.get(), 5, event_id);
  if (data.empty()) {
    sqlite3_bind_null(insert.get(), 6);
  } else {
    sqlite3_bind_blob(insert.get(), 6, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  }
  rc = sqlite3_step(insert.get());
  if (rc != SQLITE_DONE) return fail(rc, "cannot write event log");
  // Must be read before the strings go in: their table has rowids of its own, and each insert
  // there changes what this call returns.
  const std::int64_t number = sqlite3_last_insert_rowid(db);
  insert.reset();

  Statement text_insert;
  rc = Prepare(db, "INSERT INTO strings(record, position, text) VALUES(?1, ?2, ?3)", text_insert);
  if (rc != SQLITE_OK) return fail(rc, "cannot write event log");
  for (std::size_t i = 0; i < string_units.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(text_insert.get());
    sqlite3_bind_int64(text_insert.get(), 1, number);
    sqlite3_bind_int64(text_insert.get(), 2, static_cast<std::int64_t>(i));
    BindText(text_insert.get(), 3, string_units[i]);
    rc = sqlite3_step(text_insert.get());
    if (rc != SQLITE_DONE) return fail(rc, "cannot write event log");
  }
  text_insert.reset();
  // Trimming shares the insert's transaction, so on failure the new record and the deletions are
  // undone together.
  if (const Status s = KeepWithinLimits(db, ReadLogLimits(log_), number, record.time, error)) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc, "cannot write event log");
  return status::kSuccess;
}

Status ReadLog(const std::filesystem::path& data_folder, std::wstring_view log, std::vector<Record>& out,
               std::int64_t after, std::string* error) {
  out.clear();
  std::filesystem::path file;
  if (const Status s = LogFile(data_folder, log, file); s != status::kSuccess) {
    SetError(error, "the log name cannot name a file");
    return s;
  }
  struct stat st {};
  // A missing EventLog folder gives ENOENT as well. Other failures go on to OpenLog, which reports
  // them; lstat does not follow links, so a dangling link is not taken for a log never written.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return status::kSuccess;

  sqlite3* raw = nullptr;
  if (const Status s = OpenLog(file, false, raw, error); s != status::kSuccess) return s;
  const Database db(raw, sqlite3_close_v2);

  auto fail = [&](int rc) {
    SetError(error, DbError(db.get(), "cannot read event log " + file.string()));
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // Drops what was read so far, so a failed read does not pass for a short log.
    out.clear();
    return StatusFromSqlite(rc);
  };
  // One read transaction, so that records and their strings agree.
  int rc = sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  Statement records;
  rc = Prepare(db.get(),
               "SELECT number, time, source, type, category, event_id, data FROM records WHERE number > ?1 "
               "ORDER BY number",
               records);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_bind_int64(records.get(), 1, after);
  // Maps a record's number to its place in `out`, as the two differ: with `after` 5, record 6 sits
  // at place 0.
  std::map<std::int64_t, std::size_t> index;
  while ((rc = sqlite3_step(records.get())) == SQLITE_ROW) {
    Record r;
    r.number = sqlite3_column_int64(records.get(), 0);
    r.time = sqlite3_column_int64(records.get(), 1);
    r.log = std::wstring(log);
    r.source = column_text(records.get(), 2);
    r.type = static_cast<Type>(sqlite3_column_int(records.get(), 3));
    r.category = static_cast<std::uint16_t>(sqlite3_column_int(records.get(), 4));
    r.event_id = static_cast<std::uint32_t>(sqlite3_column_int64(records.get(), 5));
    // Empty data was stored as NULL, which gives a null pointer and a length of 0, hence an empty
    // vector.
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(records.get(), 6));
    r.data.assign(blob, blob + sqlite3_column_bytes(records.get(), 6));
    index[r.number] = out.size();
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return fail(rc);

  Statement strings;
  // Sorting by position restores the order in which the strings were given; the bound matches that
  // of the records query.
  rc = Prepare(db.get(), "SELECT record, text FROM strings WHERE record > ?1 ORDER BY record, position", strings);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_bind_int64(strings.get(), 1, after);
  while ((rc = sqlite3_step(strings.get())) == SQLITE_ROW) {
    const auto it = index.find(sqlite3_column_int64(strings.get(), 0));
    if (it != index.end()) out[it->second].strings.push_back(column_text(strings.get(), 1));
  }
  if (rc != SQLITE_DONE) return fail(rc);
  records.reset();
  strings.reset();
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  return status::kSuccess;
}

std::string SyslogLine(const Record& record) {
  std::string line;
  AppendEscaped(line, record.log);
  line += ": ";
  line += TypeName(record.type);
  line += " event " + std::to_string(record.event_id) + ", category " + std::to_string(record.category);
  // An empty string keeps its separator: {"a", ""} with two bytes of data ends in ": a | , 2 bytes
  // of data".
  for (std::size_t i = 0; i < record.strings.size(); ++i) {
    line += i == 0 ? ": " : " | ";
    AppendEscaped(line, record.strings[i]);
  }
  if (!record.data.empty()) line += ", " + std::to_string(record.data.size()) + " bytes of data";
  return line;
}

}  // namespace platform::eventlog
