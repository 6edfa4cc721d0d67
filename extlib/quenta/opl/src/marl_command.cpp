// Compiled statements and commands of the SQLite access layer: compiling a
// text, stepping with busy waits and schema changes absorbed, and binding
// parameter values (every value reaches SQLite bound, never in the text).
#include <strings.h>

#include <stdexcept>

#include "marl_internal.h"

namespace Quenta::marl {

using detail::db_message;
using detail::kCommandSource;
using detail::kConnectionSource;
using detail::kLineBindings;
using detail::kLineCompile;
using detail::kLineExecute;
using detail::kLineLookup;
using detail::kLineNotOpen;
using detail::kLineRecompile;
using detail::kLineStep;
using detail::raise_at;

// ---- statement -------------------------------------------------------------

namespace detail {

statement::statement(database_holder* db, sqlite3_stmt* handle, std::string sql)
    : db_(db), handle_(handle), sql_(std::move(sql)) {
  const int n = sqlite3_bind_parameter_count(handle_);
  params_.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(handle_, i);
    params_.emplace_back(this, i, name != nullptr ? std::string(name) : std::string());
  }
}

const std::vector<int>* statement::find_plan(const void* key) const {
  for (const auto& p : plans_) {
    if (p.first == key) return &p.second;
  }
  return nullptr;
}

const std::vector<int>& statement::add_plan(const void* key, std::vector<int> plan) {
  plans_.emplace_back(key, std::move(plan));
  return plans_.back().second;
}

int statement::step() {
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
      if (holds_read_lock()) raise_at(kCommandSource, kLineStep, rc, message);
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
    raise_at(kCommandSource, kLineStep, rc, message);
  }
}

// Whether the connection still holds a lock on the database apart from
// this statement: an open transaction or another unfinished statement.
bool statement::holds_read_lock() const {
  sqlite3* const d = db();
  if (sqlite3_get_autocommit(d) == 0) return true;
  for (sqlite3_stmt* s = sqlite3_next_stmt(d, nullptr); s != nullptr; s = sqlite3_next_stmt(d, s)) {
    if (s != handle_ && sqlite3_stmt_busy(s) != 0) return true;
  }
  return false;
}

// Compiles the statement's own text again and moves its bindings over.
void statement::recompile() {
  sqlite3_stmt* fresh = prepare(*db_, sql_.data(), static_cast<int>(sql_.size()), nullptr, kLineRecompile);
  if (fresh == nullptr) raise_at(kCommandSource, kLineRecompile, SQLITE_ERROR, "statement text compiles to nothing");
  const int rc = sqlite3_transfer_bindings(handle_, fresh);
  if (rc != SQLITE_OK) {
    const std::string message = db_message(db());
    sqlite3_finalize(fresh);
    raise_at(kCommandSource, kLineBindings, rc, message);
  }
  sqlite3_finalize(handle_);
  handle_ = fresh;
  plans_.clear();  // the parameters may have moved
}

// sqlite3_prepare_v2 with busy retries; raises any other failure with `line`.
sqlite3_stmt* statement::prepare(database_holder& holder, const char* text, int length, const char** tail,
                                 std::uint32_t line) {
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
    raise_at(kCommandSource, line, rc, db_message(holder.db()));
  }
}

}  // namespace detail

// ---- parameter -------------------------------------------------------------

parameter& parameter::absent() {
  static parameter none(nullptr, 0, std::string());
  return none;
}

void parameter::check(int rc) {
  if (rc != SQLITE_OK) MARL_RAISE(rc, db_message(st_->db()));
}

// The absent parameter (no statement) binds nothing.
#define MARL_BIND(call)         \
  do {                          \
    if (st_ == nullptr) return; \
    check(call);                \
  } while (false)

void parameter::bind(char v) { MARL_BIND(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(unsigned char v) { MARL_BIND(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(std::int16_t v) { MARL_BIND(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(std::uint16_t v) { MARL_BIND(sqlite3_bind_int(st_->handle(), index_, static_cast<int>(v))); }
void parameter::bind(std::int32_t v) { MARL_BIND(sqlite3_bind_int(st_->handle(), index_, v)); }
void parameter::bind(std::uint32_t v) {
  MARL_BIND(sqlite3_bind_int(st_->handle(), index_, static_cast<std::int32_t>(v)));
}
void parameter::bind(bool v) { MARL_BIND(sqlite3_bind_int(st_->handle(), index_, v ? 1 : 0)); }
void parameter::bind(std::int64_t v) { MARL_BIND(sqlite3_bind_int64(st_->handle(), index_, v)); }
void parameter::bind(std::uint64_t v) {
  MARL_BIND(sqlite3_bind_int64(st_->handle(), index_, static_cast<sqlite3_int64>(v)));
}
void parameter::bind(const std::string& v) {
  MARL_BIND(sqlite3_bind_text64(st_->handle(), index_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void parameter::bind(const std::wstring& v) {
  if (st_ == nullptr) return;
  bind(to_db_text(v));
}
void parameter::bind(const std::vector<char>& v) {
  bind(reinterpret_cast<const unsigned char*>(v.empty() ? nullptr : v.data()), v.size());
}
void parameter::bind(const std::vector<unsigned char>& v) { bind(v.empty() ? nullptr : v.data(), v.size()); }
void parameter::bind(const unsigned char* data, std::size_t length) {
  MARL_BIND(sqlite3_bind_blob64(st_->handle(), index_, data, data == nullptr ? 0 : length, SQLITE_TRANSIENT));
}
void parameter::bind_null() { MARL_BIND(sqlite3_bind_null(st_->handle(), index_)); }

#undef MARL_BIND

// ---- command ---------------------------------------------------------------

basic_command::basic_command() = default;

// The whole text is compiled before any of it runs: a statement that does
// not compile (also one that uses a table an earlier statement of the text
// would create) fails the command before anything has changed.
basic_command::basic_command(basic_connection& connection, std::string text)
    : db_(connection.db_), text_(std::move(text)) {
  if (!db_) raise_at(kConnectionSource, kLineNotOpen, -1, "database is not open");
  if (text_.find('\0') != std::string::npos) MARL_RAISE(-1, "command text holds a zero character");
  detail::statements compiled = db_->take(text_);
  if (compiled.empty()) {
    const char* cursor = text_.data();
    const char* const end = text_.data() + text_.size();
    while (cursor < end) {
      const char* tail = nullptr;
      sqlite3_stmt* st = detail::statement::prepare(*db_, cursor, static_cast<int>(end - cursor), &tail, kLineCompile);
      if (tail == nullptr || tail <= cursor || tail > end) tail = end;
      // A slice of only blanks or a comment gives no statement.
      if (st != nullptr) {
        std::unique_ptr<detail::statement> made;
        try {
          made = std::make_unique<detail::statement>(db_.get(), st, std::string(cursor, tail));
        } catch (...) {
          sqlite3_finalize(st);  // the statement object that would own it was not made
          throw;
        }
        compiled.push_back(std::move(made));
      }
      cursor = tail;
    }
  }
  if (!compiled.empty()) list_ = std::make_shared<detail::statement_list>(db_, text_, std::move(compiled));
}

basic_command::~basic_command() = default;
basic_command::basic_command(const basic_command&) = default;
basic_command& basic_command::operator=(const basic_command&) = default;

bool basic_command::compiled() const { return db_ != nullptr && list_ != nullptr && !list_->empty(); }

std::size_t basic_command::statement_count() const { return list_ ? list_->size() : 0; }

void basic_command::require_compiled(std::uint32_t line) const {
  if (!compiled()) raise_at(kCommandSource, line, -1, "command should be compiled");
}

std::int64_t basic_command::execute() {
  require_compiled(kLineExecute);
  std::int64_t changes = 0;
  for (std::size_t i = 0; i < list_->size(); ++i) {
    detail::statement* st = (*list_)[i];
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

int basic_command::find_parameter(std::string_view name) const {
  const auto& params = list_->front()->params();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& n = params[i].name();
    if (n.size() < 2 || n.size() - 1 != name.size()) continue;
    if (strncasecmp(n.data() + 1, name.data(), name.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool basic_command::has_parameter(std::string_view name) const {
  require_compiled(kLineLookup);
  return find_parameter(name) >= 0;
}

Quenta::marl::parameter& basic_command::parameter(std::string_view name) {
  require_compiled(kLineLookup);
  const int i = find_parameter(name);
  return i >= 0 ? list_->front()->params()[static_cast<std::size_t>(i)] : parameter::absent();
}

std::size_t basic_command::parameter_count() const {
  require_compiled(kLineLookup);
  return list_->front()->params().size();
}

Quenta::marl::parameter& basic_command::parameter_at(std::size_t index) {
  require_compiled(kLineLookup);
  auto& params = list_->front()->params();
  if (index >= params.size()) throw std::out_of_range("invalid vector<T> subscript");
  return params[index];
}

const std::vector<int>& basic_command::parameter_plan(const void* key, const std::vector<std::string_view>& names) {
  require_compiled(kLineLookup);
  detail::statement* st = list_->front();
  if (const std::vector<int>* plan = st->find_plan(key)) return *plan;
  std::vector<int> plan;
  plan.reserve(names.size());
  for (std::string_view n : names) plan.push_back(find_parameter(n));
  return st->add_plan(key, std::move(plan));
}

basic_recordset basic_command::open_recordset() {
  basic_recordset rs(*this);
  rs.open();
  return rs;
}

}  // namespace Quenta::marl
