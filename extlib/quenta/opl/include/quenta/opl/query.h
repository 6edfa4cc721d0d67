// The object query layer: binding records to commands, reading rows back,
// queries that copy their result into a private in-memory snapshot, and the
// store database that owns a store's connection for its writes.
//
//   Quenta::opl::schema_database<qb::schema> db;
//   db.open(path);
//   qb::object o;
//   db.insert(o);                                  // o.rowid is set
//   const auto& m = Quenta::opl::record_mapping<qb::object>::instance();
//   auto q = Quenta::opl::query<qb::object>(db).where(Quenta::opl::equal(m.field("status"), 100))
//                .order_by(m.field("name"), false);
//   for (auto c = q.cursor(0, 50); !c.eof(); c.move_next()) { c.fetch(o); ... }
//
// A query made on a path reads through a connection of its own for each
// cursor, top and aggregate; a query made on an open store database reads
// through that database's connection (which must stay open while the query
// runs), so a store's operation opens its file once. A cursor copies its rows
// into memory and resets its statement, so the file is neither locked (nor,
// on a connection of its own, open) while they are walked.
// Values are always bound parameters; column names come only from mappings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quenta/marl/marl.h"
#include "quenta/opl/expr.h"
#include "quenta/opl/schema.h"

namespace Quenta::opl {

// Tag of the SQLite flavour of the query layer.
struct SQLiteDBTypes {
  using connection_type = marl::connection<char>;
  using command_type = marl::command<char>;
  using recordset_type = marl::recordset;
};

namespace detail {

// Binds values by name into the parameters of a command's first statement;
// a name without parameter is skipped.
class command_binder : public value_extractor {
 public:
  explicit command_binder(marl::basic_command& command) : command_(command) {}

  void visit(const char* n, char& v) override { put(n, v); }
  void visit(const char* n, unsigned char& v) override { put(n, v); }
  void visit(const char* n, std::int16_t& v) override { put(n, v); }
  void visit(const char* n, std::uint16_t& v) override { put(n, v); }
  void visit(const char* n, int_t& v) override { put(n, v.value); }
  void visit(const char* n, uint_t& v) override { put(n, v.value); }
  void visit(const char* n, std::int32_t& v) override { put(n, v); }
  void visit(const char* n, std::uint32_t& v) override { put(n, v); }
  void visit(const char* n, std::int64_t& v) override { put(n, v); }
  void visit(const char* n, std::uint64_t& v) override { put(n, v); }
  void visit(const char* n, bool& v) override { put(n, v); }
  void visit(const char* n, std::string& v) override { put(n, v); }
  void visit(const char* n, std::wstring& v) override { put(n, v); }
  void visit(const char* n, std::vector<char>& v) override { put(n, v); }
  void visit(const char* n, std::vector<unsigned char>& v) override { put(n, v); }
  void visit_array(const char* n, unsigned char* data, std::size_t length) override;

 private:
  template <class T>
  void put(const char* name, const T& value) {
    if (command_.has_parameter(name)) command_.parameter(name).bind(value);
  }
  marl::basic_command& command_;
};

// Binds the members of `record` (of the mapping's type) into the parameters
// of the command's first statement by name, then `rowid` when given under the
// name "rowid"; a member without parameter is skipped. Where each member
// binds is worked out once per compiled statement.
void bind_members(marl::basic_command& command, const mapping_core& mapping, void* record, const std::int64_t* rowid);

// Reads rows of one recordset into records by column name; a member without
// column keeps its value. Which column feeds which member is worked out on
// the first row read and kept for the others.
class row_reader {
 public:
  void read(const marl::basic_recordset& rs, const mapping_core& mapping, void* record, std::int64_t* rowid);

 private:
  std::vector<int> columns_;  // by field; -1 for none
  int rowid_ = -1;
  const mapping_core* planned_for_ = nullptr;
};

// Binds a record's members, and on request its row identifier.
template <class R>
class makeup_query {
 public:
  makeup_query(R* record, marl::basic_command& command) : record_(record), command_(command) {}
  void bind(bool with_rowid) {
    if (record_ == nullptr) return;
    bind_members(command_, record_mapping<R>::instance(), record_, with_rowid ? &record_->rowid : nullptr);
  }

 private:
  R* record_;
  marl::basic_command& command_;
};

// Reads the current row into a record, then its "rowid" column.
template <class R>
class makeup_object {
 public:
  makeup_object(R* record, const marl::basic_recordset& rs, row_reader& reader)
      : record_(record), rs_(rs), reader_(reader) {}
  void read() {
    if (record_ == nullptr) return;
    reader_.read(rs_, record_mapping<R>::instance(), record_, &record_->rowid);
  }

 private:
  R* record_;
  const marl::basic_recordset& rs_;
  row_reader& reader_;
};

// " LIMIT <count> OFFSET <offset> "
std::string paging_text(std::uint32_t count, std::uint32_t offset);

// "eof cursor<R>" at the line of the record cursor's or the row identifier
// cursor's fetch; "eof query<R,DBTypes>::top".
inline constexpr std::uint32_t kLineCursorFetch = 70;
inline constexpr std::uint32_t kLineRowidFetch = 161;
[[noreturn]] void raise_cursor_eof(std::uint32_t line);
[[noreturn]] void raise_top_eof();

// The part of a query that does not depend on the record type.
class query_core {
 public:
  // Pages asked for with cursor(offset, count) hold at most this many rows.
  static constexpr std::uint32_t max_page_rows = 10000;

  query_core(std::wstring path, const table_base& table) : path_(std::move(path)), table_(&table) {}
  // Reads through `connection`, which outlives the query's reads.
  query_core(marl::basic_connection& connection, const table_base& table)
      : path_(connection.path()), table_(&table), connection_(&connection) {}

  const std::wstring& path() const { return path_; }
  const table_base& table() const { return *table_; }
  const expr* condition() const { return condition_.get(); }
  const std::string& order_text() const { return order_; }

  std::string where_clause() const;
  // "SELECT " columns " FROM " table " " where-clause " "
  std::string select_text(const std::string& columns) const;
  // The select of the rows of a cursor, of one page, of the row
  // identifiers, of the first row, of an aggregate.
  std::string cursor_text() const;
  std::string page_text(std::uint32_t offset, std::uint32_t count) const;
  std::string rowid_text() const;
  std::string top_text() const;
  std::string aggregate_text(const std::string& expression) const;

  // `select` run on the query's connection, its rows copied into memory;
  // gives the recordset over the copy and its row count.
  marl::basic_recordset snapshot(const std::string& select, std::uint64_t& count) const;
  // `select` on the query's connection, condition bound, recordset opened.
  marl::basic_recordset run(const std::string& select) const;
  std::uint32_t aggregate(const std::string& expression) const;

 protected:
  void add_condition(const expr& e);
  void set_order(std::string text) { order_ = std::move(text); }
  void bind_condition(marl::basic_command& command) const;

 private:
  // `f` with the connection the query reads through: the database's, or a
  // private one to the path, closed when `f` returns.
  template <class F>
  auto with_connection(F&& f) const {
    if (connection_ != nullptr) return f(*connection_);
    marl::basic_connection c(path_, marl::sync_off);
    return f(c);
  }

  std::wstring path_;
  const table_base* table_;
  marl::basic_connection* connection_ = nullptr;  // null: a private connection per read
  expr_ptr condition_;
  std::string free_text_;
  std::string order_;
};

}  // namespace detail

// Rows of a snapshot, read into records.
template <class R>
class cursor {
 public:
  cursor() = default;
  cursor(marl::basic_recordset rs, std::uint64_t count) : rs_(std::move(rs)), count_(count) {}

  bool eof() const { return rs_.eof(); }
  std::uint64_t count() const { return count_; }
  void fetch(R& record) const {
    if (rs_.eof()) detail::raise_cursor_eof(detail::kLineCursorFetch);
    detail::makeup_object<R>(&record, rs_, reader_).read();
  }
  void move_next() { rs_.move_next(); }

 private:
  marl::basic_recordset rs_;
  std::uint64_t count_ = 0;
  mutable detail::row_reader reader_;
};

// Row identifiers of a snapshot.
class id_cursor {
 public:
  id_cursor() = default;
  id_cursor(marl::basic_recordset rs, std::uint64_t count) : rs_(std::move(rs)), count_(count) {}

  bool eof() const { return rs_.eof(); }
  std::uint64_t count() const { return count_; }
  std::int64_t fetch() const;
  void move_next() { rs_.move_next(); }

 private:
  marl::basic_recordset rs_;
  std::uint64_t count_ = 0;
};

template <class S, class Helper>
class schema_database;

template <class R, class DBTypes = SQLiteDBTypes>
class query : public detail::query_core {
 public:
  explicit query(std::wstring path) : query_core(std::move(path), record_mapping<R>::instance()) {}
  // Reads through the database's own connection.
  template <class S, class H>
  explicit query(const schema_database<S, H>& db) : query_core(db.connection(), record_mapping<R>::instance()) {}

  // ANDs the condition with the existing one; the order is cleared, so
  // order_by comes after the last where.
  query where(const expr& condition) const {
    query q(*this);
    q.add_condition(condition);
    return q;
  }
  // "order by " + text; the text is program text, never outside input.
  query order_by(const std::string& text) const {
    query q(*this);
    q.set_order("order by " + text);
    return q;
  }
  // By a column without regard to case, then by row identifier.
  query order_by(const field_base& field, bool descending) const {
    const char* direction = descending ? " desc " : " asc ";
    query q(*this);
    q.set_order(std::string("order by ") + field.name() + " collate nocase" + direction + ", rowid " + direction);
    return q;
  }

  opl::cursor<R> cursor() const {
    std::uint64_t n = 0;
    auto rs = snapshot(cursor_text(), n);
    return opl::cursor<R>(std::move(rs), n);
  }
  // One page; at most max_page_rows rows.
  opl::cursor<R> cursor(std::uint32_t offset, std::uint32_t count) const {
    std::uint64_t n = 0;
    auto rs = snapshot(page_text(offset, count), n);
    return opl::cursor<R>(std::move(rs), n);
  }
  id_cursor rowid_cursor() const {
    std::uint64_t n = 0;
    auto rs = snapshot(rowid_text(), n);
    return id_cursor(std::move(rs), n);
  }

  // The first matching row; false (record untouched) when there is none.
  bool try_top(R& record) const {
    auto rs = run(top_text());
    if (rs.eof()) return false;
    detail::row_reader reader;
    detail::makeup_object<R>(&record, rs, reader).read();
    return true;
  }
  void top(R& record) const {
    if (!try_top(record)) detail::raise_top_eof();
  }
  std::uint32_t count() const { return aggregate("count(*)"); }
  using query_core::aggregate;
};

namespace detail {

// The store database's operations that do not depend on the types.
class database_core {
 public:
  void open(const std::wstring& path, bool no_create, const std::vector<table_base*>& tables);
  bool check(const std::vector<table_base*>& tables);
  static bool check(marl::basic_connection& c, const std::vector<table_base*>& tables);
  static bool check(const std::wstring& path, const std::vector<table_base*>& tables);
  void create_missing_tables(const std::vector<table_base*>& tables);
  std::int64_t erase(const table_base& table, const expr* condition);
  bool run_by_key(const std::string& text, const std::function<void(marl::basic_command&)>& bind);

  // Raises "database is not open" before open.
  marl::basic_connection& connection() const;
  const std::wstring& path() const { return path_; }

 private:
  std::unique_ptr<marl::basic_connection> connection_;
  std::wstring path_;
};

}  // namespace detail

// A store's database: one connection for the store's whole life, the
// tables check, the creation of missing tables and the writes.
template <class S, class Helper = SQLiteSchemaHelper>
class schema_database {
 public:
  // Opens (creating the file when missing) with synchronous mode off and a
  // 4096-byte page; creates missing tables unless `no_create`.
  void open(const std::wstring& path, bool no_create = false) { core_.open(path, no_create, tables()); }
  // True when every table of the schema exists.
  bool check() { return core_.check(tables()); }
  static bool check(const std::wstring& path) { return detail::database_core::check(path, tables()); }
  void create_missing_tables() { core_.create_missing_tables(tables()); }

  // Inserts the record and stores its new row identifier into it.
  template <class R>
  std::int64_t insert(R& record) {
    marl::basic_command cmd(core_.connection(), record_mapping<R>::instance().insert_statement());
    detail::makeup_query<R>(&record, cmd).bind(false);
    cmd.execute();
    record.rowid = core_.connection().last_insert_rowid();
    return record.rowid;
  }
  // Deletes the matching rows (all rows without a condition); gives their number.
  template <class R>
  std::int64_t erase(const expr* condition = nullptr) {
    return core_.erase(record_mapping<R>::instance(), condition);
  }
  template <class R>
  std::int64_t erase(const expr& condition) {
    return erase<R>(&condition);
  }
  template <class R>
  bool erase_by_key(R& record) {
    return by_key(record_mapping<R>::instance().delete_statement(), record);
  }
  template <class R>
  bool update_by_key(R& record) {
    return by_key(record_mapping<R>::instance().update_statement(), record);
  }

  marl::basic_connection& connection() const { return core_.connection(); }
  const std::wstring& path() const { return core_.path(); }

 private:
  static const std::vector<table_base*>& tables() { return schema<S, Helper>::instance().tables(); }
  template <class R>
  bool by_key(const std::string& text, R& record) {
    return core_.run_by_key(text, [&record](marl::basic_command& cmd) {
      detail::makeup_query<R>(&record, cmd).bind(true);
    });
  }
  detail::database_core core_;
};

}  // namespace Quenta::opl
