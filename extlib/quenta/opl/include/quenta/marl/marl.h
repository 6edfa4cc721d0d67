// SQLite access layer: connections, compiled commands, record sets, typed
// column readers, parameter binders and a scoped transaction guard.
//
// Every database file of the product is reached through this layer, by
// several processes at once:
// - waits on a busy database are retried every millisecond without a limit,
//   and logged when they last long (see set_busy_logging). A wait that
//   could never end fails at once instead: a conflict with a lock that the
//   same connection holds (SQLITE_LOCKED), and a write on a connection that
//   keeps reading (an unfinished statement or an open transaction) while
//   another connection holds the write lock (SQLITE_BUSY);
// - write transactions begin with BEGIN IMMEDIATE, so two writers never
//   both hold a read lock while waiting for the other's (no deadlock);
// - a schema changed by another connection is absorbed: the statement is
//   compiled again and the step repeated;
// - every other SQLite failure raises marl_error with SQLite's result code
//   and message (a corrupt or non-database file gives code 26, "file is not a
//   database");
// - a text is compiled whole before any of it runs: a text with a statement
//   that does not compile fails before it changes anything;
// - the statement of a text of one statement is kept with the database after
//   its command is gone, and a later command of the same text takes it
//   instead of compiling the text again (at most kCachedTexts texts per
//   database).
// Wide text is stored as UTF-8 and converted in one place (platform/text):
// file-name bytes that are not UTF-8 survive the round trip.
//
// Objects of this layer are used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenta/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Quenta::marl {

class marl_error : public Quenta::Error {
 public:
  using Quenta::Error::Error;
};

class marl_cast_error : public Quenta::Error {
 public:
  using Quenta::Error::Error;
};

[[noreturn]] void raise_marl_error(std::uint32_t code, const std::string& description, const char* file,
                                   std::uint32_t line);
[[noreturn]] void raise_marl_cast_error(std::uint32_t code, const std::string& description, const char* file,
                                        std::uint32_t line);

// SQLite result codes and storage classes the layer and its users test.
namespace result {
inline constexpr int ok = 0;
inline constexpr int error = 1;
inline constexpr int busy = 5;
inline constexpr int corrupt = 11;
inline constexpr int cantopen = 14;
inline constexpr int schema = 17;
inline constexpr int notadb = 26;
inline constexpr int row = 100;
inline constexpr int done = 101;
}  // namespace result
namespace storage_class {
inline constexpr int unknown = 0;
inline constexpr int integer = 1;
inline constexpr int floating = 2;
inline constexpr int text = 3;
inline constexpr int blob = 4;
inline constexpr int null = 5;
}  // namespace storage_class

// Synchronous modes run as the first statement after every open.
enum synchronous_mode : int { sync_off = 0, sync_normal = 1, sync_full = 2 };

// A wait on a busy database is logged once it has lasted `first`, then every
// `every`. The defaults are 10 and 60 seconds.
void set_busy_logging(std::chrono::milliseconds first, std::chrono::milliseconds every);

// Where the layer's log lines go: level (200 error .. 500 detail) and text.
// Until set, lines go to the product's logger "storage".
using log_sink = void (*)(int level, const std::string& text);
void set_log_sink(log_sink sink);

// Text at the SQLite boundary: wide text is stored as UTF-8.
std::string to_db_text(std::wstring_view text);
std::wstring from_db_text(std::string_view bytes);

// Texts whose compiled statements a database keeps for later commands.
inline constexpr std::size_t kCachedTexts = 32;

namespace detail {
class database_holder;
class statement;
class statement_list;
class snapshot;
struct value;
}  // namespace detail

// One result column of the current row, of a statement or of a snapshot. A
// column keeps its rows alive, except a borrowed one, which is valid while
// its column list is.
class column {
 public:
  column(std::shared_ptr<const void> owner, detail::statement* st, const detail::snapshot* snap, int index)
      : owner_(std::move(owner)), st_(st), snap_(snap), index_(index) {}

  int index() const { return index_; }
  const char* name() const;  // may be null
  bool is_null() const;
  // The storage class, or for a null value the class of the declared type
  // (0 when that says nothing).
  int type() const;

  char as_char() const;
  unsigned char as_uchar() const;
  std::int16_t as_short() const;
  std::uint16_t as_ushort() const;
  std::int32_t as_int() const;
  std::uint32_t as_uint() const;
  std::int32_t as_long() const { return as_int(); }
  std::uint32_t as_ulong() const { return as_uint(); }
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  std::string as_string() const;
  std::wstring as_wstring() const;
  // The column's bytes, whatever its type; null gives an empty vector.
  std::vector<unsigned char> as_blob() const;

 private:
  detail::value get() const;
  const char* declared_type() const;
  detail::value get_integer() const;
  detail::value get_text() const;
  std::shared_ptr<const void> owner_;
  detail::statement* st_;
  const detail::snapshot* snap_;
  int index_;
};

// The columns of a statement or of a snapshot.
class column_list {
 public:
  column_list(std::shared_ptr<const void> owner, detail::statement* st, const detail::snapshot* snap)
      : owner_(std::move(owner)), st_(st), snap_(snap) {}
  std::size_t size() const;
  // An index at or past the end raises std::out_of_range.
  marl::column at(std::size_t index) const;
  // The same without keeping the statement alive; for readers that hold the
  // list (or its recordset) while they read.
  marl::column borrow(std::size_t index) const;
  // Matches the column name ignoring case; the first match wins.
  bool has_column(std::string_view name) const;
  // The index of the column, or -1.
  int index_of(std::string_view name) const;
  marl::column column(std::string_view name) const;  // raises marl_error when missing
  marl::column get(std::string_view name) const { return column(name); }
  marl::column operator[](std::string_view name) const { return column(name); }

 private:
  std::shared_ptr<const void> owner_;
  detail::statement* st_;
  const detail::snapshot* snap_;
};

// One parameter of a compiled statement.
class parameter {
 public:
  parameter(detail::statement* st, int index, std::string name) : st_(st), index_(index), name_(std::move(name)) {}

  int index() const { return index_; }
  // As SQLite reports it, prefix included (":name"); empty when nameless.
  const std::string& name() const { return name_; }

  // The parameter that a lookup of a name the statement does not have gives:
  // binding it does nothing.
  static parameter& absent();

  void bind(char v);
  void bind(unsigned char v);
  void bind(std::int16_t v);
  void bind(std::uint16_t v);
  void bind(std::int32_t v);
  void bind(std::uint32_t v);  // 2^31 and above are stored as negative integers
  void bind(bool v);
  void bind(std::int64_t v);
  void bind(std::uint64_t v);
  void bind(const std::string& v);
  void bind(const char* v) { bind(std::string(v)); }
  void bind(const std::wstring& v);
  void bind(const std::vector<char>& v);
  void bind(const std::vector<unsigned char>& v);
  void bind(const unsigned char* data, std::size_t length);
  void bind_null();

 private:
  void check(int rc);
  detail::statement* st_;
  int index_;
  std::string name_;
};

class basic_recordset;
class basic_connection;

// One SQL text compiled into its statements. Copies share the statements
// and the database.
class basic_command {
 public:
  basic_command();
  basic_command(basic_connection& connection, std::string text);
  ~basic_command();
  basic_command(const basic_command&);
  basic_command& operator=(const basic_command&);

  bool compiled() const;
  const std::string& text() const { return text_; }
  std::size_t statement_count() const;

  // Runs every statement once, in order; gives the sum of the rows they
  // changed.
  std::int64_t execute();
  // Parameters of the first statement, matched by name without its prefix,
  // ignoring case; the first match wins. A name without parameter:
  // has_parameter gives false and parameter gives parameter::absent().
  bool has_parameter(std::string_view name) const;
  Quenta::marl::parameter& parameter(std::string_view name);
  std::size_t parameter_count() const;
  Quenta::marl::parameter& parameter_at(std::size_t index);
  // For each of `names`, the index of its parameter (as parameter_at takes
  // it) or -1, worked out once per compiled statement and `key` and kept
  // with the statement: binders of records look their members up once.
  const std::vector<int>& parameter_plan(const void* key, const std::vector<std::string_view>& names);

  basic_recordset open_recordset();

 private:
  friend class basic_recordset;
  void require_compiled(std::uint32_t line) const;
  int find_parameter(std::string_view name) const;
  std::shared_ptr<detail::database_holder> db_;
  std::shared_ptr<detail::statement_list> list_;
  std::string text_;
};

// Walks the rows of a command's first statement; opening it runs the
// other statements of the text once. Copies share the position.
class basic_recordset {
 public:
  basic_recordset();
  explicit basic_recordset(const basic_command& command);

  // Runs the command like open, copies every row of its first statement into
  // memory and walks the copy: the database is read only while the rows are
  // copied, the number of rows is known before the walk, and the recordset
  // keeps neither the command nor its database. Columns read the copy as
  // they read a statement (storage classes and declared types included).
  static basic_recordset snapshot(const basic_command& command);

  void open();
  void move_next();
  bool eof() const;
  bool is_open() const;
  column_list fields() const;
  // The rows of a snapshot; 0 for a recordset over a statement.
  std::uint64_t row_count() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

class basic_connection {
 public:
  basic_connection();
  basic_connection(const std::wstring& path, int mode);
  ~basic_connection();
  basic_connection(const basic_connection&) = delete;
  basic_connection& operator=(const basic_connection&) = delete;

  // Opens the file (creating it when missing) and runs the mode's pragma.
  // Does nothing when already open. The path always names a file: a relative
  // one spelled like an SQLite URI ("file:...") or ":memory:" is a file of
  // that name. A failure raises "unable to open database" with SQLite's code;
  // SQLite's message and the path are the error's cause.
  void open(const std::wstring& path, int mode);
  bool is_open() const { return db_ != nullptr; }
  const std::wstring& path() const { return path_; }
  int mode() const { return mode_; }

  basic_recordset execute(const std::string& text);
  // "begin immediate transaction;": a write transaction takes the write
  // lock at once, waiting while another writer holds it.
  void begin_transaction();
  void commit_transaction();
  void rollback_transaction();

  sqlite3* handle() const;
  std::int64_t last_insert_rowid() const;

 private:
  friend class basic_command;
  int mode_ = sync_full;
  std::wstring path_;
  std::shared_ptr<detail::database_holder> db_;
};

template <class CharT = char>
using connection = basic_connection;
template <class CharT = char>
using command = basic_command;
using recordset = basic_recordset;

// Rolls back on destruction unless committed.
class transaction {
 public:
  explicit transaction(basic_connection& connection);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  void commit();
  // Rolls back when active; a failing rollback is swallowed and gives false.
  bool rollback();
  bool active() const { return active_; }

 private:
  basic_connection& connection_;
  bool active_ = false;
};

}  // namespace Quenta::marl
