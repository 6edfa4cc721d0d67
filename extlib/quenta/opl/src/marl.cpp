// The database side of the SQLite access layer: errors and log lines, text
// at the SQLite boundary, the shared database handle with its busy waits and
// kept statements, connections and the transaction guard. Statements and
// commands are in marl_command.cpp, rows and columns in marl_rows.cpp.
#include "quenta/marl/marl.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "marl_internal.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace Quenta::marl {

void raise_marl_error(std::uint32_t code, const std::string& description, const char* file, std::uint32_t line) {
  throw marl_error(std::make_shared<Quenta::ErrorRecord>("marl_error", 0, code, description, file, line));
}

void raise_marl_cast_error(std::uint32_t code, const std::string& description, const char* file, std::uint32_t line) {
  throw marl_cast_error(std::make_shared<Quenta::ErrorRecord>("marl_cast_error", 0, code, description, file, line));
}

namespace detail {

void raise_at(const char* source, std::uint32_t line, int code, const std::string& text) {
  raise_marl_error(static_cast<std::uint32_t>(code), text, source, line);
}

std::string db_message(sqlite3* db) {
  const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return m != nullptr ? std::string(m) : std::string("unknown error");
}

}  // namespace detail

using detail::db_message;
using detail::kConnectionSource;
using detail::kLineNotOpen;
using detail::kLineOpen;
using detail::raise_at;

namespace {

std::atomic<std::int64_t> g_busy_first_ms{10000};
std::atomic<std::int64_t> g_busy_every_ms{60000};
std::atomic<log_sink> g_sink{nullptr};

void write_log(int level, const std::string& text) {
  if (log_sink sink = g_sink.load()) {
    sink(level, text);
    return;
  }
  static const logging::logger log = logging::log_manager::default_manager().get_logger("storage");
  NORVA_LOG_TEXT(log, level, text);
}

// The name that makes SQLite open `path` as the file it names. SQLite reads
// a name that begins with "file:" as a URI whose options (mode=memory,
// vfs=..., ...) change what is opened, and ":memory:" as a database that is
// never stored; a relative path spelled so is made explicit with "./".
std::string file_name_for_sqlite(const std::string& path) {
  if (path.rfind("file:", 0) == 0 || path == ":memory:") return "./" + path;
  return path;
}

const char* const kSyncPragmas[] = {"pragma synchronous = off;", "pragma synchronous = normal;",
                                    "pragma synchronous = full;"};

}  // namespace

void set_busy_logging(std::chrono::milliseconds first, std::chrono::milliseconds every) {
  g_busy_first_ms = std::max<std::int64_t>(0, first.count());
  g_busy_every_ms = std::max<std::int64_t>(1, every.count());
}

void set_log_sink(log_sink sink) { g_sink = sink; }

std::string to_db_text(std::wstring_view text) {
  try {
    return platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError& e) {
    MARL_RAISE(-1, std::string("text cannot be stored: ") + e.what());
  }
}

std::wstring from_db_text(std::string_view bytes) { return platform::text::FromUtf8(bytes); }

namespace detail {

database_holder::database_holder(sqlite3* db, std::wstring path) : db_(db), path_(std::move(path)) {
  sqlite3_busy_handler(db_, &database_holder::on_busy, this);
}

database_holder::~database_holder() {
  cache_.clear();  // finalizes the kept statements before the close
  order_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Never throw from here: report it and let SQLite close when it can.
    write_log(200, "database_holder::close: " + std::to_string(rc) + " " + db_message(db_) + " (" +
                       platform::text::ToUtf8(path_) + ")");
    sqlite3_close_v2(db_);
  }
}

void database_holder::wait_busy(bool first) {
  const auto now = std::chrono::steady_clock::now();
  if (first) {
    wait_start_ = now;
    next_log_ = now + std::chrono::milliseconds(g_busy_first_ms.load());
  }
  if (now >= next_log_) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait_start_).count();
    write_log(300, "connection::busy: database '" + platform::text::ToUtf8(path_) + "' is busy, waiting for " +
                       std::to_string(waited) + " ms");
    next_log_ = now + std::chrono::milliseconds(g_busy_every_ms.load());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int database_holder::on_busy(void* self, int count) {
  static_cast<database_holder*>(self)->wait_busy(count == 0);
  return 1;  // keep waiting: write transactions begin immediately, so no deadlock
}

statements database_holder::take(const std::string& text) {
  auto it = cache_.find(text);
  if (it == cache_.end()) return {};
  statements list = std::move(it->second.list);
  order_.erase(it->second.at);
  cache_.erase(it);
  return list;
}

void database_holder::keep(const std::string& text, statements list) {
  // A kept statement holds no row, so no lock, and no values.
  for (auto& st : list) st->renew();
  try {
    auto it = cache_.find(text);
    if (it != cache_.end()) {
      it->second.list = std::move(list);
      order_.splice(order_.begin(), order_, it->second.at);
      return;
    }
    order_.push_front(text);
    try {
      cache_.emplace(text, kept{std::move(list), order_.begin()});
    } catch (...) {
      order_.pop_front();  // no text in the order that the cache does not hold
      throw;
    }
    if (cache_.size() > kCachedTexts) {
      cache_.erase(order_.back());
      order_.pop_back();
    }
  } catch (...) {
    // Out of memory: the statements are finalized instead of kept.
  }
}

}  // namespace detail

// ---- connection ------------------------------------------------------------

basic_connection::basic_connection() = default;

basic_connection::basic_connection(const std::wstring& path, int mode) { open(path, mode); }

basic_connection::~basic_connection() = default;

void basic_connection::open(const std::wstring& path, int mode) {
  if (db_) return;
  if (mode < sync_off || mode > sync_full) MARL_RAISE(-1, "invalid synchronous mode " + std::to_string(mode));
  const std::string path8 = to_db_text(path);
  // SQLite would open a private temporary database for an empty name.
  if (path8.empty()) raise_at(kConnectionSource, kLineOpen, SQLITE_CANTOPEN, "unable to open database");
  sqlite3* db = nullptr;
  const std::string file = file_name_for_sqlite(path8);
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite's own message, the system's reason ("unable to open database
    // file" says nothing of a file that may not be read) and the path travel
    // as the cause of the error.
    std::string message = db_message(db);
    if (const int error = db != nullptr ? sqlite3_system_errno(db) : 0; error != 0)
      message += ": " + std::string(std::strerror(error));
    const marl_error cause(std::make_shared<Quenta::ErrorRecord>("marl_error", 0, static_cast<std::uint32_t>(rc),
                                                                 message + " (" + path8 + ")", kConnectionSource,
                                                                 kLineOpen));
    if (db != nullptr) sqlite3_close(db);
    throw marl_error(std::make_shared<Quenta::ErrorRecord>("marl_error", 0, static_cast<std::uint32_t>(rc),
                                                           "unable to open database", kConnectionSource, kLineOpen),
                     &cause);
  }
  db_ = std::make_shared<detail::database_holder>(db, path);
  try {
    execute(kSyncPragmas[mode]);
    // Read the schema now, so a file that is not a database (or is
    // corrupt) fails here with SQLite's code and message.
    execute("select count(*) from sqlite_master;");
  } catch (...) {
    db_.reset();
    throw;
  }
  path_ = path;
  mode_ = mode;
}

basic_recordset basic_connection::execute(const std::string& text) {
  if (!db_) raise_at(kConnectionSource, kLineNotOpen, -1, "database is not open");
  basic_command cmd(*this, text);
  basic_recordset rs(cmd);
  rs.open();
  return rs;
}

void basic_connection::begin_transaction() { execute("begin immediate transaction;"); }
void basic_connection::commit_transaction() { execute("commit transaction;"); }
void basic_connection::rollback_transaction() { execute("rollback transaction;"); }

sqlite3* basic_connection::handle() const { return db_ ? db_->db() : nullptr; }

std::int64_t basic_connection::last_insert_rowid() const {
  if (!db_) raise_at(kConnectionSource, kLineNotOpen, -1, "database is not open");
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_->db()));
}

// ---- transaction -----------------------------------------------------------

transaction::transaction(basic_connection& connection) : connection_(connection) {
  connection_.begin_transaction();
  active_ = true;
}

transaction::~transaction() { rollback(); }

void transaction::commit() {
  connection_.commit_transaction();
  active_ = false;
}

bool transaction::rollback() {
  if (!active_) return true;
  active_ = false;
  try {
    connection_.rollback_transaction();
    return true;
  } catch (const marl_error&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Quenta::marl
