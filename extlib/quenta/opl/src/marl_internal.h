// What the pieces of the SQLite access layer share and its users never see:
// the database handle with its kept statements (marl.cpp), compiled
// statements and their lists (marl_command.cpp), and the error sources.
// Rows and columns (marl_rows.cpp) read statements through this header.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quenta/marl/marl.h"

// Raises marl_error naming the source file that raised it.
#define MARL_RAISE(code, text) \
  ::Quenta::marl::raise_marl_error(static_cast<std::uint32_t>(code), (text), __FILE__, __LINE__)

namespace Quenta::marl::detail {

// The sources and lines that the layer's errors name, one per kind of
// failure, the same in every build.
inline constexpr char kConnectionSource[] = "extlib/quenta/include/quenta/opl/../marl/connection";
inline constexpr char kCommandSource[] = "extlib/quenta/include/quenta/opl/../marl/command";
inline constexpr char kRecordsetSource[] = "extlib/quenta/include/quenta/opl/../marl/recordset";
inline constexpr std::uint32_t kLineOpen = 111;       // connection: unable to open database
inline constexpr std::uint32_t kLineNotOpen = 145;    // connection: database is not open
inline constexpr std::uint32_t kLineCompile = 611;    // command: compiling a text
inline constexpr std::uint32_t kLineStep = 431;       // command: stepping
inline constexpr std::uint32_t kLineRecompile = 457;  // command: compiling a statement again
inline constexpr std::uint32_t kLineBindings = 462;   // command: moving bindings to the new statement
inline constexpr std::uint32_t kLineLookup = 545;     // command: parameter lookup on a command not compiled
inline constexpr std::uint32_t kLineExecute = 578;    // command: execute of a command not compiled
inline constexpr std::uint32_t kLineCast = 112;       // command: wrong internal type
inline constexpr std::uint32_t kLineNotCommand = 59;  // recordset: command should be opened
inline constexpr std::uint32_t kLineMoveNext = 96;    // recordset: move_next before open
inline constexpr std::uint32_t kLineFields = 103;     // recordset: fields before open

[[noreturn]] void raise_at(const char* source, std::uint32_t line, int code, const std::string& text);

// SQLite's message for the last failure on `db`, never empty.
std::string db_message(sqlite3* db);

using statements = std::vector<std::unique_ptr<statement>>;

// The database handle, shared by the connection and every command and
// recordset made from it; closed with the last of them.
class database_holder {
 public:
  database_holder(sqlite3* db, std::wstring path);
  ~database_holder();
  database_holder(const database_holder&) = delete;
  database_holder& operator=(const database_holder&) = delete;

  sqlite3* db() const { return db_; }
  const std::wstring& path() const { return path_; }

  // The kept statements of `text`, taken out of the cache; empty when none.
  statements take(const std::string& text);
  // Keeps the statements of `text` for a later command, in place of any
  // kept before; the least recently kept text goes beyond kCachedTexts.
  void keep(const std::string& text, statements list);

  // Accounts one wait of about a millisecond on a busy database and logs a
  // long one. `first` starts a new wait.
  void wait_busy(bool first);

 private:
  static int on_busy(void* self, int count);

  sqlite3* db_;
  std::wstring path_;
  std::chrono::steady_clock::time_point wait_start_{};
  std::chrono::steady_clock::time_point next_log_{};
  // Most recently kept text first.
  std::list<std::string> order_;
  struct kept {
    statements list;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, kept> cache_;
};

// One compiled statement of a command. Its database holder outlives it: a
// statement belongs to a statement list, which holds the holder, or to the
// holder's own cache.
class statement {
 public:
  statement(database_holder* db, sqlite3_stmt* handle, std::string sql);
  ~statement() { sqlite3_finalize(handle_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  sqlite3_stmt* handle() const { return handle_; }
  sqlite3* db() const { return db_->db(); }
  database_holder& holder() const { return *db_; }
  const std::string& sql() const { return sql_; }
  std::vector<parameter>& params() { return params_; }

  void reset() { sqlite3_reset(handle_); }
  // Ready for a new command: no row, no bindings.
  void renew() {
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
  }

  const std::vector<int>* find_plan(const void* key) const;
  const std::vector<int>& add_plan(const void* key, std::vector<int> plan);

  // One step: SQLITE_ROW or SQLITE_DONE. Busy results wait and retry; a
  // schema change compiles the statement again and repeats the step.
  int step();

  // sqlite3_prepare_v2 with busy retries; raises any other failure with `line`.
  static sqlite3_stmt* prepare(database_holder& holder, const char* text, int length, const char** tail,
                               std::uint32_t line);

 private:
  bool holds_read_lock() const;
  void recompile();

  database_holder* db_;
  sqlite3_stmt* handle_;
  std::string sql_;
  std::vector<parameter> params_;
  std::vector<std::pair<const void*, std::vector<int>>> plans_;
};

// The statements of one command text, shared by the copies of the command
// and by its recordsets and columns. When the last of them is gone the
// statements go back to the database for a later command of the same text.
class statement_list {
 public:
  statement_list(std::shared_ptr<database_holder> db, std::string text, statements list)
      : db_(std::move(db)), text_(std::move(text)), list_(std::move(list)) {}
  // Only a text of one statement is kept: a text of several is compiled
  // whole each time, so it never runs with a statement compiled against a
  // schema that has changed since.
  ~statement_list() {
    if (db_ && list_.size() == 1) db_->keep(text_, std::move(list_));
  }
  statement_list(const statement_list&) = delete;
  statement_list& operator=(const statement_list&) = delete;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  statement* operator[](std::size_t i) const { return list_[i].get(); }
  statement* front() const { return list_.front().get(); }

 private:
  std::shared_ptr<database_holder> db_;
  std::string text_;
  statements list_;
};

}  // namespace Quenta::marl::detail
