#include "quenta/marl/marl.h"

#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/logging.h"
#include "platform/text.h"

namespace Quenta::marl {

void raise_marl_error(std::uint32_t code, const std::string& description, const char* file, std::uint32_t line) {
  throw marl_error(std::make_shared<Quenta::ErrorRecord>("marl_error", 0, code, description, file, line));
}

void raise_marl_cast_error(std::uint32_t code, const std::string& description, const char* file,
                           std::uint32_t line) {
  throw marl_cast_error(std::make_shared<Quenta::ErrorRecord>("marl_cast_error", 0, code, description, file, line));
}

#define MARL_RAISE(code, text) raise_marl_error(static_cast<std::uint32_t>(code), (text), __FILE__, __LINE__)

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

std::string db_message(sqlite3* db) {
  const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return m != nullptr ? std::string(m) : std::string("unknown error");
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

// The database handle, shared by the connection and every command, statement
// and recordset made from it; closed with the last of them.
class database_holder {
 public:
  database_holder(sqlite3* db, std::wstring path) : db_(db), path_(std::move(path)) {
    sqlite3_busy_handler(db_, &database_holder::on_busy, this);
  }
  ~database_holder() {
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      // Never throw from here: report it and let SQLite close when it can.
      write_log(200, "database_holder::close: " + std::to_string(rc) + " " + db_message(db_) + " (" +
                         platform::text::ToUtf8(path_) + ")");
      sqlite3_close_v2(db_);
    }
  }
  database_holder(const database_holder&) = delete;
  database_holder& operator=(const database_holder&) = delete;

  sqlite3* db() const { return db_; }
  const std::wstring& path() const { return path_; }

  // Accounts one wait of about a millisecond on a busy database and logs a
  // long one. `first` starts a new wait.
  void wait_busy(bool first) {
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

 private:
  static int on_busy(void* self, int count) {
    static_cast<database_holder*>(self)->wait_busy(count == 0);
    return 1;  // keep waiting: write transactions begin immediately, so no deadlock
  }

  sqlite3* db_;
  std::wstring path_;
  std::chrono::steady_clock::time_point wait_start_{};
  std::chrono::steady_clock::time_point next_log_{};
};

// One compiled statement of a command.
class statement {
 public:
  statement(std::shared_ptr<database_holder> db, sqlite3_stmt* handle, std::string sql)
      : db_(std::move(db)), handle_(handle), sql_(std::move(sql)) {
    const int n = sqlite3_bind_parameter_count(handle_);
    params_.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(handle_, i);
      params_.emplace_back(this, i, name != nullptr ? std::string(name) : std::string());
    }
  }
  ~statement() { sqlite3_finalize(handle_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  sqlite3_stmt* handle() const { return handle_; }
  sqlite3* db() const { return db_->db(); }
  database_holder& holder() const { return *db_; }
  const std::string& sql() const { return sql_; }
  std::vector<parameter>& params() { return params_; }

  void reset() { sqlite3_reset(handle_); }

  // One step: SQLITE_ROW or SQLITE_DONE. Busy results wait and retry; a
  // schema change compiles the statement again and repeats the step.
  int step() {
    bool first_wait = true;
    for (;;) {
      const int rc = sqlite3_step(handle_);
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
      // Only another connection's lock goes away by waiting. A lock held by
      // this connection itself (SQLITE_LOCKED: a table dropped while one of
      // its own statements reads it) never would, so it fails at once.
      if (rc == SQLITE_BUSY) {
        const std::string message = db_message(db());
        sqlite3_reset(handle_);
        // SQLite gives BUSY here, without waiting in the busy handler, when
        // this connection holds a read lock and wants the write lock that
        // another connection holds. If the read lock stays after the reset
        // (another of its statements still reads, or a transaction is
        // open), the other connection can never commit: fail instead.
        if (holds_read_lock()) MARL_RAISE(rc, message);
        db_->wait_busy(first_wait);
        first_wait = false;
        continue;
      }
      const std::string message = db_message(db());
      sqlite3_reset(handle_);
      if (rc == SQLITE_SCHEMA) {
        recompile();
        continue;
      }
      MARL_RAISE(rc, message);
    }
  }

  // Whether the connection still holds a lock on the database apart from
  // this statement: an open transaction or another unfinished statement.
  bool holds_read_lock() const {
    sqlite3* const d = db();
    if (sqlite3_get_autocommit(d) == 0) return true;
    for (sqlite3_stmt* s = sqlite3_next_stmt(d, nullptr); s != nullptr; s = sqlite3_next_stmt(d, s)) {
      if (s != handle_ && sqlite3_stmt_busy(s) != 0) return true;
    }
    return false;
  }

  // Compiles the statement's own text again and moves its bindings over.
  void recompile() {
    sqlite3_stmt* fresh = prepare(*db_, sql_.data(), static_cast<int>(sql_.size()), nullptr);
    if (fresh == nullptr) MARL_RAISE(SQLITE_ERROR, "statement text compiles to nothing");
    const int rc = sqlite3_transfer_bindings(handle_, fresh);
    if (rc != SQLITE_OK) {
      const std::string message = db_message(db());
      sqlite3_finalize(fresh);
      MARL_RAISE(rc, message);
    }
    sqlite3_finalize(handle_);
    handle_ = fresh;
  }

  // sqlite3_prepare_v2 with busy retries; raises on any other failure.
  static sqlite3_stmt* prepare(database_holder& holder, const char* text, int length, const char** tail) {
    bool first_wait = true;
    for (;;) {
      sqlite3_stmt* st = nullptr;
      const int rc = sqlite3_prepare_v2(holder.db(), text, length, &st, tail);
      if (rc == SQLITE_OK) return st;
      if (st != nullptr) sqlite3_finalize(st);
      if (rc == SQLITE_BUSY) {
        holder.wait_busy(first_wait);
        first_wait = false;
        continue;
      }
      MARL_RAISE(rc, db_message(holder.db()));
    }
  }

 private:
  std::shared_ptr<database_holder> db_;
  sqlite3_stmt* handle_;
  std::string sql_;
  std::vector<parameter> params_;
};

}  // namespace detail

// ---- column ----------------------------------------------------------------

namespace {

int classify_declared_type(const char* declared) {
  if (declared == nullptr) return storage_class::unknown;
  std::string t(declared);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto starts = [&t](const char* prefix) { return t.rfind(prefix, 0) == 0; };
  for (const char* p : {"char", "character", "varchar", "varying character", "varyingcharacter", "nvarchar",
                        "national varying character", "nationalvaryingcharacter", "text", "clob"}) {
    if (starts(p)) return storage_class::text;
  }
  for (const char* p : {"integer", "int", "timestamp", "boolean"}) {
    if (starts(p)) return storage_class::integer;
  }
  if (starts("float") || starts("numeric")) return storage_class::floating;
  if (starts("blob")) return storage_class::blob;
  return storage_class::unknown;
}

}  // namespace

const char* column::name() const { return sqlite3_column_name(st_->handle(), index_); }

bool column::is_null() const { return sqlite3_column_type(st_->handle(), index_) == SQLITE_NULL; }

int column::type() const {
  const int t = sqlite3_column_type(st_->handle(), index_);
  if (t == 0 || t == SQLITE_NULL) {
    const int declared = classify_declared_type(sqlite3_column_decltype(st_->handle(), index_));
    if (declared != storage_class::unknown) return declared;
  }
  return t;
}

void column::check_integer() const {
  if (is_null() || type() == storage_class::integer) return;
  raise_marl_cast_error(static_cast<std::uint32_t>(-1), "wrong internal type", __FILE__, __LINE__);
}

void column::check_text() const {
  if (is_null() || type() == storage_class::text) return;
  raise_marl_cast_error(static_cast<std::uint32_t>(-1), "wrong internal type", __FILE__, __LINE__);
}

char column::as_char() const {
  check_integer();
  return static_cast<char>(sqlite3_column_int(st_->handle(), index_));
}
unsigned char column::as_uchar() const {
  check_integer();
  return static_cast<unsigned char>(sqlite3_column_int(st_->handle(), index_));
}
std::int16_t column::as_short() const {
  check_integer();
  return static_cast<std::int16_t>(sqlite3_column_int(st_->handle(), index_));
}
std::uint16_t column::as_ushort() const {
  check_integer();
  return static_cast<std::uint16_t>(sqlite3_column_int(st_->handle(), index_));
}
std::int32_t column::as_int() const {
  check_integer();
  return static_cast<std::int32_t>(sqlite3_column_int(st_->handle(), index_));
}
std::uint32_t column::as_uint() const {
  check_integer();
  return static_cast<std::uint32_t>(sqlite3_column_int(st_->handle(), index_));
}
std::int64_t column::as_int64() const {
  check_integer();
  return static_cast<std::int64_t>(sqlite3_column_int64(st_->handle(), index_));
}
std::uint64_t column::as_uint64() const {
  check_integer();
  return static_cast<std::uint64_t>(sqlite3_column_int64(st_->handle(), index_));
}

std::string column::as_string() const {
  check_text();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_->handle(), index_));
  const int bytes = sqlite3_column_bytes(st_->handle(), index_);
  if (text == nullptr || bytes <= 0) return std::string();
  return std::string(text, static_cast<std::size_t>(bytes));
}

std::wstring column::as_wstring() const { return from_db_text(as_string()); }

std::vector<unsigned char> column::as_blob() const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(st_->handle(), index_));
  const int bytes = sqlite3_column_bytes(st_->handle(), index_);
  if (data == nullptr || bytes <= 0) return {};
  return std::vector<unsigned char>(data, data + bytes);
}

// ---- column_list -----------------------------------------------------------

std::size_t column_list::size() const {
  return static_cast<std::size_t>(sqlite3_column_count(st_->handle()));
}

column column_list::at(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("invalid vector<T> subscript");
  return marl::column(owner_, st_, static_cast<int>(index));
}

int column_list::find(std::string_view name) const {
  const int n = sqlite3_column_count(st_->handle());
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(st_->handle(), i);
    if (c == nullptr) continue;
    const std::string_view cv(c);
    if (cv.size() == name.size() && strncasecmp(cv.data(), name.data(), name.size()) == 0) return i;
  }
  return -1;
}

bool column_list::has_column(std::string_view name) const { return find(name) >= 0; }

column column_list::column(std::string_view name) const {
  const int i = find(name);
  if (i < 0) MARL_RAISE(-1, "no column '" + std::string(name) + "'");
  return marl::column(owner_, st_, i);
}

// ---- parameter -------------------------------------------------------------

void parameter::check(int rc) {
  if (rc != SQLITE_OK) MARL_RAISE(rc, db_message(st_->db()));
}

void parameter::bind(char v) { check(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(unsigned char v) { check(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(std::int16_t v) { check(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(std::uint16_t v) { check(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(std::int32_t v) { check(sqlite3_bind_int(st_->handle(), index_, v)); }
void parameter::bind(std::uint32_t v) {
  check(sqlite3_bind_int(st_->handle(), index_, static_cast<std::int32_t>(v)));
}
void parameter::bind(bool v) { check(sqlite3_bind_int(st_->handle(), index_, v ? 1 : 0)); }
void parameter::bind(std::int64_t v) { check(sqlite3_bind_int64(st_->handle(), index_, v)); }
void parameter::bind(std::uint64_t v) {
  check(sqlite3_bind_int64(st_->handle(), index_, static_cast<sqlite3_int64>(v)));
}
void parameter::bind(const std::string& v) {
  check(sqlite3_bind_text64(st_->handle(), index_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void parameter::bind(const std::wstring& v) { bind(to_db_text(v)); }
void parameter::bind(const std::vector<char>& v) {
  bind(reinterpret_cast<const unsigned char*>(v.empty() ? nullptr : v.data()), v.size());
}
void parameter::bind(const std::vector<unsigned char>& v) { bind(v.empty() ? nullptr : v.data(), v.size()); }
void parameter::bind(const unsigned char* data, std::size_t length) {
  check(sqlite3_bind_blob64(st_->handle(), index_, data, data == nullptr ? 0 : length, SQLITE_TRANSIENT));
}
void parameter::bind_null() { check(sqlite3_bind_null(st_->handle(), index_)); }

// ---- command ---------------------------------------------------------------

basic_command::basic_command() : list_(std::make_shared<detail::statement_list>()) {}

basic_command::basic_command(basic_connection& connection, std::string text)
    : db_(connection.db_), list_(std::make_shared<detail::statement_list>()), text_(std::move(text)) {
  if (!db_) MARL_RAISE(-1, "database is not open");
  if (text_.find('\0') != std::string::npos) MARL_RAISE(-1, "command text holds a zero character");
  std::size_t pos = 0;
  while (pos < text_.size()) {
    const std::size_t start = pos;
    try {
      compile_at(pos);
    } catch (const marl_error&) {
      if (list_->empty()) throw;
      list_->pending = start;  // compiled when the statements before it have run
      break;
    }
  }
}

void basic_command::compile_at(std::size_t& pos) {
  const char* cursor = text_.data() + pos;
  const char* const end = text_.data() + text_.size();
  const char* tail = nullptr;
  sqlite3_stmt* st = detail::statement::prepare(*db_, cursor, static_cast<int>(end - cursor), &tail);
  if (tail == nullptr || tail <= cursor || tail > end) tail = end;
  if (st != nullptr) list_->push_back(std::make_unique<detail::statement>(db_, st, std::string(cursor, tail)));
  pos = static_cast<std::size_t>(tail - text_.data());
}

bool basic_command::compile_pending() {
  if (!list_ || list_->pending == static_cast<std::size_t>(-1)) return false;
  std::size_t pos = list_->pending;
  const std::size_t before = list_->size();
  while (pos < text_.size() && list_->size() == before) compile_at(pos);
  list_->pending = pos < text_.size() ? pos : static_cast<std::size_t>(-1);
  return list_->size() > before;
}

basic_command::~basic_command() = default;
basic_command::basic_command(const basic_command&) = default;
basic_command& basic_command::operator=(const basic_command&) = default;

bool basic_command::compiled() const { return db_ != nullptr && list_ != nullptr && !list_->empty(); }

std::size_t basic_command::statement_count() const { return list_ ? list_->size() : 0; }

void basic_command::require_compiled(std::uint32_t line, const char* file) const {
  if (!compiled()) raise_marl_error(static_cast<std::uint32_t>(-1), "command should be compiled", file, line);
}

std::int64_t basic_command::execute() {
  require_compiled(__LINE__, __FILE__);
  std::int64_t changes = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= list_->size() && !compile_pending()) break;
    detail::statement* st = (*list_)[i].get();
    sqlite3* db = st->db();
    const auto before = sqlite3_total_changes64(db);
    st->reset();
    st->step();
    st->reset();
    // Count only rows this statement changed: sqlite3_changes keeps the
    // count of the last data change, also after a statement that made none.
    if (sqlite3_total_changes64(db) != before) changes += sqlite3_changes64(db);
  }
  return changes;
}

bool basic_command::has_parameter(std::string_view name) const {
  require_compiled(__LINE__, __FILE__);
  for (const auto& p : list_->front()->params()) {
    const std::string& n = p.name();
    if (n.size() < 2 || n.size() - 1 != name.size()) continue;
    if (strncasecmp(n.data() + 1, name.data(), name.size()) == 0) return true;
  }
  return false;
}

Quenta::marl::parameter& basic_command::parameter(std::string_view name) {
  require_compiled(__LINE__, __FILE__);
  for (auto& p : list_->front()->params()) {
    const std::string& n = p.name();
    if (n.size() < 2 || n.size() - 1 != name.size()) continue;
    if (strncasecmp(n.data() + 1, name.data(), name.size()) == 0) return p;
  }
  MARL_RAISE(-1, "no parameter '" + std::string(name) + "'");
}

std::size_t basic_command::parameter_count() const {
  require_compiled(__LINE__, __FILE__);
  return list_->front()->params().size();
}

Quenta::marl::parameter& basic_command::parameter_at(std::size_t index) {
  require_compiled(__LINE__, __FILE__);
  auto& params = list_->front()->params();
  if (index >= params.size()) throw std::out_of_range("invalid vector<T> subscript");
  return params[index];
}

basic_recordset basic_command::open_recordset() {
  basic_recordset rs(*this);
  rs.open();
  return rs;
}

// ---- recordset -------------------------------------------------------------

struct basic_recordset::state {
  basic_command command;
  detail::statement* current = nullptr;
  bool eof = true;
  ~state() {
    if (current != nullptr) current->reset();  // releases the read lock
  }
};

basic_recordset::basic_recordset() : state_(std::make_shared<state>()) {}

basic_recordset::basic_recordset(const basic_command& command) : state_(std::make_shared<state>()) {
  state_->command = command;
}

void basic_recordset::open() {
  state& s = *state_;
  if (!s.command.compiled()) MARL_RAISE(-1, "command should be opened");
  if (s.current != nullptr) return;
  auto& list = *s.command.list_;
  detail::statement* first = list.front().get();
  first->reset();
  const bool at_end = first->step() == SQLITE_DONE;
  s.current = first;
  s.eof = at_end;
  if (s.eof) first->reset();
  for (std::size_t i = 1;; ++i) {
    if (i >= list.size() && !s.command.compile_pending()) break;
    list[i]->reset();
    list[i]->step();
    list[i]->reset();
  }
}

void basic_recordset::move_next() {
  state& s = *state_;
  if (s.current == nullptr) MARL_RAISE(-1, "recordset should be opened");
  if (s.eof) return;
  if (s.current->step() == SQLITE_DONE) {
    s.eof = true;
    s.current->reset();
  }
}

bool basic_recordset::eof() const { return state_->eof; }

bool basic_recordset::is_open() const { return state_->current != nullptr; }

column_list basic_recordset::fields() const {
  if (state_->current == nullptr) MARL_RAISE(-1, "recordset should be opened");
  return column_list(state_->command.list_, state_->current);
}

// ---- connection ------------------------------------------------------------

basic_connection::basic_connection() = default;

basic_connection::basic_connection(const std::wstring& path, int mode) { open(path, mode); }

basic_connection::~basic_connection() = default;

void basic_connection::open(const std::wstring& path, int mode) {
  if (db_) return;
  if (mode < sync_off || mode > sync_full) MARL_RAISE(-1, "invalid synchronous mode " + std::to_string(mode));
  const std::string path8 = to_db_text(path);
  // SQLite would open a private temporary database for an empty name.
  if (path8.empty()) MARL_RAISE(SQLITE_CANTOPEN, "unable to open database");
  sqlite3* db = nullptr;
  const std::string file = file_name_for_sqlite(path8);
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite's own message and the path travel as the cause of the error.
    const marl_error cause(std::make_shared<Quenta::ErrorRecord>(
        "marl_error", 0, static_cast<std::uint32_t>(rc), db_message(db) + " (" + path8 + ")", __FILE__, __LINE__));
    if (db != nullptr) sqlite3_close(db);
    throw marl_error(std::make_shared<Quenta::ErrorRecord>("marl_error", 0, static_cast<std::uint32_t>(rc),
                                                           "unable to open database", __FILE__, __LINE__),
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
  if (!db_) MARL_RAISE(-1, "database is not open");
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
  if (!db_) MARL_RAISE(-1, "database is not open");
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
